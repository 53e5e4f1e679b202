#pragma once
// What our files' TOML may hold before the parser sees it. toml++ 3 reaches an
// "unreachable" point (undefined behaviour) when it meets certain non-ASCII characters
// outside strings and comments, where TOML allows none anyway, and it assumes a table
// header's name starts with a key character. Checking first keeps such input away from it.

#include <cstddef>
#include <string>
#include <string_view>

// Empty when the text is strict UTF-8 without NUL and has non-ASCII characters only inside
// strings and comments, and every table header's name starts as TOML allows; otherwise what
// is wrong and at which byte.
std::string checkTomlText(std::string_view text);
