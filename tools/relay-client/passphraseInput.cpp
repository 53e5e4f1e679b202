/*
 * Obtains passphrases either from the first line of a file named by an environment variable or
 * from the terminal with echo off. They are kept in buffers reserved up front and zeroed with
 * sodium_memzero once used. passphrasePrompt returns a callable for Identity::load to invoke,
 * while newPassphrase reads once from a file or twice from the terminal and requires the two
 * entries to match. QuietTerminal ties the terminal mode and the signal handlers to its lifetime:
 * its constructor saves and changes both, and its destructor restores them and then re-raises any
 * signal caught in between.
 */
#include "passphraseInput.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "common/fdio.h"

namespace {

// The longest passphrase accepted, in bytes, from either the file or the terminal; the buffers
// reserve one byte more.
constexpr std::size_t kMaxPassphrase = 1024;
constexpr const char* kFileVariable = "RELAY_PASSPHRASE_FILE";

// Strings that hold a passphrase are made large enough up front that they never move it to a
// new buffer, leaving a copy behind.
std::string passphraseBuffer() {
    std::string text;
    text.reserve(kMaxPassphrase + 1);
    return text;
}

std::string tooLong() {
    return "a passphrase is at most " + std::to_string(kMaxPassphrase) + " bytes";
}

// The first line of the file the variable names.
std::string readPassphraseFile(const char* variable, const char* path) {
    Bytes bytes;
    std::string failure;
    ReadStatus status = readWholeFile(path, bytes, failure, 64 * 1024);
    // The destructor zeroes the bytes that were read on every exit, including the throws below.
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
    } wipeBytes{bytes};
    if (status == ReadStatus::missing) {
        throw relay::ClientError(std::string(variable) + " names " + path +
                                 ", which does not exist");
    }
    if (status == ReadStatus::failed)
        throw relay::ClientError(std::string(variable) + ": " + failure);
    // Only the first line counts: the scan stops at the first newline or at the end of the data,
    // and one trailing carriage return is dropped. For example, "pw\r\nmore" gives end 2, so "pw".
    // An empty first line gives an empty passphrase.
    std::size_t end = 0;
    while (end < bytes.size() && bytes[end] != '\n') ++end;
    if (end > 0 && bytes[end - 1] == '\r') --end;
    // The length is checked before copying, so the copy fits within the buffer's reserve.
    if (end > kMaxPassphrase) throw relay::ClientError(std::string(variable) + ": " + tooLong());
    std::string passphrase = passphraseBuffer();
    passphrase.assign(reinterpret_cast<const char*>(bytes.data()), end);
    return passphrase;
}

// Set by the handler to the signal's number; zero means no signal arrived while the terminal was
// quiet.
volatile sig_atomic_t gInterrupted = 0;

extern "C" void noteInterruption(int signal) {
    gInterrupted = signal;
}

// One line typed on the terminal with echo off. A signal that ends the process while it
// waits puts the echo back first, then ends it as it would have.
class QuietTerminal {
  public:
    QuietTerminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        // Without a terminal, or if its settings cannot be read, nothing is changed and ready()
        // stays false.
        if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) return;
        gInterrupted = 0;
        struct sigaction action {};
        action.sa_handler = noteInterruption;  // no SA_RESTART: read() gives way to it
        sigemptyset(&action.sa_mask);
        // The handlers go in before echo is turned off, so a signal arriving after the change is
        // caught and the echo can be put back.
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            ::sigaction(kSignals[i], &action, &previous_[i]);
        }
        handling_ = true;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the Enter still shows
        // TCSAFLUSH discards input typed before the prompt, so it is not taken as part of the
        // passphrase.
        quiet_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~QuietTerminal() {
        if (fd_ < 0) return;
        if (quiet_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        if (handling_) {
            for (std::size_t i = 0; i < std::size(kSignals); ++i) {
                ::sigaction(kSignals[i], &previous_[i], nullptr);
            }
            // The signal is re-raised only after the earlier handlers are back, so it ends the
            // process or reaches the earlier handler just as it would have without this class.
            if (gInterrupted != 0) ::raise(gInterrupted);
        }
        ::close(fd_);
    }
    QuietTerminal(const QuietTerminal&) = delete;
    QuietTerminal& operator=(const QuietTerminal&) = delete;

    bool ready() const { return quiet_; }

    std::string readLine(const std::string& prompt) {
        [[maybe_unused]] bool shown = writeAll(STDERR_FILENO, prompt);
        std::string line = passphraseBuffer();
        for (;;) {
            char c = 0;
            ssize_t n = ::read(fd_, &c, 1);
            // A read interrupted by some other signal is retried. One of the caught signals sets
            // gInterrupted and turns the interruption into an error, and the destructor then
            // re-raises that signal.
            if (n < 0 && errno == EINTR && gInterrupted == 0) continue;
            if (n < 0) {
                wipe(line);
                throw relay::ClientError("cannot read the passphrase from the terminal");
            }
            // End of input ends the line just as a newline does.
            if (n == 0 || c == '\n') return line;
            // The length is checked before appending, so the line stays within the reserved
            // buffer.
            if (line.size() == kMaxPassphrase) {
                wipe(line);
                throw relay::ClientError(tooLong());
            }
            line.push_back(c);
        }
    }

  private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
    int fd_;
    termios saved_{};
    bool quiet_ = false;
    bool handling_ = false;  // our handlers are in place: put the earlier ones back
    struct sigaction previous_[std::size(kSignals)]{};
};

}  // namespace

void wipe(std::string& passphrase) {
    // Zeroes the current contents before clear(), so the bytes do not linger in the buffer.
    sodium_memzero(passphrase.data(), passphrase.size());
    passphrase.clear();
}

relay::PassphrasePrompt passphrasePrompt(const std::string& identityPath) {
    return [identityPath]() -> std::string {
        // The variable is read on every call, so when it is set the file always takes precedence
        // over the terminal.
        if (const char* file = std::getenv(kFileVariable)) {
            return readPassphraseFile(kFileVariable, file);
        }
        QuietTerminal terminal;
        if (!terminal.ready()) {
            throw relay::ClientError(identityPath +
                                     " is sealed under a passphrase: run on a terminal, or set " +
                                     kFileVariable + " to a file that holds it");
        }
        return terminal.readLine("passphrase for " + identityPath + ": ");
    };
}

relay::Identity loadIdentity(const Options& options) {
    return relay::Identity::load(options.identityPath(), passphrasePrompt(options.identityPath()));
}

std::string newPassphrase(const std::string& identityPath, const char* fileVariable) {
    std::string passphrase = passphraseBuffer();
    if (const char* file = std::getenv(fileVariable)) {
        passphrase = readPassphraseFile(fileVariable, file);
    } else {
        QuietTerminal terminal;
        if (!terminal.ready()) {
            throw relay::ClientError(
                std::string("a new passphrase is needed: run on a terminal, or set ") +
                fileVariable + " to a file that holds it");
        }
        passphrase = terminal.readLine("new passphrase for " + identityPath + ": ");
        std::string again;
        // If the second read throws, the first entry is wiped before the error propagates; the
        // terminal is restored by the destructor as the exception leaves the block.
        try {
            again = terminal.readLine("the same again: ");
        } catch (...) {
            wipe(passphrase);
            throw;
        }
        bool same = again == passphrase;
        wipe(again);
        if (!same) {
            wipe(passphrase);
            throw relay::ClientError("the two passphrases differ; nothing was changed");
        }
    }
    // An empty passphrase is refused from either source, for example an empty first line in the
    // file or Enter alone at both prompts.
    if (passphrase.empty()) throw relay::ClientError("a passphrase cannot be empty");
    return passphrase;
}
