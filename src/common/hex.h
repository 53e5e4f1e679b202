#pragma once
// Hexadecimal text, formatted through a lookup table: the relay prints a dump per message.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace hex {

// "0a ff 00 " style: two lowercase digits and a space per byte.
void appendDump(std::string& out, std::span<const unsigned char> bytes);

// "0aff00" style: two lowercase digits per byte, nothing between.
void appendPlain(std::string& out, std::span<const unsigned char> bytes);
std::string plain(std::span<const unsigned char> bytes);

// Strict decoding: exactly 2 * out.size() hexadecimal digits, either case.
bool decodeExact(std::string_view text, std::span<unsigned char> out);
std::optional<Bytes> decode(std::string_view text);

}  // namespace hex
