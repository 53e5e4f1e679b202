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
#include "clientlib/personal.h"
#include "common/hex.h"
#include "display.h"
#include "options.h"

namespace {

const char* kCommonHelp =
    "  --identity PATH       identity file (default identity.toml)\n"
    "  --server HOST:PORT    server address (default 127.0.0.1:8081)\n"
    "  --server-key HEX      the server's key, from its \"server pubkey\" line\n"
    "  --server-config PATH  or derive it from the server's configuration.toml\n"
    "  --contacts PATH       contacts file (default: beside the identity, alice.toml has\n"
    "                        alice.contacts.toml)\n";

const std::map<std::string, std::string> kHelp{
    {"keygen",
     "usage: relay-client keygen [--identity PATH] [--force]\n"
     "Creates an Ed25519 identity, readable by its owner only. --force replaces one.\n"},
    {"register",
     "usage: relay-client register [options]\n"
     "Finds the proof of work on every core, then registers the identity.\n"},
    {"send",
     "usage: relay-client send --to NAME|KEY TEXT [options]\n"
     "Sends TEXT to every live session of a contact or account, end-to-end encrypted,\n"
     "and waits up to 10 s for the server to say what became of it: exits 0 when it\n"
     "reached a live session or waits in the recipient's mailbox, otherwise says why not.\n"},
    {"contacts",
     "usage: relay-client contacts add NAME KEY | list | remove NAME [options]\n"
     "Names for account keys, usable wherever a key is: send --to NAME, /msg NAME.\n"
     "A name is 1 to 32 letters, digits, '_' or '-'.\n"},
    {"broadcast",
     "usage: relay-client broadcast TEXT [options]\n"
     "Sends TEXT, in the clear, to every other session on the server.\n"},
    {"listen",
     "usage: relay-client listen [--json] [--full-keys] [options]\n"
     "Prints each message received: time, sender, text (or one JSON object).\n"
     "A personal message that waited says when it was sent; one delivered twice is\n"
     "shown once.\n"},
    {"chat",
     "usage: relay-client chat [--full-keys] [options]\n"
     "Typed lines are broadcast; /msg NAME|KEY text sends a personal message;\n"
     "/contacts, /help, /quit. Other /commands send nothing; // sends a leading /.\n"},
};

void printUsage(std::ostream& out) {
    out << "usage: relay-client COMMAND [options]\n\ncommands:\n"
           "  keygen     create an identity file\n"
           "  register   register the identity with the server (proof of work)\n"
           "  send       send a personal message: send --to NAME|KEY TEXT\n"
           "  contacts   names for keys: contacts add NAME KEY | list | remove NAME\n"
           "  broadcast  send a message to everyone: broadcast TEXT\n"
           "  listen     print received messages\n"
           "  chat       interactive chat\n\n"
           "options:\n"
        << kCommonHelp << "Run relay-client COMMAND --help for more.\n";
}

std::span<const unsigned char> bytesOf(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

void warn(const std::string& text) {
    std::cerr << "relay-client: warning: " << text << std::endl;
}

std::set<PublicKey> keysOf(const relay::Contacts& contacts) {
    std::set<PublicKey> keys;
    for (const auto& [name, key] : contacts.all()) keys.insert(key);
    return keys;
}

relay::Connection login(const Options& options, const relay::Identity& identity) {
    return relay::Connection::open(options.server(), identity, options.serverKey(), actions::LOGIN);
}

int keygen(const Options& options) {
    relay::Identity identity = relay::Identity::generate();
    identity.save(options.identityPath(), options.has("force"));
    std::cout << hex::plain(identity.publicKey) << "\n";
    return 0;
}

int registerIdentity(const Options& options) {
    relay::Identity identity = relay::Identity::load(options.identityPath());
    PublicKey serverKey = options.serverKey();
    bool terminal = ::isatty(STDERR_FILENO);
    auto started = std::chrono::steady_clock::now();
    relay::ProofProgress progress = [&](std::uint64_t hashes) {
        if (!terminal) return;
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::fprintf(stderr, "\rproof of work: %.1fM hashes, %.2f MH/s, %.1f s   ", hashes / 1e6,
                     seconds > 0 ? hashes / seconds / 1e6 : 0.0, seconds);
    };
    relay::PreparedRequest request =
        relay::prepareRequest(identity, serverKey, actions::REGISTER, progress);
    if (terminal) std::fprintf(stderr, "\n");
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
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto received = connection.receive(std::max(left, std::chrono::milliseconds(0)));
        switch (received.event) {
            case relay::Connection::Event::status:
                if (received.status.covers(ordinal)) return received.status;
                break;
            case relay::Connection::Event::closed:
                throw relay::ClientError(
                    "the server closed the connection before saying what became of the "
                    "message");
            case relay::Connection::Event::timeout:
                return std::nullopt;
            case relay::Connection::Event::packet:
            case relay::Connection::Event::undecodable:
                break;
        }
    }
}

int send(const Options& options) {
    if (!options.values.contains("to")) throw relay::ClientError("send needs --to NAME|KEY");
    relay::Identity identity = relay::Identity::load(options.identityPath());
    relay::Contacts contacts = relay::Contacts::load(options.contactsPath());
    PublicKey to = contacts.resolve(options.get("to"));
    relay::MessageCounters counters(options.countersPath(), keysOf(contacts), warn);
    std::string text = joined(options.positional);
    Bytes body = relay::sealPersonal(bytesOf(text), identity, to, counters.next());
    relay::Connection connection = login(options, identity);
    // Only a session that acknowledges hears what became of its messages. It never counts
    // what arrives for this account meanwhile: none of that is shown, so none is delivered.
    connection.acknowledge(0);
    std::uint64_t ordinal = connection.sendPersonal(to, body);
    std::optional<relay::DeliveryStatus> status = awaitStatus(connection, ordinal, kConfirmWait);
    connection.close();
    if (!status) {
        throw relay::ClientError("the server did not confirm the delivery within " +
                                 std::to_string(kConfirmWait.count()) +
                                 " s (an older server never does; the message may have "
                                 "arrived)");
    }
    std::string said = outcomeText(status->outcome, shownName(to, contacts, false));
    if (!relay::reached(status->outcome)) throw relay::ClientError(said);
    std::cout << said << "\n";
    return 0;
}

int contacts(const Options& options) {
    const std::vector<std::string>& words = options.positional;
    std::string path = options.contactsPath();
    relay::Contacts contacts = relay::Contacts::load(path);
    std::string action = words.empty() ? "list" : words[0];
    if (action == "list" && words.size() <= 1) {
        for (const auto& [name, key] : contacts.all())
            std::cout << name << " " << hex::plain(key) << "\n";
        return 0;
    }
    if (action == "add" && words.size() == 3) {
        PublicKey key;
        if (!hex::decodeExact(words[2], key)) {
            throw relay::ClientError("a contact's key is an account key of 64 hexadecimal digits");
        }
        contacts.add(words[1], key);
    } else if (action == "remove" && words.size() == 2) {
        if (!contacts.remove(words[1])) throw relay::ClientError("no contact named " + words[1]);
    } else {
        throw relay::ClientError("usage: contacts add NAME KEY | list | remove NAME");
    }
    contacts.save(path);
    return 0;
}

int broadcast(const Options& options) {
    relay::Identity identity = relay::Identity::load(options.identityPath());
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
    relay::Identity identity;
    relay::Contacts contacts;
    relay::MessageCounters counters;

    explicit Reader(const Options& options)
        : identity(relay::Identity::load(options.identityPath())),
          contacts(relay::Contacts::load(options.contactsPath())),
          counters(options.countersPath(), keysOf(contacts), warn) {}
    Receiver receiver() { return {identity, contacts, counters}; }
};

// A signal that would end listen lets it first tell the server what it has shown and close
// cleanly, then end as the signal would. The handler is reset on entry, so the same signal
// again ends it at once.
volatile sig_atomic_t gEndingSignal = 0;
int gWakeWrite = -1;

extern "C" void noteEndingSignal(int signal) {
    gEndingSignal = signal;
    int saved = errno;
    [[maybe_unused]] ssize_t ignored = ::write(gWakeWrite, "", 1);
    errno = saved;
}

class EndingSignals {
  public:
    EndingSignals() {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw relay::ClientError("cannot make a pipe for signals");
        }
        gWakeWrite = pipe_[1];
        struct sigaction action {};
        action.sa_handler = noteEndingSignal;
        // Without SA_RESTART, a write to a stuck standard output gives way to the signal.
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
    }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    int fd() const { return pipe_[0]; }
    bool ending() const { return gEndingSignal != 0; }

    [[noreturn]] void endCleanly(relay::Connection& connection) {
        std::cout.flush();
        try {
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
        std::_Exit(128 + signal);
    }

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    int pipe_[2] = {-1, -1};
};

int listen(const Options& options) {
    using Event = relay::Connection::Event;
    Reader reader(options);
    Receiver receiver = reader.receiver();
    relay::Connection connection = login(options, reader.identity);
    connection.acknowledge(0);
    EndingSignals signals;
    bool json = options.has("json");
    if (!json) std::cerr << "listening as " << hex::plain(reader.identity.publicKey) << "\n";
    for (;;) {
        pollfd fds[2] = {{connection.socket().fd(), POLLIN, 0}, {signals.fd(), POLLIN, 0}};
        ::poll(fds, 2, pollTimeout(connection));
        if (signals.ending()) signals.endCleanly(connection);
        if (fds[0].revents != 0) {
            // Whole frames wait in the connection's buffer without waking poll: take them all.
            for (;;) {
                auto received = connection.receive(std::chrono::milliseconds(0));
                if (received.event == Event::timeout) break;
                if (received.event == Event::closed) {
                    throw relay::ClientError("the server closed the connection");
                }
                if (received.event != Event::packet ||
                    received.packet.type != typeOfMessage::RECIVED) {
                    continue;
                }
                std::optional<Shown> shown = interpret(received.packet, receiver);
                if (shown) {
                    auto now = std::chrono::system_clock::now();
                    std::cout << (json ? formatJson(received.packet, *shown, now)
                                       : formatLine(received.packet, *shown,
                                                    options.has("full-keys"), now))
                              << std::endl;
                }
                if (signals.ending()) signals.endCleanly(connection);
            }
        }
        connection.acknowledgeIfDue();
    }
}

int chat(const Options& options) {
    Reader reader(options);
    Receiver receiver = reader.receiver();
    relay::Connection connection = login(options, reader.identity);
    return runChat(connection, receiver, options.has("full-keys"));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options = parseOptions(argc, argv);
        if (options.command.empty() || options.command == "help") {
            printUsage(options.command.empty() && !options.has("help") ? std::cerr : std::cout);
            return options.command.empty() && !options.has("help") ? 2 : 0;
        }
        auto help = kHelp.find(options.command);
        if (help == kHelp.end()) {
            std::cerr << "relay-client: unknown command '" << options.command << "'\n";
            printUsage(std::cerr);
            return 2;
        }
        if (options.has("help")) {
            std::cout << help->second << "\noptions:\n" << kCommonHelp;
            return 0;
        }
        if (sodium_init() < 0) throw relay::ClientError("libsodium cannot be initialised");
        if (options.command == "keygen") return keygen(options);
        if (options.command == "register") return registerIdentity(options);
        if (options.command == "send") return send(options);
        if (options.command == "contacts") return contacts(options);
        if (options.command == "broadcast") return broadcast(options);
        if (options.command == "listen") return listen(options);
        return chat(options);
    } catch (const relay::ClientError& error) {
        std::cerr << "relay-client: " << error.what() << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "relay-client: " << error.what() << "\n";
        return 1;
    }
}
