/*
 * Reads the server's text metrics over a new loopback connection per scrape and picks single
 * samples out of it. page() returns the whole HTTP answer, headers and body together, and sample()
 * searches that raw text. value() and sum() join the two; sum() takes every sample from one page.
 * freeLoopbackPort() finds a port for a server to be started on.
 */
#include "metricsReader.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace bench {

// Binding to port 0 lets the kernel choose an unused port, which getsockname reads back; the
// socket is closed before returning.
std::uint16_t freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("cannot open a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot find a free port");
    return ntohs(address.sin_port);
}

std::string MetricsReader::page() const {
    // A plain socket to a numeric address: the reader is timed, and a name lookup per read
    // would be most of its cost.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("cannot open a socket");
    // Closes the socket on every way out, each throw below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot reach the metrics at 127.0.0.1:" + std::to_string(port_));
    static const std::string kRequest = "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kRequest.size()))
        throw std::runtime_error("cannot ask for the metrics");
    std::string answer;
    char chunk[16 * 1024];
    // Reads until the peer closes (recv returns 0); each wait is capped at 5 seconds, so a
    // connection left open ends in a throw.
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 5000) <= 0) throw std::runtime_error("the metrics page did not come");
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("the metrics page was cut off");
        if (n == 0) break;
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    return answer;
}

std::optional<double> MetricsReader::sample(const std::string& page, const std::string& series) {
    // The newline and the space make the match whole: "relay_sent" does not match
    // "relay_sent_total 3".
    std::size_t at = page.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    // Skips the newline, the name and the space: in "\nrelay_sent 42\n" the number read is 42.
    // std::stod throws when no number starts there.
    return std::stod(page.substr(at + series.size() + 2, 32));
}

double MetricsReader::value(const std::string& series) const {
    return sample(page(), series).value_or(0);
}

double MetricsReader::sum(std::initializer_list<const char*> series) const {
    std::string text = page();
    double total = 0;
    for (const char* name : series) total += sample(text, name).value_or(0);
    return total;
}

}  // namespace bench
