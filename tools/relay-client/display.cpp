#include "display.h"

#include <chrono>
#include <ctime>

#include "clientlib/personal.h"
#include "common/hex.h"

namespace {

// Printable UTF-8: no control characters but tab, no broken sequences.
bool isUtf8Text(const Bytes& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        unsigned char c = bytes[i];
        std::size_t extra;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t') return false;
            extra = 0;
        } else if ((c >> 5) == 6) {
            extra = 1;
        } else if ((c >> 4) == 14) {
            extra = 2;
        } else if ((c >> 3) == 30) {
            extra = 3;
        } else {
            return false;
        }
        if (i + extra >= bytes.size() && extra > 0) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string timeNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string jsonEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::personal:
            return "personal";
        case Kind::broadcast:
            return "broadcast";
        default:
            return "binary";
    }
}

}  // namespace

Shown interpret(const Packet& packet, const relay::Identity& me) {
    if (auto text = relay::openPersonal(packet.data, me, packet.publicKey)) {
        if (isUtf8Text(*text)) return {Kind::personal, std::string(text->begin(), text->end())};
        return {Kind::binary, std::to_string(text->size()) + " bytes, personal, not text"};
    }
    if (isUtf8Text(packet.data)) {
        return {Kind::broadcast, std::string(packet.data.begin(), packet.data.end())};
    }
    return {Kind::binary, std::to_string(packet.data.size()) + " bytes that are not text"};
}

std::string formatLine(const Packet& packet, const Shown& shown, bool fullKeys) {
    std::string key = hex::plain(packet.publicKey);
    if (!fullKeys) key = key.substr(0, 12) + "…";
    std::string line = timeNow() + " " + key + " ";
    switch (shown.kind) {
        case Kind::personal:
            line += "[personal] " + shown.text;
            break;
        case Kind::broadcast:
            line += shown.text;
            break;
        case Kind::binary:
            line += "<" + shown.text + ">";
            break;
    }
    return line;
}

std::string formatJson(const Packet& packet, const Shown& shown) {
    return "{\"time\":\"" + timeNow() + "\",\"from\":\"" + hex::plain(packet.publicKey) +
           "\",\"kind\":\"" + kindName(shown.kind) + "\",\"text\":\"" + jsonEscape(shown.text) +
           "\"}";
}
