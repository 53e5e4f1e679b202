#include "display.h"

#include <cstdio>
#include <ctime>

#include "clientlib/safeText.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace {

using std::chrono::system_clock;

bool isUtf8(const Bytes& bytes) {
    return firstInvalidUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}) ==
           std::string_view::npos;
}

// Version 3 counters are the sender's clock in microseconds; version 2 ones (device 0) only
// count. A reading before 2000 is a clock never set, and one past 9999 has no four-digit year.
std::optional<SentTime> sentTime(const relay::Stamp& stamp) {
    using namespace std::chrono;
    constexpr SentTime kEarliest = sys_days{year{2000} / January / 1};
    constexpr SentTime kEnd = sys_days{year{10000} / January / 1};
    if (stamp.device == 0 ||
        stamp.counter >= static_cast<std::uint64_t>(kEnd.time_since_epoch().count())) {
        return std::nullopt;
    }
    SentTime sent{microseconds(static_cast<std::int64_t>(stamp.counter))};
    if (sent < kEarliest) return std::nullopt;
    return sent;
}

std::time_t secondsOf(SentTime time) {
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

std::tm localOf(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    return local;
}

std::string clockOf(system_clock::time_point now) {
    std::tm local = localOf(system_clock::to_time_t(now));
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// "04:31" when it was sent the day it arrived, "2026-12-13 04:31" otherwise.
std::string sentLocally(SentTime sent, system_clock::time_point now) {
    std::tm when = localOf(secondsOf(sent));
    std::tm today = localOf(system_clock::to_time_t(now));
    bool sameDay = when.tm_year == today.tm_year && when.tm_yday == today.tm_yday;
    char text[32];
    std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &when);
    return text;
}

std::string sentUtc(SentTime sent) {
    std::time_t seconds = secondsOf(sent);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    auto millis =
        std::chrono::floor<std::chrono::milliseconds>(sent).time_since_epoch().count() % 1000;
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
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

std::string keyShown(const PublicKey& key, bool fullKeys) {
    std::string digits = hex::plain(key);
    return fullKeys ? digits : digits.substr(0, 12) + "…";
}

}  // namespace

std::optional<Shown> interpret(const Packet& packet, Receiver& receiver) {
    Shown shown;
    shown.name = receiver.contacts.nameOf(packet.publicKey);
    const Bytes* text = &packet.data;
    std::optional<relay::OpenedPersonal> opened =
        relay::openPersonal(packet.data, receiver.me, packet.publicKey);
    if (opened) {
        if (opened->verdict == relay::Verdict::verified &&
            !receiver.counters.accept(packet.publicKey, opened->stamp)) {
            return std::nullopt;
        }
        shown.personal = true;
        shown.verdict = opened->verdict;
        shown.sent = sentTime(opened->stamp);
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

std::string shownName(const PublicKey& key, const relay::Contacts& contacts, bool fullKeys) {
    if (auto name = contacts.nameOf(key)) return *name;
    return keyShown(key, fullKeys);
}

std::string formatLine(const Packet& packet, const Shown& shown, bool fullKeys,
                       system_clock::time_point now) {
    std::string sender = shown.name ? *shown.name : keyShown(packet.publicKey, fullKeys);
    std::string line = clockOf(now) + " " + sender + " ";
    if (shown.personal) {
        // Only one that waited says when it was sent: a live one was sent just now.
        bool waited = shown.sent &&
                      std::chrono::floor<std::chrono::microseconds>(now) - *shown.sent > kWaited;
        std::string sent = waited ? ", sent " + sentLocally(*shown.sent, now) : "";
        switch (shown.verdict) {
            case relay::Verdict::verified:
            case relay::Verdict::replayed:  // not shown: interpret drops it
                line += "[personal" + sent + "] ";
                break;
            case relay::Verdict::unverified:
                line += "[personal, direction unverified] ";
                break;
            case relay::Verdict::reflected:
                return line +
                       "! dropped a personal message: it is one of yours, sent back as if "
                       "from them";
        }
    }
    if (shown.kind == Kind::binary) return line + "<" + shown.text + ">";
    return line + relay::terminalSafe(shown.text);
}

std::string formatJson(const Packet& packet, const Shown& shown, system_clock::time_point now) {
    // Fields keep the order earlier versions printed; the later ones come last.
    return "{\"time\":\"" + clockOf(now) + "\",\"from\":\"" + hex::plain(packet.publicKey) +
           "\",\"kind\":\"" + kindName(shown.kind) +
           "\",\"text\":" + relay::jsonString(shown.text) +
           ",\"name\":" + (shown.name ? relay::jsonString(*shown.name) : "null") +
           ",\"verified\":" +
           (shown.personal ? std::string("\"") + relay::verdictName(shown.verdict) + "\""
                           : "null") +
           ",\"sent\":" + (shown.sent ? "\"" + sentUtc(*shown.sent) + "\"" : "null") + "}";
}

std::string outcomeText(relay::Outcome outcome, const std::string& name) {
    switch (outcome) {
        case relay::Outcome::live:
            return "delivered to " + name + "'s live session";
        case relay::Outcome::stored:
            return "stored: " + name + " is offline; it waits for them";
        case relay::Outcome::unknown:
            return "not delivered: " + name + " has no account on this server";
        case relay::Outcome::full:
            return "not delivered: " + name + "'s mailbox on this server has no room for more " +
                   "from you";
        case relay::Outcome::unavailable:
            return "not delivered: " + name +
                   " is offline and the server's mailbox cannot take messages now; try later";
        case relay::Outcome::notKept:
            return "not delivered: " + name +
                   " is offline and this server keeps no messages for them";
    }
    return "not delivered";
}

std::string undeliveredLine(const relay::DeliveryStatus& status, const std::string& name,
                            system_clock::time_point now) {
    std::string text = outcomeText(status.outcome, name);
    if (status.count > 1) {
        // "not delivered: ..." becomes "3 messages not delivered: ...".
        text = std::to_string(status.count) + " messages " + text;
    }
    return clockOf(now) + " ! " + text;
}
