#include "display.h"

#include <chrono>
#include <ctime>

#include "clientlib/safeText.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace {

bool isUtf8(const Bytes& bytes) {
    return firstInvalidUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}) ==
           std::string_view::npos;
}

std::string timeNow() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::personal:
            return "personal";
        case Kind::broadcast:
            return "broadcast";
        case Kind::binary:
            break;
    }
    return "binary";
}

}  // namespace

Shown interpret(const Packet& packet, Receiver& receiver) {
    Shown shown;
    shown.name = receiver.contacts.nameOf(packet.publicKey);
    const Bytes* text = &packet.data;
    std::optional<relay::OpenedPersonal> opened =
        relay::openPersonal(packet.data, receiver.me, packet.publicKey);
    if (opened) {
        shown.personal = true;
        shown.verdict = opened->verdict;
        if (shown.verdict == relay::Verdict::verified &&
            !receiver.counters.accept(packet.publicKey, opened->stamp)) {
            shown.verdict = relay::Verdict::replayed;
        }
        text = &opened->text;
    }
    if (isUtf8(*text)) {
        shown.kind = opened ? Kind::personal : Kind::broadcast;
        shown.text.assign(text->begin(), text->end());
    } else {
        shown.kind = Kind::binary;
        shown.text = std::to_string(text->size()) +
                     (opened ? " bytes, personal, not text" : " bytes that are not text");
    }
    return shown;
}

std::string formatLine(const Packet& packet, const Shown& shown, bool fullKeys) {
    std::string sender = hex::plain(packet.publicKey);
    if (shown.name) {
        sender = *shown.name;
    } else if (!fullKeys) {
        sender = sender.substr(0, 12) + "…";
    }
    std::string line = timeNow() + " " + sender + " ";
    if (shown.personal) {
        switch (shown.verdict) {
            case relay::Verdict::verified:
                line += "[personal] ";
                break;
            case relay::Verdict::unverified:
                line += "[personal, direction unverified] ";
                break;
            case relay::Verdict::reflected:
                return line +
                       "! dropped a personal message: it is one of yours, sent back as if "
                       "from them";
            case relay::Verdict::replayed:
                return line + "! dropped a personal message: it was delivered before (replayed)";
        }
    }
    if (shown.kind == Kind::binary) return line + "<" + shown.text + ">";
    return line + relay::terminalSafe(shown.text);
}

std::string formatJson(const Packet& packet, const Shown& shown) {
    // Fields keep the order earlier versions printed; the later ones come last.
    return "{\"time\":\"" + timeNow() + "\",\"from\":\"" + hex::plain(packet.publicKey) +
           "\",\"kind\":\"" + kindName(shown.kind) +
           "\",\"text\":" + relay::jsonString(shown.text) +
           ",\"name\":" + (shown.name ? relay::jsonString(*shown.name) : "null") +
           ",\"verified\":" +
           (shown.personal ? std::string("\"") + relay::verdictName(shown.verdict) + "\""
                           : "null") +
           "}";
}
