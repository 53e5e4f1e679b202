/*
 * Builds an immutable snapshot of a web root in three passes. load walks the canonical root and
 * keeps, in a sorted map, each name that relativePath gives back unchanged and whose real path
 * stays inside. It then reads each file whole, tags it with a hash of its bytes and its content
 * type, and folds NAME.gz and NAME.br into NAME when they are smaller. find runs each request
 * target through the same relativePath, so a request reaches only names the walk accepted. Any
 * limit reached or read that fails is noted and clears complete_.
 */
#include "network/web/staticFiles.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "common/hex.h"

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every return path of readWhole; a failed open leaves -1, which is
// skipped.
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

// Resolves every symbolic link and dot segment. Returns nothing when the path cannot be resolved,
// for example when it does not exist.
std::optional<std::string> canonical(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Equal bytes give equal tags at every load, so a client's cached copy still earns a 304 after a
// reload that changed other files.
std::string etagOf(const std::string& bytes) {
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return "\"" + hex::plain(hash) + "\"";
}

enum class Read { ok, notRegular, tooLarge, failed };

// The whole of a regular file at `path` (already resolved inside the root).
Read readWhole(const std::string& path, std::string& out) {
    // The path is already real, so O_NOFOLLOW only refuses a link swapped in since. O_NONBLOCK
    // keeps open from hanging on a FIFO, which fstat then turns away as not regular.
    Closer file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0) return Read::failed;
    if (!S_ISREG(info.st_mode)) return Read::notRegular;
    // The size comes from fstat. A file that shrinks before it is read whole gets a zero read and
    // fails; one that grows is cut at this size.
    if (static_cast<std::size_t>(info.st_size) > kMaxServedFileBytes) return Read::tooLarge;
    out.assign(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t have = 0;
    while (have < out.size()) {
        ssize_t n = ::read(file.fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::failed;
        have += static_cast<std::size_t>(n);
    }
    return Read::ok;
}

}  // namespace

std::shared_ptr<const StaticFiles> StaticFiles::load(const std::string& root,
                                                     std::vector<std::string>& notes) {
    auto site = std::make_shared<StaticFiles>();
    auto resolved = canonical(root);
    struct stat info {};
    if (!resolved || ::stat(resolved->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        *resolved == "/") {  // the whole file system is never a web root
        // An unusable root, or "/", gives a snapshot with an empty root_, which present() reports
        // as false; it is not an error.
        return site;
    }
    site->root_ = *resolved;
    const std::string inside = site->root_ + "/";

    // Sorted, so that what a full root leaves out is the same at every load.
    std::map<std::string, std::string> found;  // relative name -> real path
    std::error_code ec;
    fs::recursive_directory_iterator walk(site->root_,
                                          fs::directory_options::skip_permission_denied, ec);
    // A root mistaken for a large tree (/usr) is not walked to its end.
    std::size_t seen = 0;
    for (; !ec && walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        if (++seen > kMaxWebRootEntries) {
            notes.push_back("web_root holds more than " + std::to_string(kMaxWebRootEntries) +
                            " names; the rest is not read");
            site->complete_ = false;
            break;
        }
        const std::string relative = walk->path().lexically_relative(site->root_).generic_string();
        // A name is plain when relativePath gives it back unchanged: a directory ".git" fails, so
        // it is not descended and nothing under it is served.
        const bool plainName = relativePath("/" + relative).value_or("") == relative;
        std::error_code typeError;
        // is_directory follows links, so a link to a directory falls through as a file. The walk
        // does not enter it, and readWhole later turns it away as not regular.
        if (walk->is_directory(typeError) && !walk->is_symlink(typeError)) {
            if (!plainName) walk.disable_recursion_pending();
            continue;
        }
        if (!plainName) continue;
        // A symbolic link anywhere on the way may lead out: the real path must stay inside.
        auto real = canonical(walk->path().string());
        // The trailing slash in inside keeps a sibling such as /srv/web2 from passing for
        // /srv/web.
        if (real && real->starts_with(inside)) found.emplace(relative, *real);
    }
    if (ec) {
        notes.push_back("web_root " + site->root_ + " could not be read whole: " + ec.message());
        site->complete_ = false;
    }

    std::map<std::string, File> files;
    std::size_t total = 0;
    // Map order fixes which files a limit cuts off, so the same tree always loses the same names.
    for (const auto& [name, real] : found) {
        if (files.size() >= kMaxWebRootFiles) {
            notes.push_back("web_root holds more than " + std::to_string(kMaxWebRootFiles) +
                            " files; from " + name + " on nothing is served");
            site->complete_ = false;
            break;
        }
        File file;
        const Read read = readWhole(real, file.plain.bytes);
        if (read == Read::notRegular) continue;
        if (read == Read::failed) {
            notes.push_back("web_root file " + name + " could not be read; not served");
            site->complete_ = false;
            continue;
        }
        if (read == Read::tooLarge) {
            // A file too large stays listed so that find can answer 413. Its bytes were never
            // read, so it adds nothing to total.
            file.tooLarge = true;
        } else if (total + file.plain.bytes.size() > kMaxWebRootBytes) {
            notes.push_back("web_root holds more than " + std::to_string(kMaxWebRootBytes >> 20) +
                            " MiB; from " + name + " on nothing is served");
            site->complete_ = false;
            break;
        }
        total += file.plain.bytes.size();
        file.plain.etag = etagOf(file.plain.bytes);
        file.contentType = contentType(name);
        file.immutable = hashedName(name);
        files.emplace(name, std::move(file));
    }

    // NAME.gz and NAME.br beside NAME are its compressed forms, kept when they save bytes.
    for (auto it = files.begin(); it != files.end();) {
        const std::string& name = it->first;
        const bool gz = name.ends_with(".gz");
        const bool br = name.ends_with(".br");
        // "app.js.gz" looks up "app.js". A .gz or .br file with no such plain file stays served
        // under its own name.
        auto original = (gz || br) ? files.find(name.substr(0, name.size() - 3)) : files.end();
        if (original == files.end()) {
            ++it;
            continue;
        }
        // A form is never served under its own name, and one of a file too large not at all.
        Form form = std::move(it->second.plain);
        // A form is kept only when it is smaller than the plain bytes; otherwise its bytes leave
        // the total, since the form is dropped with its entry.
        if (!it->second.tooLarge && !original->second.tooLarge &&
            form.bytes.size() < original->second.plain.bytes.size()) {
            (gz ? original->second.gzip : original->second.brotli) = std::move(form);
        } else {
            total -= form.bytes.size();
        }
        // erase returns the next entry, and std::map keeps other iterators valid, so original
        // still points at its file.
        it = files.erase(it);
    }
    site->bytes_ = total;
    for (auto& [name, file] : files) site->files_.emplace(name, std::move(file));
    return site;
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
        // The first suffix in table order wins, compared case-sensitively: "APP.JS" gets
        // application/octet-stream.
        if (name.ends_with(type.extension)) return type.type;
    }
    return "application/octet-stream";
}

std::optional<std::string> StaticFiles::relativePath(std::string_view target) {
    // The query and fragment are cut first: "/a.js?v=2" looks up "a.js".
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/') return std::nullopt;
    std::string path(target.substr(1));
    // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
    if (path.empty() || path.back() == '/') path += "index.html";
    // Only plain names: no escapes to decode, so none that could hide a dot or a slash.
    for (char c : path) {
        // '%', '\\', NUL and spaces are outside the allowed set, so an escaped path is refused
        // rather than decoded.
        if (!allowedCharacter(c)) return std::nullopt;
    }
    std::string_view rest = path;
    while (!rest.empty()) {
        std::string_view segment = rest.substr(0, rest.find('/'));
        // Empty, "." and ".." segments, and hidden files, are never the client's.
        if (segment.empty() || segment.front() == '.') return std::nullopt;
        // min covers the last segment, which has no slash after it.
        rest.remove_prefix(std::min(rest.size(), segment.size() + 1));
    }
    return path;
}

bool StaticFiles::hashedName(std::string_view name) {
    name = name.substr(name.rfind('/') + 1);  // npos + 1 is 0
    const std::size_t dot = name.find('.');
    // For "app-K3XQ7ZPA.min.js" the stem before the first dot is "app-K3XQ7ZPA", and the hash
    // after its last dash is "K3XQ7ZPA", 8 capitals and digits, so the result is true. "app.js"
    // has no dash and gives false.
    const std::size_t dash = name.substr(0, dot).rfind('-');
    if (dot == std::string_view::npos || dash == std::string_view::npos) return false;
    const std::string_view hash = name.substr(dash + 1, dot - dash - 1);
    if (hash.size() < 8) return false;
    for (char c : hash) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

StaticFiles::Result StaticFiles::find(std::string_view target) const {
    Result result;
    auto relative = relativePath(target);
    if (!relative) {
        result.refusal = Refusal::badPath;
        return result;
    }
    auto it = files_.find(*relative);
    // The default refusal, notFound, is what the caller sees here.
    if (it == files_.end()) return result;
    if (it->second.tooLarge) {
        result.refusal = Refusal::tooLarge;
        return result;
    }
    // The pointer is into files_ and stays valid only while this snapshot lives, so callers keep
    // the snapshot's shared_ptr with it.
    result.file = &it->second;
    return result;
}
