#pragma once
// What an identity sent and received, kept beside it (alice.toml has alice.history), readable
// by its owner only, each record sealed under a key only the identity gives
// (historyRecord.h has the layout). A passphrase on the identity therefore covers it too.
//
// The file is appended to, by every process of the identity, under a lock beside it
// (".lock"), as the counters file is: each reads what the others appended before it reads
// or writes. It keeps what HistoryLog keeps (the newest 1,000 texts of each conversation),
// and is rewritten whole, atomically and under the lock, once it holds more than twice
// that. A file over 16 MiB is read from its end. The history only serves the person: a
// record that does not open is skipped, a file that cannot be read or written is done
// without, each said once through `warn`; a file none of whose records opens (another
// identity's, say) is never written over.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "clientlib/historyEntry.h"
#include "clientlib/historyLog.h"
#include "clientlib/historyRecord.h"
#include "clientlib/identity.h"

namespace relay {

class History {
  public:
    using Warn = std::function<void(const std::string&)>;

    // The file is read now; a missing one is an empty history.
    // `contacts`: whose conversations strangers' cannot push out (historyLog.h).
    History(std::string path, const Identity& identity, Warn warn = {},
            std::set<PublicKey> contacts = {});

    void recordSent(const PublicKey& peer, const Stamp& stamp, std::string_view text,
                    bool otherDevice = false);
    void recordReceived(const PublicKey& peer, const Stamp& stamp, std::string_view text);
    void recordMark(const PublicKey& peer, const Stamp& stamp, Mark mark);
    // Whether this identity sent the text (device, counter) to `peer`, as far as the file
    // knows now (reads what other processes appended since).
    bool sentTo(const PublicKey& peer, const Stamp& stamp);
    // The last `count` entries of the conversation with `peer`, oldest first, marks applied.
    std::vector<HistoryEntry> conversation(const PublicKey& peer, std::size_t count);
    // Every conversation's last `count` entries, oldest first overall.
    std::vector<HistoryEntry> all(std::size_t count);

    // Where reading the file stopped: the rest is what other processes appended since.
    struct Position {
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t offset = 0;
    };

  private:
    // Takes in what was appended since, or the whole file again when it was replaced.
    void refresh(bool locked);
    void record(const HistoryRecord& record);
    void append(const Bytes& sealed);
    void compactIfDue();
    void compact();
    void warnOnce(bool& warned, const std::string& text);

    std::string path_;
    HistoryKey key_;
    Warn warn_;
    HistoryLog log_;
    Position read_;
    std::uint64_t fileBytes_ = 0;
    std::uint64_t retryAt_ = 0;  // after a failed rewrite, the size worth trying again at
    bool writable_ = true;       // what cannot be read, or opened, is never written over
    bool warnedRead_ = false;
    bool warnedDamage_ = false;
    bool warnedWrite_ = false;
};

}  // namespace relay
