#pragma once
// Writing a whole buffer to a descriptor: the one loop over short writes and interruptions
// that diagnostics, the account file and the client's sockets all need.

#include <cstddef>
#include <span>
#include <string_view>

enum class Descriptor {
    file,    // plain write(2)
    socket,  // send(2) without SIGPIPE: a vanished peer is an error, not the end of the process
};

// Every byte, or false with errno telling why.
bool writeAll(int fd, std::span<const unsigned char> bytes, Descriptor kind = Descriptor::file);

inline bool writeAll(int fd, std::string_view text, Descriptor kind = Descriptor::file) {
    return writeAll(fd, {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, kind);
}
