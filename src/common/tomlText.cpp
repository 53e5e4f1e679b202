#include "common/tomlText.h"

#include "common/utf8.h"

#include <string>

namespace {

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Whether a backslash escape at `at` in a basic string is one toml++ reads without
// assumptions: a known escape, or (in a multi-line string) a line-ending backslash with
// nothing but blanks after it on its line.
bool escapeIsSound(std::string_view text, std::size_t at, bool multiline) {
    if (at + 1 >= text.size()) return true;  // reported as an unterminated string
    char next = text[at + 1];
    switch (next) {
        case 'b':
        case 't':
        case 'n':
        case 'f':
        case 'r':
        case '"':
        case '\\':
        case 'u':
        case 'U':
            return true;
        default:
            break;
    }
    if (!multiline) return false;
    std::size_t i = at + 1;
    for (; i < text.size() && text[i] != '\n'; ++i) {
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') return false;
    }
    // toml++ then skips every blank and line end, asking of the first other character
    // whether it is blank: it must be ASCII to be asked safely.
    while (i < text.size() && (isBlank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
    return i == text.size() || static_cast<unsigned char>(text[i]) < 0x80;
}

// The offset just past a string that opens at `at` (with one or three quotes), or the end;
// npos when it holds an escape toml++ cannot take safely.
std::size_t skipString(std::string_view text, std::size_t at) {
    const char quote = text[at];
    const bool literal = quote == '\'';
    const bool multiline = startsWith(text, at, std::string(3, quote));
    std::size_t i = at + (multiline ? 3 : 1);
    while (i < text.size()) {
        char c = text[i];
        if (c == '\\' && !literal) {
            if (!escapeIsSound(text, i, multiline)) return std::string_view::npos;
            i += 2;
        } else if (multiline && startsWith(text, i, std::string(3, quote))) {
            i += 3;
            // Up to two more quotes still belong to the string.
            for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
            return i;
        } else if (!multiline && c == quote) {
            return i + 1;
        } else if (!multiline && c == '\n') {
            return i;  // unterminated: the parser reports it
        } else {
            ++i;
        }
    }
    return text.size();
}

bool isBareKeyCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// What ends a bare value (a number, a boolean, a date) for toml++: until one of these, it
// reads every character as part of the value, quotes and brackets included.
bool endsBareValue(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\v':
        case '\f':
        case ']':
        case '}':
        case ',':
        case '#':
            return true;
        default:
            return false;
    }
}

bool isDecimal(char c) {
    return c >= '0' && c <= '9';
}
bool isHexadecimal(char c) {
    return isDecimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isOctal(char c) {
    return c >= '0' && c <= '7';
}
bool isBinary(char c) {
    return c == '0' || c == '1';
}

// Digits, with single underscores between them.
bool isDigitRun(std::string_view s, bool (*digit)(char)) {
    if (s.empty() || !digit(s.front()) || !digit(s.back())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            if (!digit(s[i - 1]) || !digit(s[i + 1])) return false;
        } else if (!digit(s[i])) {
            return false;
        }
    }
    return true;
}

std::string_view withoutSign(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    return s;
}

bool isUnsignedDecimal(std::string_view s) {
    return s == "0" || (!s.empty() && s.front() != '0' && isDigitRun(s, isDecimal));
}

bool isInteger(std::string_view s) {
    if (s.size() > 2 && s[0] == '0') {
        if (s[1] == 'x') return isDigitRun(s.substr(2), isHexadecimal);
        if (s[1] == 'o') return isDigitRun(s.substr(2), isOctal);
        if (s[1] == 'b') return isDigitRun(s.substr(2), isBinary);
    }
    return isUnsignedDecimal(withoutSign(s));
}

bool isFloat(std::string_view s) {
    s = withoutSign(s);
    if (s == "inf" || s == "nan") return true;
    std::string_view exponent;
    if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
        exponent = withoutSign(s.substr(e + 1));
        if (!isDigitRun(exponent, isDecimal)) return false;
        s = s.substr(0, e);
    }
    std::string_view fraction;
    if (auto dot = s.find('.'); dot != std::string_view::npos) {
        fraction = s.substr(dot + 1);
        if (!isDigitRun(fraction, isDecimal)) return false;
        s = s.substr(0, dot);
    } else if (exponent.empty()) {
        return false;  // an integer
    }
    return isUnsignedDecimal(s);
}

// Each '#' of the pattern a decimal digit, anything else itself.
bool matches(std::string_view s, std::string_view pattern) {
    if (s.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (pattern[i] == '#' ? !isDecimal(s[i]) : s[i] != pattern[i]) return false;
    }
    return true;
}

bool isDate(std::string_view s) {
    return matches(s, "####-##-##");
}

// A time of day, with fractional seconds and, if `offsetAllowed`, an offset.
bool isTime(std::string_view s, bool offsetAllowed) {
    if (s.size() < 8 || !matches(s.substr(0, 8), "##:##:##")) return false;
    s.remove_prefix(8);
    if (!s.empty() && s.front() == '.') {
        std::size_t digits = 1;
        while (digits < s.size() && isDecimal(s[digits])) ++digits;
        if (digits == 1) return false;
        s.remove_prefix(digits);
    }
    if (s.empty()) return true;
    if (!offsetAllowed) return false;
    return s == "Z" || s == "z" ||
           ((s.front() == '+' || s.front() == '-') && matches(s.substr(1), "##:##"));
}

bool isDateTime(std::string_view s) {
    return s.size() > 11 && isDate(s.substr(0, 10)) && (s[10] == 'T' || s[10] == 't') &&
           isTime(s.substr(11), true);
}

// A value written without quotes or brackets, as TOML has them: toml++ classifies such a
// value by a look at its characters and then assumes it is well formed.
bool isBareValue(std::string_view s) {
    return s == "true" || s == "false" || isInteger(s) || isFloat(s) || isDate(s) ||
           isTime(s, false) || isDateTime(s);
}

// Whether toml++ reads a quote after `before` (the last character outside blanks) as the
// start of a string: where a key or a value may start. Elsewhere (after a sign or inside a
// word) it is a stray character, and what follows it is not inside a string.
bool opensString(char before, bool inValue) {
    switch (before) {
        case '\n':
        case '=':
        case '[':
        case '{':
        case ',':
            return true;
        case '.':
            return !inValue;  // a dotted key's next part; in a value it follows a number
        default:
            return false;
    }
}

// Whether a table header opening at `at` starts its name the way toml++ assumes it does
// (a key character, a quote, or the closing bracket it reports itself).
bool headerNameStartsWell(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && text[i] == '[' && i == at + 1) {
        ++i;
        while (i < text.size() && isBlank(text[i])) ++i;
    }
    if (i == text.size()) return true;  // reported as a premature end
    char c = text[i];
    return isBareKeyCharacter(c) || c == '"' || c == '\'' || c == ']';
}

}  // namespace

std::string checkTomlText(std::string_view text) {
    if (std::size_t bad = firstInvalidUtf8(text); bad != std::string_view::npos) {
        return "invalid UTF-8 at byte " + std::to_string(bad);
    }
    if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return "NUL at byte " + std::to_string(nul);
    }
    // Where a value is being read: after '=' until the line ends outside brackets.
    bool inValue = false;
    std::string open;  // the brackets and braces open in the value, innermost last
    char before = '\n';
    char lastToken = '\n';  // the same, across line ends too
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '#') {
            std::size_t end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end;
            continue;
        }
        if ((c == '"' || c == '\'') && opensString(before, inValue)) {
            std::size_t end = skipString(text, i);
            if (end == std::string_view::npos) {
                return "an escape that is not one in the string at byte " + std::to_string(i);
            }
            i = end;
            before = lastToken = c;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            return "a non-ASCII character outside strings and comments at byte " +
                   std::to_string(i);
        }
        const bool inInlineTable = !open.empty() && open.back() == '{';
        if (inInlineTable && (lastToken == '{' || lastToken == ',') && isBareKeyCharacter(c)) {
            // A key, dotted perhaps: toml++ reads key characters, dots and blanks only, so
            // what follows is not part of it.
            std::size_t end = i;
            while (end < text.size() &&
                   (isBareKeyCharacter(text[end]) || text[end] == '.' || isBlank(text[end]))) {
                ++end;
            }
            before = lastToken = text[end - 1];
            i = end;
            continue;
        }
        if (inValue && !endsBareValue(c) && c != '[' && c != '{' && c != '"' && c != '\'' &&
            !(c == '=' && inInlineTable)) {
            std::size_t end = i;
            while (end < text.size() && !endsBareValue(text[end])) {
                if (static_cast<unsigned char>(text[end]) >= 0x80) {
                    return "a non-ASCII character in a value at byte " + std::to_string(end);
                }
                ++end;
            }
            std::string_view value = text.substr(i, end - i);
            // A date, a space and a time are one value to toml++.
            if (isDate(value) && end + 1 < text.size() && text[end] == ' ' &&
                isDecimal(text[end + 1])) {
                std::size_t timeEnd = end + 1;
                while (timeEnd < text.size() && !endsBareValue(text[timeEnd])) ++timeEnd;
                if (!isTime(text.substr(end + 1, timeEnd - end - 1), true)) {
                    return "a date and time that is not one at byte " + std::to_string(i);
                }
                end = timeEnd;
            } else if (!isBareValue(value)) {
                return "a value that is not a TOML value at byte " + std::to_string(i);
            }
            before = lastToken = text[end - 1];
            i = end;
            continue;
        }
        if (!inValue) {
            if (c == '=') {
                inValue = true;
            } else if (c == '[' && !headerNameStartsWell(text, i)) {
                return "a table header without a name at byte " + std::to_string(i);
            }
        } else if (c == '}' && (lastToken == '[' || lastToken == ',') &&
                   (open.empty() || open.back() == '[')) {
            // toml++ assumes an array's next value does not start with it
            return "a misplaced '}' at byte " + std::to_string(i);
        } else if (c == '[' || c == '{') {
            open += c;
        } else if ((c == ']' || c == '}') && !open.empty()) {
            open.pop_back();
        } else if (c == '\n' && open.empty()) {
            inValue = false;
        }
        if (!isBlank(c) && c != '\r') before = c;
        if (!isBlank(c) && c != '\r' && c != '\n') lastToken = c;
        ++i;
    }
    return {};
}
