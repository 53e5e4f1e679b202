// relay-client: create an identity, register it, and chat through a relay server.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "chat.h"
#include "clientlib/connection.h"
#include "clientlib/contacts.h"
#include "clientlib/counters.h"
#include "clientlib/delivery.h"
#include "clientlib/history.h"
#include "clientlib/personal.h"
#include "clientlib/safetyNumber.h"
#include "common/hex.h"
#include "display.h"
#include "historyCommand.h"
#include "options.h"
#include "outgoing.h"
#include "passphraseCommand.h"
#include "passphraseInput.h"

namespace {

// Appended after every command's own help, and after the general usage.
const char* kCommonHelp =
    "  --identity PATH       identity file (default identity.toml)\n"
    "  --server HOST:PORT    server address (default 127.0.0.1:8081)\n"
    "  --server-key HEX      the server's key, from its \"server pubkey\" line\n"
    "  --server-config PATH  or derive it from the server's configuration.toml\n"
    "  --contacts PATH       contacts file (default: beside the identity, alice.toml has\n"
    "                        alice.contacts.toml)\n";

// The keys double as the list of known commands: main rejects any command missing here before it
// dispatches.
const std::map<std::string, std::string> kHelp{
    {"keygen",
     "usage: relay-client keygen [--identity PATH] [--force] [--passphrase]\n"
     "Creates an Ed25519 identity, readable by its owner only. --force replaces one.\n"
     "--passphrase seals its private key under a passphrase, asked twice on the terminal\n"
     "or read from the first line of the file RELAY_PASSPHRASE_FILE names.\n"},
    {"passphrase",
     "usage: relay-client passphrase set | remove [--identity PATH]\n"
     "set seals the identity's private key under a new passphrase, asked twice on the\n"
     "terminal, or read from the file RELAY_NEW_PASSPHRASE_FILE names; remove writes it\n"
     "back in the clear. Every command that needs a sealed identity asks for its\n"
     "passphrase on the terminal, or reads the first line of RELAY_PASSPHRASE_FILE's file.\n"},
    {"history",
     "usage: relay-client history [NAME|KEY] [--json] [--full-keys] [options]\n"
     "Prints what was sent and received, oldest first: the conversation with NAME, or\n"
     "all of them. The newest 1,000 texts of each conversation are kept beside the\n"
     "identity (alice.toml has alice.history), sealed under a key only it gives.\n"},
    {"register",
     "usage: relay-client register [options]\n"
     "Finds the proof of work on every core, then registers the identity.\n"},
    {"send",
     "usage: relay-client send --to NAME|KEY TEXT [options]\n"
     "Sends TEXT to every live session of a contact or account, end-to-end encrypted\n"
     "(and a copy to your own other devices), and waits up to 10 s for the server to say\n"
     "what became of it: exits 0 when it reached a live session or waits in the\n"
     "recipient's mailbox, otherwise says why not.\n"},
    {"contacts",
     "usage: relay-client contacts add NAME KEY | list | remove NAME | verify NAME\n"
     "Names for account keys, usable wherever a key is: send --to NAME, /msg NAME.\n"
     "A name is 1 to 32 letters, digits, '_' or '-'. verify prints the safety number\n"
     "to compare with NAME's, and marks NAME verified when you answer y.\n"},
    {"broadcast",
     "usage: relay-client broadcast TEXT [options]\n"
     "Sends TEXT, in the clear, to every other session on the server.\n"},
    {"listen",
     "usage: relay-client listen [--json] [--full-keys] [options]\n"
     "Prints each message received: time, sender, text (or one JSON object), and the\n"
     "receipts for yours. A personal message that waited says when it was sent; one\n"
     "delivered twice is shown once. Senders get a delivered receipt.\n"},
    {"chat",
     "usage: relay-client chat [--full-keys] [--read-receipts] [options]\n"
     "Typed lines are broadcast; /msg NAME|KEY text sends a personal message, /msg NAME\n"
     "shows the conversation so far; /contacts, /help, /quit. Other /commands send\n"
     "nothing; // sends a leading /. --read-receipts tells senders what was shown.\n"},
};

void printUsage(std::ostream& out) {
    out << "usage: relay-client COMMAND [options]\n\ncommands:\n"
           "  keygen     create an identity file\n"
           "  register   register the identity with the server (proof of work)\n"
           "  send       send a personal message: send --to NAME|KEY TEXT\n"
           "  contacts   names for keys: contacts add NAME KEY | list | remove NAME |\n"
           "             verify NAME\n"
           "  broadcast  send a message to everyone: broadcast TEXT\n"
           "  listen     print received messages\n"
           "  chat       interactive chat\n"
           "  history    what was sent and received: history [NAME|KEY]\n"
           "  passphrase seal the identity under a passphrase: passphrase set | remove\n\n"
           "options:\n"
        << kCommonHelp << "Run relay-client COMMAND --help for more.\n";
}

// A view over the string's own bytes, valid only while that string lives.
std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Words are joined by single spaces; no words give an empty string.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

void warn(const std::string& text) {
    std::cerr << "relay-client: warning: " << text << std::endl;
}

relay::Connection login(const Options& options, const relay::Identity& identity) {
    return relay::Connection::open(options.server(), identity, options.serverKey(), actions::LOGIN);
}

// On success, prints the new public key on standard output.
int keygen(const Options& options) {
    relay::Identity identity = relay::Identity::generate();
    std::string path = options.identityPath();
    if (options.has("passphrase")) {
        // Said before the passphrase is asked for, not after.
        if (!options.has("force") && ::access(path.c_str(), F_OK) == 0) {
            throw relay::ClientError(path + " already exists (use --force to replace it)");
        }
        std::string passphrase = newPassphrase(path, "RELAY_PASSPHRASE_FILE");
        WipeAtExit wiped(passphrase);
        identity.save(path, options.has("force"), passphrase);
    } else {
        identity.save(path, options.has("force"));
    }
    std::cout << hex::plain(identity.publicKey) << "\n";
    return 0;
}

int registerIdentity(const Options& options) {
    relay::Identity identity = loadIdentity(options);
    PublicKey serverKey = options.serverKey();
    // Progress is drawn only when standard error is a terminal. The "\r" rewrites the same line,
    // and the newline after the proof ends it.
    bool terminal = ::isatty(STDERR_FILENO);
    auto started = std::chrono::steady_clock::now();
    relay::ProofProgress progress = [&](std::uint64_t hashes) {
        if (!terminal) return;
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The rate is guarded against zero elapsed seconds on the first callback.
        std::fprintf(stderr, "\rproof of work: %.1fM hashes, %.2f MH/s, %.1f s   ", hashes / 1e6,
                     seconds > 0 ? hashes / seconds / 1e6 : 0.0, seconds);
    };
    relay::PreparedRequest request =
        relay::prepareRequest(identity, serverKey, actions::REGISTER, progress);
    if (terminal) std::fprintf(stderr, "\n");
    // Success is reported once open returns without throwing.
    relay::Connection connection = relay::Connection::open(options.server(), request, serverKey);
    std::cout << "registered " << hex::plain(identity.publicKey) << "\n";
    return 0;
}

// How long send waits to hear what became of its message.
constexpr std::chrono::seconds kConfirmWait{10};

// The STATUS about the PERSONAL numbered `ordinal`, or nothing when none came in time.
std::optional<relay::DeliveryStatus> awaitStatus(relay::Connection& connection,
                                                 std::uint64_t ordinal,
                                                 std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so statuses about other messages do not stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A late wakeup can leave a negative remainder, which is clamped to zero.
        auto received = connection.receive(std::max(left, std::chrono::milliseconds(0)));
        switch (received.event) {
            case relay::Connection::Event::status:
                // A status about some other message is skipped, and the loop keeps waiting.
                if (received.status.covers(ordinal)) return received.status;
                break;
            case relay::Connection::Event::closed:
                throw relay::ClientError(
                    "the server closed the connection before saying what became of the "
                    "message");
            case relay::Connection::Event::timeout:
                return std::nullopt;
            // Packets and undecodable frames are ignored while waiting.
            case relay::Connection::Event::packet:
            case relay::Connection::Event::undecodable:
                break;
        }
    }
}

int send(const Options& options) {
    if (!options.values.contains("to")) throw relay::ClientError("send needs --to NAME|KEY");
    relay::Identity identity = loadIdentity(options);
    relay::Contacts contacts = relay::Contacts::load(options.contactsPath());
    SentText text{contacts.resolve(options.get("to")), {}, joined(options.positional)};
    // An empty text is refused before anything is loaded or connected.
    if (text.text.empty()) throw relay::ClientError("nothing to send: the text is empty");
    // The length is checked before a connection is opened.
    relay::checkPersonalText(text.text.size());
    relay::MessageCounters counters(options.countersPath(), contacts.keptKeys(identity.publicKey),
                                    warn);
    relay::History history(relay::besideIdentity(options.identityPath(), "history"), identity, warn,
                           contacts.keptKeys(identity.publicKey));
    // No receipt batcher is given, because send shows nothing and so owes no receipts.
    Receiver sender{identity, contacts, counters, &history};
    relay::Connection connection = login(options, identity);
    // Only a session that acknowledges hears what became of its messages. It never counts
    // what arrives for this account meanwhile: none of that is shown, so none is delivered.
    connection.acknowledge(0);
    std::uint64_t ordinal = sendText(connection, sender, text);
    std::optional<relay::DeliveryStatus> status = awaitStatus(connection, ordinal, kConfirmWait);
    connection.close();
    // No status within kConfirmWait ends the command with exit status 1.
    if (!status) {
        throw relay::ClientError("the server did not confirm the delivery within " +
                                 std::to_string(kConfirmWait.count()) +
                                 " s (an older server never does; the message may have "
                                 "arrived)");
    }
    // The mark is recorded before the exit status is decided, so failed outcomes also reach the
    // history.
    history.recordMark(text.to, text.stamp, markOf(status->outcome));
    std::string said = outcomeText(status->outcome, shownName(text.to, contacts, false));
    // An outcome that did not reach its recipient goes to standard error with exit 1; a reached
    // one is printed and exits 0.
    if (!relay::reached(status->outcome)) throw relay::ClientError(said);
    std::cout << said << "\n";
    return 0;
}

// Prints the safety number for me and the contact; marks the contact verified when the
// person says it matches what the contact's device shows.
int verifyContact(const Options& options, relay::Contacts& contacts, const std::string& name) {
    PublicKey key = contacts.resolve(name);
    // The key must map back to exactly this name, so verify needs a contact's name and does not
    // accept a bare key.
    if (!contacts.nameOf(key) || *contacts.nameOf(key) != name) {
        throw relay::ClientError("no contact named " + name);
    }
    relay::Identity identity = loadIdentity(options);
    std::string digits = relay::safetyNumber(identity.publicKey, key);
    // The digits are printed as two grouped lines: the first 30, then the rest.
    std::cout << "safety number with " << name << ":\n"
              << relay::groupedSafetyNumber(digits.substr(0, 30)) << "\n"
              << relay::groupedSafetyNumber(digits.substr(30)) << "\n"
              << std::flush;
    if (contacts.verified(key)) std::cout << name << " is verified already\n";
    // The prompt goes to standard error, which keeps standard output to the number and the result.
    std::cerr << "Does it match the number " << name << "'s device shows? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    // Only "y", "Y" or "yes" confirm; an empty answer or end of input leaves the contact
    // unverified.
    if (answer != "y" && answer != "Y" && answer != "yes") {
        std::cout << name << " is not marked verified\n";
        return 0;
    }
    contacts.markVerified(name);
    contacts.save(options.contactsPath());
    std::cout << name << " is verified\n";
    return 0;
}

int contacts(const Options& options) {
    const std::vector<std::string>& words = options.positional;
    std::string path = options.contactsPath();
    relay::Contacts contacts = relay::Contacts::load(path);
    // With no words, the command lists the contacts.
    std::string action = words.empty() ? "list" : words[0];
    // "list" followed by extra words falls through to the usage error.
    if (action == "list" && words.size() <= 1) {
        for (const auto& [name, key] : contacts.all()) {
            std::cout << name << " " << hex::plain(key)
                      << (contacts.verified(key) ? " verified" : "") << "\n";
        }
        return 0;
    }
    if (action == "verify" && words.size() == 2) return verifyContact(options, contacts, words[1]);
    if (action == "add" && words.size() == 3) {
        PublicKey key;
        if (!hex::decodeExact(words[2], key)) {
            throw relay::ClientError("a contact's key is an account key of 64 hexadecimal digits");
        }
        contacts.add(words[1], key);
    } else if (action == "remove" && words.size() == 2) {
        if (!contacts.remove(words[1])) throw relay::ClientError("no contact named " + words[1]);
    } else {
        throw relay::ClientError("usage: contacts add NAME KEY | list | remove NAME | verify NAME");
    }
    // Reached only after a successful add or remove; list and verify return earlier.
    contacts.save(path);
    return 0;
}

int broadcast(const Options& options) {
    relay::Identity identity = loadIdentity(options);
    std::string text = joined(options.positional);
    relay::Connection connection = login(options, identity);
    // Count 0, never more: what arrives for this account at its login is not ours to take.
    connection.acknowledge(0);
    connection.sendBroadcast(bytesOf(text));
    connection.close();
    return 0;
}

// Who I am, whom I know and what I have received: what showing messages needs.
struct Reader {
    // The declaration order matters: counters and history are built from identity and contacts,
    // which are declared earlier and so are initialised first.
    relay::Identity identity;
    relay::Contacts contacts;
    relay::MessageCounters counters;
    relay::History history;
    relay::ReceiptBatcher receipts;

    explicit Reader(const Options& options)
        : identity(loadIdentity(options)),
          contacts(relay::Contacts::load(options.contactsPath())),
          counters(options.countersPath(), contacts.keptKeys(identity.publicKey), warn),
          history(relay::besideIdentity(options.identityPath(), "history"), identity, warn,
                  contacts.keptKeys(identity.publicKey)) {}
    // The Receiver holds references into this Reader, so the Reader must outlive it.
    Receiver receiver() { return {identity, contacts, counters, &history, &receipts}; }
};

// A signal that would end listen lets it first tell the server what it has shown and close
// cleanly, then end as the signal would. The handler is reset on entry, so the same signal
// again ends it at once.
volatile sig_atomic_t gEndingSignal = 0;
// The write end of the wake pipe, which the handler writes to.
int gWakeWrite = -1;

// The handler records the signal and writes one byte so that poll wakes. It saves and restores
// errno around write, so the interrupted code sees its own errno.
extern "C" void noteEndingSignal(int signal) {
    gEndingSignal = signal;
    int saved = errno;
    [[maybe_unused]] ssize_t ignored = ::write(gWakeWrite, "", 1);
    errno = saved;
}

class EndingSignals {
  public:
    EndingSignals() {
        // O_NONBLOCK keeps the handler's write from blocking if the pipe is full; O_CLOEXEC keeps
        // the pipe out of any program this one runs.
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw relay::ClientError("cannot make a pipe for signals");
        }
        gWakeWrite = pipe_[1];
        struct sigaction action {};
        action.sa_handler = noteEndingSignal;
        // Without SA_RESTART, a write to a stuck standard output gives way to the signal.
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        // SIGINT, SIGTERM and SIGHUP share one action.
        for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    int fd() const { return pipe_[0]; }
    bool ending() const { return gEndingSignal != 0; }

    // The order is: flush what was printed, send the receipts owed, send the final count if one is
    // due, and close with a 2-second limit. Then the default action is restored and the signal
    // raised again, so the process ends as that signal would.
    [[noreturn]] void endCleanly(relay::Connection& connection, Receiver& receiver) {
        std::cout.flush();
        try {
            sendOwedReceipts(connection, receiver);
            if (connection.acknowledgeDue()) connection.acknowledge();
            connection.close(std::chrono::seconds(2));
        } catch (const relay::ClientError&) {
            // Ending anyway: what no count covers is simply not taken as delivered.
        }
        int signal = gEndingSignal;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(signal, &fallback, nullptr);
        ::raise(signal);
        // Reached only if raise returns: SIGINT, number 2, gives exit status 130.
        std::_Exit(128 + signal);
    }

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    int pipe_[2] = {-1, -1};
};

void warnRefused(const Packet& packet, const Shown& shown, const Receiver& receiver,
                 bool fullKeys) {
    std::cerr << "relay-client: " << refusedText(packet, shown, receiver.refused, fullKeys)
              << std::endl;
}

int listen(const Options& options) {
    using Event = relay::Connection::Event;
    Reader reader(options);
    Receiver receiver = reader.receiver();
    relay::Connection connection = login(options, reader.identity);
    // The first count is 0, sent before anything is read, as chat.h describes for runChat.
    connection.acknowledge(0);
    EndingSignals signals;
    bool json = options.has("json");
    if (!json) std::cerr << "listening as " << hex::plain(reader.identity.publicKey) << "\n";
    for (;;) {
        // The socket and the wake pipe are polled together, so a signal interrupts the wait.
        pollfd fds[2] = {{connection.socket().fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        ::poll(fds, 2, pollTimeout(connection, receiver));
        // The ending signal is checked after each poll and after each message, so one long burst
        // of messages cannot postpone the clean end.
        if (signals.ending()) signals.endCleanly(connection, receiver);
        if (fds[0].revents != 0) {
            // Whole frames wait in the connection's buffer without waking poll: take them all.
            for (;;) {
                auto received = connection.receive(std::chrono::milliseconds(0));
                if (received.event == Event::timeout) break;
                if (received.event == Event::closed) {
                    throw relay::ClientError("the server closed the connection");
                }
                // Only received messages are shown; statuses, undecodable frames and other packet
                // types are skipped.
                if (received.event != Event::packet ||
                    received.packet.type != typeOfMessage::RECIVED) {
                    continue;
                }
                std::optional<Shown> shown = interpret(received.packet, receiver);
                // Refusals go to standard error, so standard output holds only shown messages.
                if (shown && !shown->refused.empty()) {
                    warnRefused(received.packet, *shown, receiver, options.has("full-keys"));
                } else if (shown) {
                    auto now = std::chrono::system_clock::now();
                    std::cout << (json ? formatJson(received.packet, *shown, now)
                                       : formatLine(received.packet, *shown,
                                                    options.has("full-keys"), now))
                              << std::endl;
                }
                if (signals.ending()) signals.endCleanly(connection, receiver);
            }
        }
        // After each wake, the count is sent if due, followed by any receipts whose time has come.
        connection.acknowledgeIfDue();
        sendDueReceipts(connection, receiver, std::chrono::steady_clock::now());
    }
}

int chat(const Options& options) {
    Reader reader(options);
    Receiver receiver = reader.receiver();
    relay::Connection connection = login(options, reader.identity);
    // The two flags fill ChatOptions in declaration order: fullKeys, then readReceipts.
    return runChat(connection, receiver, {options.has("full-keys"), options.has("read-receipts")});
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options = parseOptions(argc, argv);
        // With no command and no --help, the usage goes to standard error with status 2. "help",
        // or --help alone, prints it to standard output with status 0.
        if (options.command.empty() || options.command == "help") {
            printUsage(options.command.empty() && !options.has("help") ? std::cerr : std::cout);
            return options.command.empty() && !options.has("help") ? 2 : 0;
        }
        auto help = kHelp.find(options.command);
        // Unknown commands are rejected before libsodium is initialised or any file is read.
        if (help == kHelp.end()) {
            std::cerr << "relay-client: unknown command '" << options.command << "'\n";
            printUsage(std::cerr);
            return 2;
        }
        if (options.has("help")) {
            // A command's own help is followed by the common options.
            std::cout << help->second << "\noptions:\n" << kCommonHelp;
            return 0;
        }
        // libsodium is initialised once, before any command that uses it.
        if (sodium_init() < 0) throw relay::ClientError("libsodium cannot be initialised");
        if (options.command == "keygen") return keygen(options);
        if (options.command == "register") return registerIdentity(options);
        if (options.command == "send") return send(options);
        if (options.command == "contacts") return contacts(options);
        if (options.command == "broadcast") return broadcast(options);
        if (options.command == "listen") return listen(options);
        if (options.command == "history") return historyCommand(options);
        if (options.command == "passphrase") return passphraseCommand(options);
        // Every other name has been matched above or rejected by kHelp, so only "chat" reaches
        // this line.
        return chat(options);
    } catch (const relay::ClientError& error) {
        std::cerr << "relay-client: " << error.what() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "relay-client: " << error.what() << "\n";
        return 1;
    }
}
