/*
 * writeAll loops until every byte is out, and readWholeFile reads a regular file to its end under
 * a size bound. Both retry on EINTR. readWholeFile tells a missing file apart from one it cannot
 * read.
 */
#include "common/fdio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>

bool writeAll(int fd, std::span<const unsigned char> bytes, Descriptor kind) {
    while (!bytes.empty()) {
        // A socket goes through send with MSG_NOSIGNAL, so a closed peer returns an error here
        // instead of raising SIGPIPE.
        ssize_t n = kind == Descriptor::socket
                        ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                        : ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write moves the span past what was taken, and the rest goes next turn.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

ReadStatus readWholeFile(const std::string& path, Bytes& out, std::string& failure,
                         std::size_t maxBytes) {
    out.clear();
    auto fail = [&](int error) {
        failure = "cannot read " + path + ": " + std::strerror(error);
        return ReadStatus::failed;
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Only ENOENT counts as missing; any other open error is a failure with its reason.
    if (fd < 0) return errno == ENOENT ? ReadStatus::missing : fail(errno);
    struct stat status {};
    int error = 0;
    if (::fstat(fd, &status) != 0) {
        error = errno;
    } else if (S_ISDIR(status.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(status.st_mode)) {
        error = EINVAL;
    } else if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
        error = EFBIG;
    }
    if (error == 0) {
        out.resize(static_cast<std::size_t>(status.st_size));
        std::size_t got = 0;
        // Read to the end, not to the size seen: the file may have grown or shrunk since.
        for (;;) {
            if (got == out.size()) {
                if (out.size() >= maxBytes) break;
                // If the file grew since fstat, room grows 4096 bytes at a time up to maxBytes: a
                // file seen at 10 bytes and now 5000 long is read into 10 bytes, then 4106, then
                // 5000 once read returns 0.
                out.resize(std::min(maxBytes, out.size() + 4096));
            }
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
    }
    ::close(fd);
    if (error != 0) {
        // On any error the caller gets an empty buffer, never part of the file.
        out.clear();
        return fail(error);
    }
    return ReadStatus::ok;
}
