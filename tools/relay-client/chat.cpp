/*
 * Runs the interactive chat through a single poll loop that waits on the server socket and
 * standard input. The poll timeout is the earlier of the connection's acknowledgement deadline and
 * the next read receipt due. Packets and delivery statuses are drained from the connection without
 * blocking and handed to Chat, which prints them above the line being typed. Typed bytes are
 * gathered into lines and submitted as broadcasts, personal messages or commands. RawTerminal puts
 * a terminal into non-canonical, no-echo mode for the chat's life and restores it on return or on
 * an ending signal.
 */
#include "chat.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "clientlib/personal.h"
#include "clientlib/safeText.h"
#include "common/hex.h"
#include "historyCommand.h"
#include "outgoing.h"

namespace {

constexpr const char* kPrompt = "> ";

// What a signal that ends the chat puts back, while the terminal is not as it was.
termios gSaved{};
// Set only while the terminal is altered, so the handler restores it only then; it is sig_atomic_t
// because a signal handler reads it.
volatile sig_atomic_t gRaw = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

// Ctrl-C must not leave the shell without echo: restore, then end as the signal would have
// (the handler was reset to the default on entry, so raising the signal again ends us).
extern "C" void restoreThenEnd(int signal) {
    if (gRaw) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
        [[maybe_unused]] ssize_t ignored = ::write(STDOUT_FILENO, "\n", 1);
    }
    ::raise(signal);
}

// Puts the terminal in non-canonical mode for the life of the object, so that
// incoming lines can be printed above the one being typed.
class RawTerminal {
  public:
    // Active only when standard input is a terminal whose settings could be saved; otherwise the
    // chat reads plain lines, with no prompt or redraw.
    RawTerminal() : active_(::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &gSaved) == 0) {
        if (!active_) return;
        struct sigaction action {};
        action.sa_handler = restoreThenEnd;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &action, &previous_[i]);
        }
        termios raw = gSaved;
        // Echo is off because readInput echoes typed characters itself. VMIN 1 with VTIME 0 makes
        // each read return as soon as one byte is there.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Set before the switch, so a signal arriving in between still restores the saved
        // settings.
        gRaw = 1;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    // The terminal is restored and the flag cleared before the handlers are swapped back, so no
    // handler runs with a stale flag.
    ~RawTerminal() {
        if (!active_) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
        gRaw = 0;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    bool active() const { return active_; }

  private:
    bool active_;
    struct sigaction previous_[std::size(kEndingSignals)]{};
};

// How many lines of a conversation /msg NAME shows.
constexpr std::size_t kShownHistory = 20;
// How much of a text a receipt's line quotes.
constexpr std::size_t kQuoted = 40;

const char* kChatHelp =
    "/msg NAME|KEY text   a personal message, end-to-end encrypted\n"
    "/msg NAME|KEY        the last lines of that conversation\n"
    "/contacts            the names you know (relay-client contacts add NAME KEY adds one)\n"
    "/help                this list\n"
    "/quit                leave (end of input does too)\n"
    "any other line is broadcast to everyone; start it with // to broadcast a leading /";

// The view borrows the string's bytes and is valid only while that string lives; callers pass
// strings that last through the call.
std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Cuts at kQuoted bytes, then drops trailing UTF-8 continuation bytes (10xxxxxx) and the lead byte
// (11xxxxxx) before them, so no character is split. Example: a 50-byte text whose byte 40 starts a
// two-byte character is cut to 39 bytes, followed by the ellipsis.
std::string quoted(const std::string& text) {
    std::string cut = text.substr(0, kQuoted);
    // Never half a character.
    while (cut.size() < text.size() && !cut.empty() && (cut.back() & 0xc0) == 0x80) cut.pop_back();
    if (cut.size() < text.size() && !cut.empty() && (cut.back() & 0xc0) == 0xc0) cut.pop_back();
    return "\"" + relay::terminalSafe(cut) + (cut.size() < text.size() ? "…" : "") + "\"";
}

// References the caller's connection and receiver, which must outlive it; typing holds the bytes
// of the unfinished line.
struct Chat {
    relay::Connection& connection;
    Receiver& receiver;
    bool fullKeys;
    bool readReceipts;
    RawTerminal terminal;
    std::string typing;
    OutgoingTexts outgoing;
    bool quit = false;

    // \r\033[K moves to column 0 and erases the line; the prompt and the partly typed text are
    // then written again.
    void redraw() {
        if (terminal.active()) std::cout << "\r\033[K" << kPrompt << typing << std::flush;
    }
    void show(const std::string& line) {
        if (terminal.active()) std::cout << "\r\033[K";
        // Flushed for a pipe or a file too: whoever reads it sees each line as it comes.
        std::cout << line << "\n" << std::flush;
        redraw();
    }
    // arguments is NAME|KEY, optionally followed by a space and the text; a bare name shows the
    // conversation instead of sending. Example: "bob hi" sends "hi" to whatever key resolve gives
    // for bob, while "bob " sends nothing because the text is empty.
    void sendPersonal(const std::string& arguments) {
        auto space = arguments.find(' ');
        if (arguments.empty() || space == 0) {
            show("usage: /msg NAME|KEY text");
            return;
        }
        PublicKey to = receiver.contacts.resolve(arguments.substr(0, space));
        if (space == std::string::npos) {
            showConversation(to);
            return;
        }
        SentText text{to, {}, arguments.substr(space + 1)};
        if (text.text.empty()) {
            show("nothing sent: the message is empty");
            return;
        }
        std::uint64_t ordinal = sendText(connection, receiver, text);
        // Kept under its ordinal so that later statuses and receipts can be matched back to this
        // text.
        outgoing.sent(ordinal, std::move(text));
    }
    void showConversation(const PublicKey& with) {
        if (receiver.history == nullptr) return;
        auto entries = receiver.history->conversation(with, kShownHistory);
        if (entries.empty())
            show("no messages with " + shownName(with, receiver.contacts, fullKeys) + " yet");
        for (const auto& entry : entries) show(historyLine(entry, receiver.contacts, fullKeys));
    }
    // What the server said of texts sent here: the history keeps it, and the chat says
    // what did not get through.
    void statusArrived(const relay::DeliveryStatus& status,
                       std::chrono::system_clock::time_point now) {
        // No texts means the status covers nothing sent from this chat.
        std::vector<SentText> texts = outgoing.answered(status);
        if (texts.empty()) return;
        for (const SentText& text : texts) {
            if (receiver.history)
                receiver.history->recordMark(text.to, text.stamp, markOf(status.outcome));
        }
        // Reached outcomes go only into the history; the chat reports just the failures.
        if (relay::reached(status.outcome)) return;
        relay::DeliveryStatus shown = status;
        // The count is replaced by the number of this chat's own texts that the status covers.
        shown.count = static_cast<std::uint32_t>(texts.size());
        show(undeliveredLine(shown, shownName(status.recipient, receiver.contacts, fullKeys), now));
    }
    void received(const Packet& packet, std::chrono::system_clock::time_point now) {
        std::optional<Shown> shown = interpret(packet, receiver);
        if (!shown) return;
        if (!shown->refused.empty()) {
            show(formatLine(packet, *shown, fullKeys, now) + " (" +
                 std::to_string(receiver.refused) + " refused so far)");
            return;
        }
        std::string line = formatLine(packet, *shown, fullKeys, now);
        // The text is quoted only when the receipt covers exactly one message and outgoing still
        // holds it.
        if ((shown->kind == Kind::delivered || shown->kind == Kind::read) &&
            shown->covers.size() == 1) {
            if (auto text = outgoing.textOf(packet.publicKey, shown->covers.front())) {
                line += ": " + quoted(*text);
            }
        }
        show(line);
        // Read receipts are queued only when enabled, and only for verified personal texts of the
        // current version; the poll loop sends them later.
        bool text = shown->kind == Kind::personal || shown->kind == Kind::binary;
        if (readReceipts && text && receiver.receipts &&
            shown->version == relay::kPersonalVersion &&
            shown->verdict == relay::Verdict::verified) {
            receiver.receipts->shown(packet.publicKey, shown->stamp,
                                     std::chrono::steady_clock::now());
        }
    }
    void listContacts() {
        if (receiver.contacts.all().empty())
            show("no contacts yet: relay-client contacts add NAME KEY");
        for (const auto& [name, key] : receiver.contacts.all()) show(name + "  " + hex::plain(key));
    }
    // Errors from sending are shown as a line rather than ending the chat.
    void submit(const std::string& line) {
        if (line.empty()) return;
        try {
            // A leading // loses one slash, so "//x" broadcasts "/x".
            if (line.size() >= 2 && line[0] == '/' && line[1] == '/') {
                connection.sendBroadcast(bytesOf(line.substr(1)));
                return;
            }
            if (line[0] != '/') {
                connection.sendBroadcast(bytesOf(line));
                return;
            }
            std::string command = line.substr(0, line.find(' '));
            // The arguments are everything after the first space, or empty when there is none.
            std::string arguments =
                line.size() > command.size() ? line.substr(command.size() + 1) : "";
            if (command == "/msg") {
                sendPersonal(arguments);
            } else if (command == "/contacts") {
                listContacts();
            } else if (command == "/help") {
                show(kChatHelp);
            } else if (command == "/quit") {
                quit = true;
            } else {
                // A typo must not go out to everyone.
                show(
                    relay::terminalSafe(command) +
                    ": no such command, nothing was sent (/help lists them; // sends a leading /)");
            }
        } catch (const relay::ClientError& error) {
            show(std::string("error: ") + error.what());
        }
    }
    // False once standard input has ended.
    bool readInput() {
        char buffer[256];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return false;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c == '\n' || c == '\r') {
                if (terminal.active()) std::cout << "\r\033[K" << std::flush;
                // typing is emptied before submit, so anything shown during submit redraws an
                // empty prompt.
                std::string line = std::move(typing);
                typing.clear();
                submit(line);
                // /quit ends input handling here, and bytes left in the buffer are dropped.
                if (quit) return false;
                redraw();
            } else if (c == 0x7f || c == '\b') {
                while (!typing.empty() && (typing.back() & 0xc0) == 0x80) typing.pop_back();
                if (!typing.empty()) typing.pop_back();
                redraw();
            } else if (c == 0x04 && terminal.active()) {
                return false;
            } else {
                typing += c;
                if (terminal.active()) std::cout << c << std::flush;
            }
        }
        return true;
    }
};

}  // namespace

// Milliseconds until the earlier of the acknowledgement deadline and the next receipt due, rounded
// up so poll does not wake just short of it. It is -1 (wait without limit) when neither is due,
// and 0 once the deadline has passed. Example: a deadline 2.3 ms away gives 3.
int pollTimeout(const relay::Connection& connection, const Receiver& receiver) {
    auto due = connection.acknowledgeDue();
    if (receiver.receipts) {
        if (auto receipts = receiver.receipts->due(); receipts && (!due || *receipts < *due)) {
            due = receipts;
        }
    }
    if (!due) return -1;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

int runChat(relay::Connection& connection, Receiver& receiver, const ChatOptions& options) {
    using Event = relay::Connection::Event;
    connection.acknowledge(0);
    Chat chat{connection, receiver, options.fullKeys, options.readReceipts, {}, {}, {}};
    chat.show("connected as " + hex::plain(receiver.me.publicKey) +
              "; /msg NAME text for a personal message, /help for more");
    for (;;) {
        // Rebuilt each turn because poll overwrites revents.
        pollfd fds[2] = {{connection.socket().fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, 2, pollTimeout(connection, receiver));
        if (fds[0].revents != 0) {
            // Drains everything already available with a zero timeout, since one readable wakeup
            // can carry several packets.
            for (;;) {
                auto received = connection.receive(std::chrono::milliseconds(0));
                if (received.event == Event::timeout) break;
                if (received.event == Event::closed) {
                    chat.show("the server closed the connection");
                    return 1;
                }
                auto now = std::chrono::system_clock::now();
                if (received.event == Event::status) chat.statusArrived(received.status, now);
                // Only packets of type RECIVED are shown; any other packet is dropped.
                if (received.event == Event::packet &&
                    received.packet.type == typeOfMessage::RECIVED) {
                    chat.received(received.packet, now);
                }
            }
        }
        // Runs after every wakeup, including a bare timeout, so due acknowledgements and receipts
        // go out on time.
        connection.acknowledgeIfDue();
        sendDueReceipts(connection, receiver, std::chrono::steady_clock::now());
        // End of input or /quit leaves the loop, but only after the socket's events from the same
        // poll have been handled.
        if (fds[1].revents != 0 && !chat.readInput()) {
            if (chat.terminal.active()) std::cout << "\n";
            break;
        }
    }
    try {
        // Leaving: what is owed goes now rather than never.
        sendOwedReceipts(connection, receiver);
        if (connection.acknowledgeDue()) connection.acknowledge();
        connection.close();
    } catch (const relay::ClientError&) {
        // Leaving anyway: what no count covers is simply not taken as delivered.
    }
    return 0;
}
