#include "clientlib/safeText.h"

#include <cstdio>

#include "common/utf8.h"

namespace relay {
namespace {

// Code points a terminal acts on or that change how the text around them reads.
bool isHostile(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) ||       // C0, DEL, C1
           point == 0x061C || point == 0x200E || point == 0x200F ||  // bidi marks
           (point >= 0x2028 && point <= 0x202E) ||                   // separators, embeddings
           (point >= 0x2066 && point <= 0x2069);                     // bidi isolates
}

void appendEscape(std::string& out, const char* format, unsigned value) {
    char escaped[12];
    std::snprintf(escaped, sizeof escaped, format, value);
    out += escaped;
}

}  // namespace

std::string terminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Utf8Sequence sequence = decodeUtf8(text, i);
        // A length of 0 marks a byte that starts no valid UTF-8 sequence at i; it is escaped on
        // its own (0xff becomes \xff) and the walk resumes at the next byte.
        if (sequence.length == 0) {
            appendEscape(out, "\\x%02x", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (!isHostile(sequence.point)) {
            out.append(text.substr(i, sequence.length));
        } else if (sequence.point < 0x80) {
            appendEscape(out, "\\x%02x", static_cast<unsigned>(sequence.point));
        } else {
            appendEscape(out, "\\u%04x", static_cast<unsigned>(sequence.point));
        }
        i += sequence.length;
    }
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        Utf8Sequence sequence = decodeUtf8(text, i);
        if (sequence.length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        char32_t point = sequence.point;
        if (point == '"' || point == '\\') {
            out += '\\';
            out += static_cast<char>(point);
        } else if (point == '\n') {
            out += "\\n";
        } else if (point == '\t') {
            out += "\\t";
        } else if (isHostile(point)) {
            appendEscape(out, "\\u%04x", static_cast<unsigned>(point));
        } else {
            out.append(text.substr(i, sequence.length));
        }
        i += sequence.length;
    }
    return out + "\"";
}

std::string terminalSafeLines(std::string_view text, std::string_view indent) {
    std::string shown;
    for (;;) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A CR right before the LF is dropped so that "\r\n" endings do not show as \x0d; a CR on
        // the last, unterminated line is kept and escaped.
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        shown += terminalSafe(line);
        // With no newline left, the rest was the last line; a trailing "\n" therefore yields a
        // final empty line after the indent, so "a\n" gives "a\n" followed by the indent.
        if (end == std::string_view::npos) return shown;
        text.remove_prefix(end + 1);
        shown += '\n';
        shown += indent;
    }
}

}  // namespace relay
