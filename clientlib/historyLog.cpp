/*
 * Keeps the history's texts in memory. apply takes records in file order: it appends each new text
 * to its peer's deque under a rising global order number, and folds marks and repeated stamped
 * texts into the sent entry already kept. index_ maps each stamped text's key to its order, and
 * find turns that order back into the entry. fronts_ holds each non-empty conversation's oldest
 * order, so trim can find the oldest text to evict. changes lets a caller test a record before
 * applying it, and conversation and all return copies.
 */
#include "clientlib/historyLog.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace relay {

// A limit of 0 is raised to 1, so the per-conversation trim never drops the text that apply has
// just appended.
HistoryLog::HistoryLog(std::set<PublicKey> contacts, std::size_t perConversation,
                       std::uint64_t maxBytes)
    : contacts_(std::move(contacts)),
      perConversation_(std::max<std::size_t>(perConversation, 1)),
      maxBytes_(maxBytes) {}

HistoryLog::Key HistoryLog::keyOf(const HistoryEntry& entry) {
    return {entry.peer, entry.direction, entry.stamp.device, entry.stamp.counter};
}

// Orders are pushed in rising order and popped only from the front, so each deque stays sorted by
// order and a binary search finds the entry; the final equality check returns null when that order
// is no longer in the deque.
const HistoryEntry* HistoryLog::find(const Key& key) const {
    auto indexed = index_.find(key);
    if (indexed == index_.end()) return nullptr;
    auto conversation = conversations_.find(key.peer);
    if (conversation == conversations_.end()) return nullptr;
    const Conversation& kept = conversation->second;
    auto at = std::lower_bound(
        kept.begin(), kept.end(), indexed->second,
        [](const Kept& entry, std::uint64_t order) { return entry.order < order; });
    return at != kept.end() && at->order == indexed->second ? &at->entry : nullptr;
}

// Reuses the const lookup; the const_cast only removes the const that std::as_const added to this
// non-const object.
HistoryEntry* HistoryLog::find(const Key& key) {
    return const_cast<HistoryEntry*>(std::as_const(*this).find(key));
}

// Version 1 bodies carry no device or counter: each is a text of its own.
bool HistoryLog::stamped(const HistoryEntry& entry) {
    // Zero device and counter means unstamped: such texts are never indexed, so two identical
    // unstamped records are both kept.
    return entry.stamp.device != 0 || entry.stamp.counter != 0;
}

bool HistoryLog::changes(const HistoryRecord& record) const {
    if (const auto* entry = std::get_if<HistoryEntry>(&record)) {
        // An unstamped text always adds an entry, and a stamped one adds an entry only when it is
        // not kept yet.
        return !stamped(*entry) || find(keyOf(*entry)) == nullptr;
    }
    const auto& mark = std::get<MarkUpdate>(record);
    const HistoryEntry* sent =
        find({mark.peer, Direction::sent, mark.stamp.device, mark.stamp.counter});
    // A mark for a text that was dropped or never kept changes nothing.
    return sent != nullptr && advanceMark(sent->mark, mark.mark) != sent->mark;
}

void HistoryLog::apply(const HistoryRecord& record) {
    if (const auto* mark = std::get_if<MarkUpdate>(&record)) {
        HistoryEntry* sent =
            find({mark->peer, Direction::sent, mark->stamp.device, mark->stamp.counter});
        if (sent != nullptr) sent->mark = advanceMark(sent->mark, mark->mark);
        return;
    }
    const auto& entry = std::get<HistoryEntry>(record);
    Key key = keyOf(entry);
    // A repeated stamped text adds nothing. For a sent text, only its mark is merged: a copy
    // recorded with none and then with stored ends as stored.
    if (HistoryEntry* known = stamped(entry) ? find(key) : nullptr) {
        if (entry.direction == Direction::sent) known->mark = advanceMark(known->mark, entry.mark);
        return;
    }
    Conversation& conversation = conversations_[entry.peer];
    // The first text of an empty conversation becomes its front, so trim can reach it.
    if (conversation.empty()) fronts_.emplace(nextOrder_, entry.peer);
    conversation.push_back({nextOrder_, entry});
    if (stamped(entry)) index_[key] = nextOrder_;
    ++nextOrder_;
    // Counted at sealed size, with marks folded into their entries, so keptBytes is what a
    // compacted file would hold.
    bytes_ += sealedEntrySize(entry);
    trim(conversation);
}

void HistoryLog::dropOldest(Conversation& conversation) {
    const Kept& oldest = conversation.front();
    PublicKey peer = oldest.entry.peer;
    fronts_.erase({oldest.order, peer});
    auto indexed = index_.find(keyOf(oldest.entry));
    // The index entry is removed only when it points at this text's order.
    if (indexed != index_.end() && indexed->second == oldest.order) index_.erase(indexed);
    bytes_ -= sealedEntrySize(oldest.entry);
    conversation.pop_front();
    if (!conversation.empty()) fronts_.emplace(conversation.front().order, peer);
}

void HistoryLog::trim(Conversation& conversation) {
    while (conversation.size() > perConversation_) dropOldest(conversation);
    // fronts_ is sorted by order, so the first non-contact front is the oldest stranger text. For
    // example, with contacts {A} and fronts {(3,A),(7,B)}, B's text 7 goes before A's older text
    // 3, and A's goes only once no stranger is left.
    while (bytes_ > maxBytes_ && !fronts_.empty()) {
        auto front = std::find_if(fronts_.begin(), fronts_.end(), [&](const auto& entry) {
            return !contacts_.contains(entry.second);
        });
        if (front == fronts_.end()) front = fronts_.begin();
        auto oldest = conversations_.find(front->second);
        dropOldest(oldest->second);
        // Emptied conversations are erased, so conversations_ holds only non-empty deques.
        if (oldest->second.empty()) conversations_.erase(oldest);
    }
}

void HistoryLog::clear() {
    // nextOrder_ is not reset, so later texts still get higher orders than any seen before.
    conversations_.clear();
    index_.clear();
    fronts_.clear();
    bytes_ = 0;
}

bool HistoryLog::sentTo(const PublicKey& peer, const Stamp& stamp) const {
    return find({peer, Direction::sent, stamp.device, stamp.counter}) != nullptr;
}

std::vector<HistoryEntry> HistoryLog::conversation(const PublicKey& peer, std::size_t count) const {
    std::vector<HistoryEntry> entries;
    auto found = conversations_.find(peer);
    if (found == conversations_.end()) return entries;
    const Conversation& kept = found->second;
    // With 5 kept and count 3, skip is 2 and the last 3 are copied; a count above the size gives
    // skip 0.
    std::size_t skip = kept.size() - std::min(count, kept.size());
    for (auto it = kept.begin() + static_cast<std::ptrdiff_t>(skip); it != kept.end(); ++it) {
        entries.push_back(it->entry);
    }
    return entries;
}

std::vector<HistoryEntry> HistoryLog::all(std::size_t count) const {
    // The last `count` overall are among the last `count` of each conversation.
    std::vector<const Kept*> newest;
    for (const auto& [peer, kept] : conversations_) {
        std::size_t skip = kept.size() - std::min(count, kept.size());
        for (auto it = kept.begin() + static_cast<std::ptrdiff_t>(skip); it != kept.end(); ++it) {
            newest.push_back(&*it);
        }
    }
    // Sorting by order restores file order across conversations before the newest `count` are
    // taken.
    std::sort(newest.begin(), newest.end(),
              [](const Kept* a, const Kept* b) { return a->order < b->order; });
    std::size_t skip = newest.size() - std::min(count, newest.size());
    std::vector<HistoryEntry> entries;
    entries.reserve(newest.size() - skip);
    for (auto it = newest.begin() + static_cast<std::ptrdiff_t>(skip); it != newest.end(); ++it) {
        entries.push_back((*it)->entry);
    }
    return entries;
}

}  // namespace relay
