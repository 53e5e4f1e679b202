/*
 * Prints this identity's stored history, for one peer or for all of them, either as lines in local
 * time or as JSON objects in UTC. historyCommand loads the identity, the contacts and the sealed
 * history kept beside the identity, asks for every entry and hands each one to historyLine or
 * historyJson. Entry times are microsecond counts, turned into whole seconds for the calendar
 * functions, with milliseconds added back for JSON.
 */
#include "historyCommand.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>

#include "clientlib/safeText.h"
#include "common/hex.h"
#include "display.h"
#include "passphraseInput.h"

namespace {

// Integer division drops the sub-second part: 1,500,000 µs gives 1 s.
std::time_t secondsOf(std::uint64_t microseconds) {
    return static_cast<std::time_t>(microseconds / 1000000);
}

std::string localMinute(std::uint64_t microseconds) {
    std::time_t seconds = secondsOf(microseconds);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

std::string utcMillisecond(std::uint64_t microseconds) {
    std::time_t seconds = secondsOf(microseconds);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[48];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03uZ",
                  static_cast<unsigned>(microseconds / 1000 % 1000));
    return text;
}

// Stored big-endian so the most significant digits come first; a value of 1 prints as fifteen
// zeros followed by 1.
std::string hex16(std::uint64_t value) {
    unsigned char bytes[8];
    storeBigEndian64(bytes, value);
    return hex::plain(bytes);
}

void warn(const std::string& text) {
    std::cerr << "relay-client: warning: " << text << std::endl;
}

}  // namespace

std::string historyLine(const relay::HistoryEntry& entry, const relay::Contacts& contacts,
                        bool fullKeys) {
    std::string peer = shownName(entry.peer, contacts, fullKeys);
    std::string line = localMinute(entry.time) + " ";
    // Received entries end here, because only sent texts carry a delivery mark.
    if (entry.direction == relay::Direction::received) {
        return line + peer + ": " + relay::terminalSafeLines(entry.text);
    }
    line += entry.otherDevice ? "you, on another device → " : "you → ";
    line += peer + ": " + relay::terminalSafeLines(entry.text);
    // The mark is appended only when there is one, so an unmarked sent text ends with its text.
    if (entry.mark != relay::Mark::none) line += std::string(" [") + markName(entry.mark) + "]";
    return line;
}

std::string historyJson(const relay::HistoryEntry& entry, const relay::Contacts& contacts) {
    std::optional<std::string> name = contacts.nameOf(entry.peer);
    bool sent = entry.direction == relay::Direction::sent;
    return "{\"time\":\"" + utcMillisecond(entry.time) + "\",\"direction\":\"" +
           (sent ? "sent" : "received") + "\",\"peer\":\"" + hex::plain(entry.peer) +
           "\",\"name\":" + (name ? relay::jsonString(*name) : "null") +
           ",\"text\":" + relay::jsonString(entry.text) + ",\"device\":\"" +
           hex16(entry.stamp.device) + "\",\"counter\":\"" + std::to_string(entry.stamp.counter) +
           "\",\"mark\":\"" + markName(entry.mark) +
           "\",\"copy\":" + (entry.otherDevice ? "true" : "false") + "}";
}

int historyCommand(const Options& options) {
    // Zero or one peer is allowed; two or more words are a usage error.
    if (options.positional.size() > 1) {
        throw relay::ClientError("usage: history [NAME|KEY] [--json] [--full-keys]");
    }
    relay::Identity identity = loadIdentity(options);
    relay::Contacts contacts = relay::Contacts::load(options.contactsPath());
    std::optional<PublicKey> peer;
    // resolve accepts either a contact name or a key, as the usage says.
    if (!options.positional.empty()) peer = contacts.resolve(options.positional[0]);
    relay::History history(options.historyPath(), identity, warn,
                           contacts.keptKeys(identity.publicKey));
    // The largest size_t asks for every kept entry, with no limit.
    constexpr std::size_t kEverything = std::numeric_limits<std::size_t>::max();
    std::vector<relay::HistoryEntry> entries =
        peer ? history.conversation(*peer, kEverything) : history.all(kEverything);
    bool json = options.has("json");
    for (const relay::HistoryEntry& entry : entries) {
        // --json takes precedence over --full-keys, which only shortens or lengthens keys in plain
        // lines.
        std::cout << (json ? historyJson(entry, contacts)
                           : historyLine(entry, contacts, options.has("full-keys")))
                  << "\n";
    }
    return 0;
}
