#pragma once
// What a session has written that its recipient has not confirmed yet, and how it becomes
// confirmed: by the client's ACKNOWLEDGE count once it sends one, otherwise by its TCP
// acknowledging the frame's last byte (the kernel's count of unacknowledged bytes).
//
// A written message stays here, held, until confirmed; when the session ends first, what is
// still here goes back to the account's other sessions or to the mailbox. A session that
// holds nothing that could be lost (no mailbox, never acknowledged) follows nothing here
// and pays one pointer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct Body;
using SharedBody = std::shared_ptr<const Body>;

class DeliveryLedger {
  public:
    using Clock = std::chrono::steady_clock;

    // A client that acknowledges sends its first count right after the reply; until this
    // has passed since the session began, TCP alone confirms nothing (unless the peer has
    // closed, when every count it sent has been read), so that a count still on its way is
    // not overtaken by the TCP rule.
    static constexpr auto kTcpGrace = std::chrono::seconds(1);

    // How a look by TCP comes: paced by the ledger while the session lives, or the last one
    // as it ends, after the peer's last bytes were read or because the server ends it.
    enum class Look { paced, peerDone, serverEnds };

    struct Written {
        std::uint64_t frameEnd;  // in the connection's byte stream
        std::uint64_t ordinal;   // among the RECIVED frames written, from 1
        std::int64_t storedId;   // where it waits in the mailbox (0: nowhere)
        SharedBody body;         // a live message this session answers for (null: none)
    };
    // What a confirmation settled, for the caller to act on.
    struct Confirmed {
        std::vector<std::int64_t> storedIds;  // leave the mailbox
        std::size_t heldBytes = 0;            // no longer held for the session
        bool any = false;
    };

    // From now on written messages are followed, TCP confirming after the grace.
    void follow(Clock::time_point now);
    bool following() const { return s_ != nullptr; }
    bool acknowledging() const { return s_ && s_->acknowledging; }

    // Bytes handed to the kernel on this connection, its reply included. Under TLS, the
    // frames' own bytes: fewer than the connection carried, so what TCP confirms by them is
    // confirmed (each frame is written in records of its own).
    void handed(std::size_t bytes) { handed_ += bytes; }
    std::uint64_t handedBytes() const { return handed_; }

    // `count` RECIVED frames were sealed and are being written: a client may count them
    // before the write is done.
    void sealing(std::size_t count) { inFlight_ = count; }
    // A RECIVED frame ending at `frameEnd` was handed over. Followed only when it matters:
    // stored somewhere, or a live message the session answers for. Returns whether kept;
    // one that a count already covers is settled into `out` at once.
    bool wrote(std::uint64_t frameEnd, std::int64_t storedId, const SharedBody& body,
               Confirmed& out);
    std::uint64_t recivedWritten() const { return recived_; }

    // An ACKNOWLEDGE count. False (and nothing changes) when it goes backwards or beyond
    // what was written or is being written.
    bool acknowledge(std::uint64_t count, Clock::time_point now, Confirmed& out);
    // Confirms by TCP what the peer's kernel has acknowledged on `socket`, paced, or at once
    // as the session ends. Nothing where the kernel cannot tell (the connection is closed),
    // or once the client acknowledges.
    void confirmByTcp(int socket, Clock::time_point now, Look look, Confirmed& out);
    bool unconfirmed() const { return s_ && !s_->written.empty(); }
    // What is written and unconfirmed, oldest first.
    const std::deque<Written>& unconfirmedEntries() const;
    // When the write loop must look again (max: only when woken).
    Clock::time_point nextLook() const;

    // At the session's end: everything still unconfirmed, oldest first.
    std::deque<Written> takeUnconfirmed();

  private:
    struct State {
        std::deque<Written> written;
        std::uint64_t acknowledged = 0;
        Clock::time_point tcpFrom{};
        Clock::time_point lookAt{};
        Clock::duration pause{};
        bool acknowledging = false;
    };
    void settle_(std::deque<Written>::iterator end, Confirmed& out);

    std::uint64_t handed_ = 0;
    std::uint64_t recived_ = 0;
    std::size_t inFlight_ = 0;
    std::unique_ptr<State> s_;
};
