#pragma once
// The one class that calls libnats. The loop publishes and subscribes through it without
// blocking (publishing only fills the library's buffer, with a write deadline when that is
// full, and a thread of its own writes the buffer out when asked); everything that blocks runs
// on threads of its own: the account bucket's writes and the watch on a worker, the reads
// for logins on another, so that neither waits behind the other; with kept messages, the
// stream's stores, fetches and removals on a third, and presence with its watches on a
// fourth. Whatever the library
// reports (messages, disconnects, results) reaches the loop through the Inbox, never by a
// call from another thread. Only the loop's thread calls the public functions.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/lifeline.h"
#include "core/options.h"

struct __natsConnection;
struct __natsSubscription;
struct __natsMsg;

namespace cluster {

class NatsBus {
  public:
    struct Handlers {
        // A message on a subscribed subject; both views last for the call only.
        std::function<void(std::string_view subject, std::span<const unsigned char> payload)>
            message;
        // The connection to the bus was lost (false) or is back (true).
        std::function<void(bool up)> connection;
        // A key of the account bucket, whoever wrote it, as the watch brings it in.
        std::function<void(std::string key, Bytes value)> accountSeen;
        // With kept messages: a presence key put (true, with its value) or deleted, a node's
        // heartbeat (its value, when the NATS server stamped it, Unix ms, and whether it came
        // with the watch's first replay), and the end of both buckets' first replay.
        std::function<void(std::string key, bool present, Bytes value)> presence;
        std::function<void(std::string origin, Bytes value, std::int64_t writtenUnixMs,
                           bool replayed)>
            heartbeat;
        std::function<void()> presenceReplayed;
    };

    // Kept messages and presence exist only when the node keeps messages at all.
    struct Keeping {
        MailboxOptions mailbox;
        std::string origin;  // this node's heartbeat key
        // The value to put under a key of the presence bucket ("p:" and the key) or the
        // nodes bucket ("n:" and the key); called on a thread of the bus's own.
        std::function<Bytes(const std::string& where)> seal;
    };

    // `unanswered`: sent, but no acknowledgement came in time; it may be stored.
    enum class KeepOutcome : std::uint8_t { stored, full, failed, unanswered };
    struct KeepReport {
        KeepOutcome outcome = KeepOutcome::failed;
        std::uint64_t sequence = 0;  // in the stream, when stored
    };
    struct KeptRecord {
        std::uint64_t sequence = 0;
        Bytes payload;
    };
    struct KeptBatch {
        std::vector<KeptRecord> records;  // in stream order
        bool more = false;
        bool failed = false;
    };
    struct KeptState {
        bool ok = false;
        std::uint64_t messages = 0;
        std::uint64_t bytes = 0;
    };

    // What a create found when it did not store its record: the key's record, as the
    // bucket's leader has it, and its revision; nothing when the key holds none or could not
    // be read.
    struct Created {
        bool stored = false;
        std::optional<Bytes> existing;
        std::uint64_t revision = 0;
        std::string error;  // the library's words for why it was not stored
    };

    // Connects, retrying in the background when no server answers yet. Throws
    // std::runtime_error with one line when the options cannot be used at all.
    NatsBus(const ClusterOptions& options, Handlers handlers,
            const std::optional<Keeping>& keeping = std::nullopt);
    ~NatsBus();
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    // False when the message could not be handed to the library (the bus is down, say).
    bool publish(const std::string& subject, std::span<const unsigned char> payload);
    // Sends what has been published and subscribed so far, soon, from another thread;
    // `done`, when given, runs on the loop once the server has answered (or the flush has
    // failed).
    void flush(std::function<void()> done = {});
    void subscribe(const std::string& subject);
    void unsubscribe(const std::string& subject);
    bool connected() const;

    // The account bucket; `done` runs on the loop. Creates the key unless it holds a record
    // already, and reads back what it holds when the record was not stored.
    void createAccount(std::string key, Bytes value, std::function<void(Created)> done);
    // Writes the record over the one at `revision`: true when stored.
    void replaceAccount(std::string key, Bytes value, std::uint64_t revision,
                        std::function<void(bool)> done);
    // The leader's answer (a replica's may lag behind a create elsewhere): the value, or
    // nothing when the key does not exist or the bucket cannot be read (`ok` false). A login
    // waits for it: it waits briefly, and is answered at once as unread when too many wait.
    void readAccount(std::string key, std::function<void(std::optional<Bytes>, bool ok)> done);

    // The stream of kept messages (only with Keeping); every `done` runs on the loop, in the
    // order the calls were made.
    void keep(std::string subject, Bytes payload, std::function<void(KeepReport)> done);
    // The messages on `subject` after sequence `after`, a bounded batch.
    void fetchKept(std::string subject, std::uint64_t after, std::function<void(KeptBatch)> done);
    // `done(removed)`: how many of them were there to remove.
    void removeKept(std::vector<std::uint64_t> sequences, std::function<void(std::size_t)> done);
    void keptState(std::function<void(KeptState)> done);

    // Presence keys (only with Keeping), written in order on a thread of their own.
    void putPresence(std::string key);
    void deletePresence(std::string key);
    // `done` on the loop once every put and delete asked for so far has been answered.
    void afterPresence(std::function<void()> done);

  private:
    class Worker;
    class Lookups;
    class Flusher;
    class Kept;
    class Presence;
    // The library's own threads name the bus by its generation (its callbacks take a number,
    // and may run after the bus is gone): a report that arrives late finds no bus of that
    // generation on the loop and is dropped. Threads of ours carry a Watch instead.
    static NatsBus* current(std::uintptr_t generation);
    static void onMessage(__natsConnection*, __natsSubscription*, __natsMsg* msg, void* closure);
    // On the loop: hands every message that has arrived to its bus.
    static void takeArrivals();
    static void onDisconnected(__natsConnection*, void* closure);
    static void onReconnected(__natsConnection*, void* closure);
    static void reportConnection(void* closure, bool up);

    Handlers handlers_;
    Lifeline lifeline_;
    std::uintptr_t generation_;
    __natsConnection* connection_ = nullptr;
    std::unordered_map<std::string, __natsSubscription*> subscriptions_;
    std::unique_ptr<Worker> worker_;
    std::unique_ptr<Lookups> lookups_;
    std::unique_ptr<Flusher> flusher_;
    std::unique_ptr<Kept> kept_;
    std::unique_ptr<Presence> presence_;
};

}  // namespace cluster
