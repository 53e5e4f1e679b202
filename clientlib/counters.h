#pragma once
// The state that makes personal messages fresh, kept in a file beside the identity so that
// it outlasts the process: this device's id and last counter, and the highest counter
// received from each sending device (receiveState.h says which are kept), and the accounts
// heard from in format 4, whose older bodies are refused from then on.
//
// Every live session of an account receives each message, so two processes of one identity
// (a chat and a listen, say) legitimately see the same counters, each in its own order.
// Each process therefore judges against what it has received itself, above a floor read
// from the file when it starts.
//
// The file is text, appended to: one line per message sent, and one per message received
// that is the newest yet from its device. Appending holds a lock beside it (".lock"), so
// that processes sharing it lose no line and none removes another's temporary file when
// the file, grown to twice what it holds, is rewritten whole. The file only serves the
// messages: one that cannot be read, or written, is reported once through `warn`, and the
// client goes on with what it could read.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "clientlib/personal.h"
#include "clientlib/receiveState.h"
#include "common/bytes.h"

namespace relay {

class MessageCounters {
  public:
    using Warn = std::function<void(const std::string&)>;

    // `contacts` keep their state however many strangers write.
    explicit MessageCounters(std::string path, std::set<PublicKey> contacts = {}, Warn warn = {});

    // The stamp for the next message this device sends, already recorded.
    Stamp next();
    // True, and recorded, when that device's counter was not received before.
    bool accept(const PublicKey& sender, const Stamp& stamp);
    // This device's id, 0 until it has sent anything.
    std::uint64_t device();

    // Once an account's format 4 body was accepted, a body of an older version from it can
    // only be a relay's rewriting of one: refused from then on, across restarts. Contacts
    // are always marked; strangers while fewer than kMaxMarks are.
    static constexpr std::size_t kMaxMarks =
        ReceiveState::kContactDevices + ReceiveState::kStrangerDevices;
    bool spokeCurrent(const PublicKey& sender) const { return current_.contains(sender); }
    void markCurrent(const PublicKey& sender);

    // This device and its last counter.
    struct Sending {
        std::uint64_t device = 0;  // 0: none yet
        std::uint64_t sent = 0;
    };
    // Where reading the file stopped: the rest is what other processes appended since.
    struct Position {
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t offset = 0;
    };

  private:
    void load();
    void refreshSending();
    // Appends `lines` while the lock is held (an empty `lockFailure`).
    void save(const std::string& lockFailure, const std::string& lines);
    void append(const std::string& lines);
    void compact();
    void warnOnce(bool& warned, const std::string& text);

    std::string path_;
    std::set<PublicKey> contacts_;
    Warn warn_;
    ReceiveState received_;
    std::set<PublicKey> current_;  // accounts heard from in the current format
    Sending sending_;
    Position read_;
    std::uint64_t compactAt_ = 0;
    bool readable_ = true;  // what cannot be read is never written over
    bool warnedWrite_ = false;
};

}  // namespace relay
