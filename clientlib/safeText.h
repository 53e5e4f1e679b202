#pragma once
// Other people's text, made safe to print. A message can carry terminal controls (ESC and
// the C1 CSI start sequences that move the cursor, retitle the window or rewrite what was
// shown), DEL, bidirectional overrides that reorder what is seen, and bytes that are not
// UTF-8. Each of them is shown as a visible escape instead: \x1b for a control byte or a
// byte that is not UTF-8, \u202e for a code point. Everything else passes unchanged.

#include <string>
#include <string_view>

namespace relay {

std::string terminalSafe(std::string_view text);
// The same, but a text of several lines (ended by "\n" or "\r\n") stays several lines:
// each made safe, the second and later ones starting with `indent`.
std::string terminalSafeLines(std::string_view text, std::string_view indent = "    ");

// A JSON string literal, quotes included, with the same code points escaped as \u00XX, so
// that printing the JSON is safe too. Bytes that are not UTF-8 become U+FFFD.
std::string jsonString(std::string_view text);

}  // namespace relay
