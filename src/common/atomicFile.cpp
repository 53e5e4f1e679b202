#include "common/atomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/fdio.h"

namespace {

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string describe(const std::string& what, const std::string& file, int error) {
    std::string text = what;
    text += ' ';
    text += file;
    text += ": ";
    text += std::strerror(error);
    return text;
}

}  // namespace

std::string followLinks(const std::string& path) {
    std::string current = path;
    // As many hops as the kernel allows before it reports a loop.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
        std::array<char, 4096> target{};
        ssize_t n = ::readlink(current.c_str(), target.data(), target.size() - 1);
        if (n <= 0) return current;
        std::string next(target.data(), static_cast<std::size_t>(n));
        if (next.front() != '/') next = directoryOf(current) + "/" + next;
        current = std::move(next);
    }
    return current;
}

bool replaceFile(const std::string& path, std::span<const unsigned char> bytes,
                 std::string& failure, mode_t mode) {
    const std::string target = followLinks(path);
    const std::string temporary = target + ".tmp";
    // A stale temporary from a crash is ours to remove; anything planted there (a link, say)
    // is never written through, because the new one is created exclusively.
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        failure = describe("cannot create", temporary, errno);
        return false;
    }
    bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    int writeError = errno;
    bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        failure = describe("cannot write", temporary, written ? errno : writeError);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        failure = describe("cannot rename", temporary, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    // Without this the rename itself may not survive a power cut.
    int dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}
