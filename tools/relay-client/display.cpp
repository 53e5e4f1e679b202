/*
 * Turns a received packet into a Shown record, and then into one terminal line or one JSON object.
 * interpret first tries to open the body as a personal message for this identity. Failing that, it
 * takes a UTF-8 body as a broadcast and any other body as a byte count. A personal body then
 * passes, in order, the opener's own refusal, the version check, receipt pruning against the
 * history, the drop of this device's own copies and the counter check, and only a verified body
 * that passes all of them is recorded through keep. The formatters read only the Shown record, the
 * packet's key, the key option and the arrival time. outcomeText and undeliveredLine put delivery
 * outcomes into words.
 */
#include "display.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "clientlib/safeText.h"
#include "common/hex.h"
#include "common/utf8.h"

namespace {

using std::chrono::system_clock;

// True when firstInvalidUtf8 finds no bad position (npos), so an empty body counts as text.
bool isUtf8(const Bytes& bytes) {
    return firstInvalidUtf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}) ==
           std::string_view::npos;
}

// Version 3 counters are the sender's clock in microseconds; version 2 ones (device 0) only
// count. A reading before 2000 is a clock never set, and one past 9999 has no four-digit year.
std::optional<SentTime> sentTime(const relay::Stamp& stamp) {
    using namespace std::chrono;
    // Readings below this bound come from a clock that was never set. A counter of 5, for
    // instance, is 5 µs after 1970 and yields nothing.
    constexpr SentTime kEarliest = sys_days{year{2000} / January / 1};
    constexpr SentTime kEnd = sys_days{year{10000} / January / 1};
    if (stamp.device == 0 ||
        stamp.counter >= static_cast<std::uint64_t>(kEnd.time_since_epoch().count())) {
        return std::nullopt;
    }
    // The counter is read as microseconds since the Unix epoch, in the sender's clock.
    SentTime sent{microseconds(static_cast<std::int64_t>(stamp.counter))};
    if (sent < kEarliest) return std::nullopt;
    return sent;
}

// Floors to whole seconds for the C calendar functions; sentUtc adds the sub-second part back
// separately.
std::time_t secondsOf(SentTime time) {
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count());
}

// The tm starts zeroed and is filled in the local time zone by the reentrant localtime_r.
std::tm localOf(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    return local;
}

std::string clockOf(system_clock::time_point now) {
    std::tm local = localOf(system_clock::to_time_t(now));
    // "HH:MM:SS" is 8 characters plus the terminator, well inside 16 bytes.
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// "04:31" when it was sent the day it arrived, "2026-12-13 04:31" otherwise.
std::string sentLocally(SentTime sent, system_clock::time_point now) {
    std::tm when = localOf(secondsOf(sent));
    std::tm today = localOf(system_clock::to_time_t(now));
    // Both sides are local time, so a message sealed at 23:59 and shown at 00:01 the next day gets
    // the full date.
    bool sameDay = when.tm_year == today.tm_year && when.tm_yday == today.tm_yday;
    char text[32];
    std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%Y-%m-%d %H:%M", &when);
    return text;
}

// Whole seconds go through gmtime_r and strftime, then milliseconds are appended where strftime
// stopped. A time 5.123456 s past a minute floors to 5123 ms, and 5123 % 1000 gives ".123Z".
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

// binary, and any value outside the listed cases, falls through to the name after the switch.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::personal:
            return "personal";
        case Kind::broadcast:
            return "broadcast";
        case Kind::copy:
            return "copy";
        case Kind::delivered:
            return "delivered";
        case Kind::read:
            return "read";
        case Kind::binary:
            break;
    }
    return "binary";
}

// 16 zero-padded lowercase hexadecimal digits, plus the terminator in 17 bytes.
std::string hex64(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The counter is quoted so that readers which parse JSON numbers as doubles still get all 64 bits.
std::string stampJson(const relay::Stamp& stamp) {
    return "{\"device\":\"" + hex64(stamp.device) + "\",\"counter\":\"" +
           std::to_string(stamp.counter) + "\"}";
}

// A count of 1 gives "your message" and a count of 3 gives "3 of your messages".
std::string messagesText(std::size_t count) {
    return count == 1 ? "your message" : std::to_string(count) + " of your messages";
}

std::string keyShown(const PublicKey& key, bool fullKeys) {
    std::string digits = hex::plain(key);
    // Without fullKeys, only the first 12 hexadecimal digits are kept, followed by an ellipsis.
    return fullKeys ? digits : digits.substr(0, 12) + "…";
}

}  // namespace

namespace {

// Every refusal raises receiver.refused, which refusedText later reports as a running total. The
// record still comes back so that the caller can warn about it.
std::optional<Shown> refuse(Shown shown, Receiver& receiver, std::string why) {
    ++receiver.refused;
    shown.refused = std::move(why);
    return shown;
}

// The texts of mine to `from` a receipt names that this device knows. Not knowing one is no
// one's fault: a copy made while this device was away is kept for it only when no other
// device of the account was online, and the history keeps only the newest texts.
std::vector<relay::Stamp> knownTexts(const PublicKey& from, const relay::OpenedPersonal& opened,
                                     Receiver& receiver) {
    std::vector<relay::Stamp> known;
    // With no history, no stamp can be confirmed, and interpret then drops the receipt.
    if (receiver.history == nullptr) return known;
    for (const relay::Stamp& pair : opened.pairs) {
        // Keeps only the stamps the history confirms as sent to this very sender, so a receipt
        // cannot mark another peer's texts.
        if (receiver.history->sentTo(from, pair)) known.push_back(pair);
    }
    return known;
}

// copy falls through to the value after the switch.
Kind kindOf(relay::BodyKind kind) {
    switch (kind) {
        case relay::BodyKind::text:
            return Kind::personal;
        case relay::BodyKind::delivered:
            return Kind::delivered;
        case relay::BodyKind::read:
            return Kind::read;
        case relay::BodyKind::copy:
            break;
    }
    return Kind::copy;
}

// What an accepted body changes: the history it joins, the receipt it earns.
void keep(const PublicKey& from, const Shown& shown, Receiver& receiver) {
    // keep runs only for verified bodies, so this reduces to the version test: a body of an older
    // version is recorded but earns no receipt.
    bool current =
        shown.version == relay::kPersonalVersion && shown.verdict == relay::Verdict::verified;
    switch (shown.kind) {
        case Kind::personal:
        case Kind::binary:
            // A binary body is recorded with its placeholder text, such as "12 bytes, personal,
            // not text".
            if (receiver.history) receiver.history->recordReceived(from, shown.stamp, shown.text);
            if (current && receiver.receipts) {
                receiver.receipts->accepted(from, shown.stamp, std::chrono::steady_clock::now());
            }
            break;
        case Kind::copy:
            if (receiver.history)
                receiver.history->recordSent(shown.to, shown.stamp, shown.text, true);
            break;
        case Kind::delivered:
        case Kind::read:
            if (!receiver.history) break;
            // Each stamp that knownTexts kept receives the read mark or the delivered mark,
            // according to the receipt's kind.
            for (const relay::Stamp& pair : shown.covers) {
                receiver.history->recordMark(
                    from, pair,
                    shown.kind == Kind::read ? relay::Mark::read : relay::Mark::delivered);
            }
            break;
        // Broadcasts never get here, because interpret returns before any personal checks for
        // them.
        case Kind::broadcast:
            break;
    }
}

}  // namespace

// The checks below run in a fixed order: counters are advanced only after every reason to refuse
// or drop has been tested, so a discarded body does not use up its stamp.
std::optional<Shown> interpret(const Packet& packet, Receiver& receiver) {
    const PublicKey& from = packet.publicKey;
    Shown shown;
    shown.name = receiver.contacts.nameOf(from);
    shown.verifiedContact = receiver.contacts.verified(from);
    std::optional<relay::OpenedPersonal> opened =
        relay::openPersonal(packet.data, receiver.me, from);
    // When openPersonal gives nothing, the body is not a personal message for this identity.
    if (!opened) {
        if (isUtf8(packet.data)) {
            shown.kind = Kind::broadcast;
            shown.text.assign(packet.data.begin(), packet.data.end());
        } else {
            // The kind stays at its default, binary.
            shown.text = std::to_string(packet.data.size()) + " bytes that are not text";
        }
        return shown;
    }
    shown.personal = true;
    shown.kind = kindOf(opened->kind);
    shown.verdict = opened->verdict;
    shown.version = opened->version;
    shown.stamp = opened->stamp;
    shown.sent = sentTime(opened->stamp);
    shown.covers = opened->pairs;
    shown.to = opened->copyTo;
    // The recipient's name is looked up only for copies; other kinds leave toName empty.
    if (shown.kind == Kind::copy) shown.toName = receiver.contacts.nameOf(opened->copyTo);
    // A refusal from the opener returns before the counters are touched.
    if (!opened->refused.empty()) return refuse(std::move(shown), receiver, opened->refused);
    bool verified = opened->verdict == relay::Verdict::verified;
    // Whatever its direction says: an old body's outer byte is the relay's to rewrite.
    if (opened->version < relay::kPersonalVersion && receiver.counters.spokeCurrent(from)) {
        return refuse(std::move(shown), receiver,
                      "version " + std::to_string(opened->version) +
                          ", but they have sent version " +
                          std::to_string(relay::kPersonalVersion) +
                          " before: an old message resent with its version rewritten");
    }
    bool receipt = shown.kind == Kind::delivered || shown.kind == Kind::read;
    // Pruning happens before counters.accept, so a receipt that marks nothing here is dropped
    // without advancing the sender's counter.
    if (verified && receipt) {
        shown.covers = knownTexts(from, *opened, receiver);
        if (shown.covers.empty()) return std::nullopt;  // it can mark nothing here
    }
    // A copy whose stamp carries this device's own id was sealed here, and it is already in the
    // history.
    if (shown.kind == Kind::copy && opened->stamp.device == receiver.counters.device()) {
        return std::nullopt;  // made here
    }
    if (verified) {
        // accept turns down a stamp it has seen, which is how a redelivered message disappears.
        // Unverified bodies skip this check and are shown each time they arrive.
        if (!receiver.counters.accept(from, opened->stamp)) return std::nullopt;
        if (opened->version == relay::kPersonalVersion) receiver.counters.markCurrent(from);
    }
    if (shown.kind == Kind::personal || shown.kind == Kind::copy) {
        if (isUtf8(opened->text)) {
            shown.text.assign(opened->text.begin(), opened->text.end());
        } else {
            // A personal body that is not UTF-8 becomes binary. A copy keeps its kind and gets
            // only the byte-count text.
            if (shown.kind == Kind::personal) shown.kind = Kind::binary;
            shown.text = std::to_string(opened->text.size()) + " bytes, personal, not text";
        }
    }
    // Only verified bodies change the history or owe a receipt.
    if (verified) keep(from, shown, receiver);
    return shown;
}

// The count is passed in rather than read from a Receiver, and is usually receiver.refused after
// the increment.
std::string refusedText(const Packet& packet, const Shown& shown, std::size_t count,
                        bool fullKeys) {
    std::string sender = shown.name ? *shown.name : keyShown(packet.publicKey, fullKeys);
    return "refused a personal message from " + sender + ": " + shown.refused + " (" +
           std::to_string(count) + " refused so far)";
}

std::string shownName(const PublicKey& key, const relay::Contacts& contacts, bool fullKeys) {
    if (auto name = contacts.nameOf(key)) return *name;
    return keyShown(key, fullKeys);
}

// The order of the checks matters: reflected and refused bodies return early, before any
// kind-specific wording.
std::string formatLine(const Packet& packet, const Shown& shown, bool fullKeys,
                       system_clock::time_point now) {
    std::string sender = shown.name ? *shown.name : keyShown(packet.publicKey, fullKeys);
    if (shown.verifiedContact) sender += " \u2713";
    std::string line = clockOf(now) + " " + sender + " ";
    if (shown.verdict == relay::Verdict::reflected) {
        return line + "! dropped a personal message: it is one of yours, sent back as if from them";
    }
    if (!shown.refused.empty()) return line + "! refused a personal message: " + shown.refused;
    if (shown.kind == Kind::delivered || shown.kind == Kind::read) {
        return line + (shown.kind == Kind::read ? "has read " : "has received ") +
               messagesText(shown.covers.size());
    }
    if (shown.kind == Kind::copy) {
        std::string to = shown.toName ? *shown.toName : keyShown(shown.to, fullKeys);
        // Copies are rebuilt around "you", because this account is both the sender and the device
        // that made the copy.
        line = clockOf(now) + " you \u2192 " + to + " [personal, from your other device] ";
        return line + relay::terminalSafeLines(shown.text);
    }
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
                break;  // said above
        }
    }
    // The placeholder for binary is built here, not taken from the sender, so it is printed in
    // angle brackets without terminalSafeLines.
    if (shown.kind == Kind::binary) return line + "<" + shown.text + ">";
    return line + relay::terminalSafeLines(shown.text);
}

// A device field appears only for version 3 and later, and a counter field only for version 2 and
// later; anything that is not personal gets null for version, verified, device and counter.
std::string formatJson(const Packet& packet, const Shown& shown, system_clock::time_point now) {
    std::string extra;
    if (shown.kind == Kind::copy) {
        extra = ",\"to\":\"" + hex::plain(shown.to) +
                "\",\"toName\":" + (shown.toName ? relay::jsonString(*shown.toName) : "null");
    } else if (shown.kind == Kind::delivered || shown.kind == Kind::read) {
        extra = ",\"covers\":[";
        for (std::size_t i = 0; i < shown.covers.size(); ++i) {
            // The comma goes before every entry except the first, so there is no trailing
            // separator.
            extra += (i > 0 ? "," : "") + stampJson(shown.covers[i]);
        }
        extra += "]";
    }
    // Fields keep the order earlier versions printed; the later ones come last.
    return "{\"time\":\"" + clockOf(now) + "\",\"from\":\"" + hex::plain(packet.publicKey) +
           "\",\"kind\":\"" + kindName(shown.kind) +
           "\",\"text\":" + relay::jsonString(shown.text) +
           ",\"name\":" + (shown.name ? relay::jsonString(*shown.name) : "null") +
           ",\"verified\":" +
           (shown.personal ? std::string("\"") + relay::verdictName(shown.verdict) + "\""
                           : "null") +
           ",\"sent\":" + (shown.sent ? "\"" + sentUtc(*shown.sent) + "\"" : "null") +
           ",\"version\":" + (shown.personal ? std::to_string(shown.version) : "null") +
           ",\"device\":" +
           (shown.personal && shown.version >= 3 ? "\"" + hex64(shown.stamp.device) + "\""
                                                 : "null") +
           ",\"counter\":" +
           (shown.personal && shown.version >= 2 ? "\"" + std::to_string(shown.stamp.counter) + "\""
                                                 : "null") +
           extra + "}";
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
    // Reached only for a value outside the listed outcomes.
    return "not delivered";
}

std::string undeliveredLine(const relay::DeliveryStatus& status, const std::string& name,
                            system_clock::time_point now) {
    // With a count of 1 the text stays as outcomeText gives it.
    std::string text = outcomeText(status.outcome, name);
    if (status.count > 1) {
        // "not delivered: ..." becomes "3 messages not delivered: ...".
        text = std::to_string(status.count) + " messages " + text;
    }
    // The "!" marks the line as a problem, not a message.
    return clockOf(now) + " ! " + text;
}
