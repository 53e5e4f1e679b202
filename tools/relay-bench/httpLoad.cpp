/*
 * Generates HTTP load against the loopback web port from one blocking thread per connection. Each
 * thread repeats a single keep-alive GET, reads the whole answer, and counts requests, body bytes
 * and failures in shared atomics. When a rate is given, each thread is paced on its own share of
 * that rate. stop() then joins the threads and fixes the elapsed time.
 */
#include "httpLoad.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // With a 5-second receive timeout, a silent server makes recv fail, which drops the connection
    // instead of hanging the thread.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// One whole answer: its status and body length, or false when the connection broke. Bytes of
// the next answer never come first: one request is in flight at a time.
bool readAnswer(int fd, std::string& buffer, int& status, std::size_t& bodyBytes) {
    buffer.clear();
    char chunk[65536];
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // The status code begins at offset 9, just after "HTTP/1.1 ".
    status = std::atoi(buffer.c_str() + 9);  // "HTTP/1.1 200"
    const std::size_t at = buffer.find("\r\nContent-Length: ");
    // 18 is the length of "\r\nContent-Length: ". The match is exact and case-sensitive, and it
    // only counts inside the head. Without it the body length is taken as 0.
    bodyBytes = at < headEnd ? std::strtoull(buffer.c_str() + at + 18, nullptr, 10) : 0;
    // Body bytes that arrived with the head are counted first; the rest are read and discarded, so
    // only their count is kept.
    std::size_t have = buffer.size() - headEnd - 4;
    while (have < bodyBytes) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

HttpLoad::HttpLoad(std::uint16_t port, const std::string& path, std::size_t connections,
                   double rate)
    : port_(port), request_("GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n") {
    // Each thread gets an equal share of the rate: 4 connections at 100 requests per second give
    // each thread one request every 0.04 s.
    const double interval = rate > 0 ? static_cast<double>(connections) / rate : 0;
    started_ = Clock::now();
    for (std::size_t i = 0; i < connections; ++i)
        threads_.emplace_back([this, interval] { run(interval); });
}

HttpLoad::~HttpLoad() {
    stop();
}

void HttpLoad::stop() {
    // The exchange makes a second call, such as the destructor after an explicit stop, return
    // without joining again.
    if (stopping_.exchange(true)) return;
    for (std::thread& thread : threads_) thread.join();
    // The elapsed time runs until every thread has joined.
    seconds_ = std::chrono::duration<double>(Clock::now() - started_).count();
}

void HttpLoad::run(double interval) {
    std::string buffer;
    int fd = -1;
    auto next = Clock::now();
    while (!stopping_) {
        if (interval > 0) {
            // next advances from its previous value, not from now, so a late request does not
            // shift the schedule; the following sleeps are shorter until the thread has caught up.
            next += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(interval));
            std::this_thread::sleep_until(next);
        }
        // A failed connect counts as a failure and retries after 10 ms. A thread blocked in recv
        // sees stopping_ only once recv returns, at most after the 5-second timeout.
        if (fd < 0 && (fd = connectTo(port_)) < 0) {
            ++failures_;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        int status = 0;
        std::size_t body = 0;
        if (!sendAll(fd, request_) || !readAnswer(fd, buffer, status, body)) {
            // The server closes a connection after its requests or its lifetime: a new one.
            ::close(fd);
            fd = -1;
            continue;
        }
        // An answer other than 200 counts both as a failure and as a request.
        if (status != 200) ++failures_;
        ++requests_;
        bytes_ += body;
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace bench
