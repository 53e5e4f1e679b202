#pragma once
// What our files' TOML may hold before the parser sees it. On some malformed input
// toml++ 3 reaches undefined behaviour: an "unreachable" point when it asks whether a
// non-ASCII character outside a string is blank, and assumptions it does not check (a table
// header's name starts with a key character, an array's value does not start with '}', a
// value that looks like a date-time is one). Each kind that fuzzing toml++ found is refused
// here first, reading the text as toml++ does: strings only where a key or value may start,
// sound escapes only, and every bare value (a number, boolean, date or time) up to its
// terminator well formed as TOML defines it. Valid
// TOML passes, except two rare forms with non-ASCII text: in a quoted part of a dotted key
// inside an inline table, and first after a line-ending backslash.

#include <cstddef>
#include <string>
#include <string_view>

// Empty when the text is strict UTF-8 without NUL and none of the above; otherwise what is
// wrong and at which byte.
std::string checkTomlText(std::string_view text);
