#pragma once
// Writing a whole buffer to a descriptor (the one loop over short writes and interruptions
// that diagnostics, the account file and the client's sockets all need), and reading a
// whole state file.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"

enum class Descriptor {
    file,    // plain write(2)
    socket,  // send(2) without SIGPIPE: a vanished peer is an error, not the end of the process
};

// Every byte, or false with errno telling why.
bool writeAll(int fd, std::span<const unsigned char> bytes, Descriptor kind = Descriptor::file);

enum class ReadStatus {
    ok,
    missing,  // no such file: for our state files, a first start
    failed,   // exists but cannot be read (permissions, a directory, an I/O error, too large)
};

// Reads a whole regular file of at most `maxBytes`; on `failed`, `failure` names the file
// and the reason.
ReadStatus readWholeFile(const std::string& path, Bytes& out, std::string& failure,
                         std::size_t maxBytes);

inline bool writeAll(int fd, std::string_view text, Descriptor kind = Descriptor::file) {
    return writeAll(fd, {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, kind);
}
