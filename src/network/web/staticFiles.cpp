#include "network/web/staticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace {

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
};

bool allowedCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '~' || c == '/' || c == '+' || c == '@';
}

std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

StaticFiles::StaticFiles(const std::string& root) {
    auto resolved = canonical(root);
    struct stat info {};
    if (resolved && ::stat(resolved->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        root_ = *resolved;
        if (root_ == "/") root_.clear();  // the whole file system is never a web root
    }
}

std::string_view StaticFiles::contentType(std::string_view name) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const Type& type : kTypes) {
        if (name.ends_with(type.extension)) return type.type;
    }
    return "application/octet-stream";
}

std::optional<std::string> StaticFiles::relativePath(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/') return std::nullopt;
    std::string path(target.substr(1));
    if (path.empty() || path.back() == '/') path += "index.html";
    // Only plain names: no escapes to decode, so none that could hide a dot or a slash.
    for (char c : path) {
        if (!allowedCharacter(c)) return std::nullopt;
    }
    std::string_view rest = path;
    while (!rest.empty()) {
        std::string_view segment = rest.substr(0, rest.find('/'));
        // Empty, "." and ".." segments, and hidden files, are never the client's.
        if (segment.empty() || segment.front() == '.') return std::nullopt;
        rest.remove_prefix(std::min(rest.size(), segment.size() + 1));
    }
    return path;
}

StaticFiles::Result StaticFiles::open(std::string_view target) const {
    Result result;
    auto relative = relativePath(target);
    if (!relative) {
        result.refusal = Refusal::badPath;
        return result;
    }
    if (!present()) return result;
    // A symbolic link anywhere on the way may lead out: the real path must stay inside.
    auto real = canonical(root_ + "/" + *relative);
    if (!real || !real->starts_with(root_ + "/")) return result;
    Closer file{::open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return result;
    if (static_cast<std::size_t>(info.st_size) > kMaxServedFileBytes) {
        result.refusal = Refusal::tooLarge;
        return result;
    }
    std::string body(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t have = 0;
    while (have < body.size()) {
        ssize_t n = ::read(file.fd, body.data() + have, body.size() - have);
        if (n <= 0) return result;
        have += static_cast<std::size_t>(n);
    }
    result.file = File{std::string(contentType(*relative)), std::move(body)};
    return result;
}
