#include "common/fdio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

bool writeAll(int fd, std::span<const unsigned char> bytes, Descriptor kind) {
    while (!bytes.empty()) {
        ssize_t n = kind == Descriptor::socket
                        ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                        : ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}
