#include "chat.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "clientlib/personal.h"
#include "common/hex.h"
#include "display.h"

namespace {

constexpr const char* kPrompt = "> ";

// Puts the terminal in non-canonical mode for the life of the object, so that
// incoming lines can be printed above the one being typed.
class RawTerminal {
  public:
    RawTerminal() : active_(::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
        if (!active_) return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    ~RawTerminal() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    bool active() const { return active_; }

  private:
    termios saved_{};
    bool active_;
};

struct Chat {
    relay::Connection& connection;
    const relay::Identity& me;
    bool fullKeys;
    RawTerminal terminal;
    std::string typing;

    void redraw() {
        if (terminal.active()) std::cout << "\r\033[K" << kPrompt << typing << std::flush;
    }
    void show(const std::string& line) {
        if (terminal.active()) std::cout << "\r\033[K";
        std::cout << line << "\n";
        redraw();
    }
    void submit(const std::string& line) {
        if (line.empty()) return;
        try {
            if (line.rfind("/msg ", 0) == 0) {
                std::string rest = line.substr(5);
                auto space = rest.find(' ');
                PublicKey to;
                if (space == std::string::npos || !hex::decodeExact(rest.substr(0, space), to)) {
                    show("usage: /msg KEY text  (KEY: 64 hexadecimal digits)");
                    return;
                }
                std::string text = rest.substr(space + 1);
                Bytes body = relay::sealPersonal(
                    {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, me, to);
                connection.sendPersonal(to, body);
            } else {
                connection.sendBroadcast(
                    {reinterpret_cast<const unsigned char*>(line.data()), line.size()});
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
                std::string line = std::move(typing);
                typing.clear();
                submit(line);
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

int runChat(relay::Connection& connection, const relay::Identity& me, bool fullKeys) {
    Chat chat{connection, me, fullKeys, {}, {}};
    chat.show("connected as " + hex::plain(me.publicKey) +
              "; /msg KEY text for a personal message");
    bool inputOpen = true;
    for (;;) {
        pollfd fds[2] = {{connection.socket().fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        ::poll(fds, inputOpen ? 2 : 1, -1);
        if (fds[0].revents != 0) {
            for (;;) {
                auto received = connection.receive(std::chrono::milliseconds(0));
                if (received.event == relay::Connection::Event::timeout) break;
                if (received.event == relay::Connection::Event::closed) {
                    chat.show("the server closed the connection");
                    return 1;
                }
                if (received.event == relay::Connection::Event::packet) {
                    Shown shown = interpret(received.packet, me);
                    chat.show(formatLine(received.packet, shown, fullKeys));
                }
            }
        }
        if (inputOpen && fds[1].revents != 0 && !chat.readInput()) {
            if (chat.terminal.active()) std::cout << "\n";
            return 0;
        }
    }
}
