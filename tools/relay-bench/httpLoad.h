#pragma once
// HTTP requests on the server's web port beside a workload, to see what serving the page
// costs the relay: connections that each ask for one path again and again (keep-alive, on
// threads of their own), at a steady total rate.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class HttpLoad {
  public:
    // `rate`: requests per second in all; 0 for as fast as the server answers.
    HttpLoad(std::uint16_t port, const std::string& path, std::size_t connections, double rate);
    ~HttpLoad();
    HttpLoad(const HttpLoad&) = delete;
    HttpLoad& operator=(const HttpLoad&) = delete;

    // Ends the load; the counts then stay as they are.
    void stop();

    std::uint64_t requests() const { return requests_; }
    std::uint64_t bytes() const { return bytes_; }
    // Answers that were not 200, and connections that could not be made. (A connection the
    // server closes, after its requests or its lifetime, is made again and not counted.)
    std::uint64_t failures() const { return failures_; }
    double seconds() const { return seconds_; }

  private:
    void run(double interval);

    std::uint16_t port_;
    std::string request_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> requests_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> failures_{0};
    double seconds_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::vector<std::thread> threads_;
};

}  // namespace bench
