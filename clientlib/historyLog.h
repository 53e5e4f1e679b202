#pragma once
// What the history keeps, in memory and without I/O: per conversation its newest texts, each
// with the furthest mark learnt. Records are applied in file order; a text recorded twice
// (two processes of one identity each receive every message) is kept once.
//
// Bounded whoever writes: at most kPerConversation texts per conversation, and at most
// kMaxKeptBytes of records in all: the oldest texts of strangers go first, and those of
// contacts (and of one's own account) only once no stranger's are left, so that strangers by
// the thousand cannot wear away the conversations that matter. That is also what the file is
// compacted to.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "clientlib/historyRecord.h"

namespace relay {

class HistoryLog {
  public:
    static constexpr std::size_t kPerConversation = 1000;
    static constexpr std::uint64_t kMaxKeptBytes = 8 * 1024 * 1024;

    explicit HistoryLog(std::set<PublicKey> contacts = {},
                        std::size_t perConversation = kPerConversation,
                        std::uint64_t maxBytes = kMaxKeptBytes);

    // Whether applying `record` would change what is kept: a text not kept yet, or a mark
    // that moves a kept sent text on.
    bool changes(const HistoryRecord& record) const;
    void apply(const HistoryRecord& record);
    void clear();

    bool sentTo(const PublicKey& peer, const Stamp& stamp) const;
    // The last `count` texts of one conversation, or of all, oldest first.
    std::vector<HistoryEntry> conversation(const PublicKey& peer, std::size_t count) const;
    std::vector<HistoryEntry> all(std::size_t count) const;
    // The bytes the kept texts take as records: what compacting the file leaves.
    std::uint64_t keptBytes() const { return bytes_; }

  private:
    struct Key {
        PublicKey peer{};
        Direction direction = Direction::received;
        std::uint64_t device = 0;
        std::uint64_t counter = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Kept {
        std::uint64_t order = 0;  // place in the file, across conversations
        HistoryEntry entry;
    };
    using Conversation = std::deque<Kept>;

    static Key keyOf(const HistoryEntry& entry);
    static bool stamped(const HistoryEntry& entry);
    const HistoryEntry* find(const Key& key) const;
    HistoryEntry* find(const Key& key);
    void dropOldest(Conversation& conversation);
    void trim(Conversation& conversation);

    std::set<PublicKey> contacts_;
    std::size_t perConversation_;
    std::uint64_t maxBytes_;
    std::map<PublicKey, Conversation> conversations_;
    std::map<Key, std::uint64_t> index_;  // -> order
    // Each conversation's oldest text, by its place: the first is the oldest overall.
    std::set<std::pair<std::uint64_t, PublicKey>> fronts_;
    std::uint64_t nextOrder_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace relay
