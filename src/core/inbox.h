#pragma once
// The one way helper threads hand work to the event loop. The loop's state belongs to the
// loop's thread alone (Asio is told so and takes no locks), so a helper never touches it or
// the io_context: it queues a task here and wakes the loop through an eventfd.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

class Inbox {
  public:
    static Inbox& instance();

    Inbox() = default;
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Any thread. The task runs later on the loop's thread.
    void post(std::function<void()> task);
    // The loop's thread: runs every task waiting now. Tests without a loop call it directly.
    void runPending();
    // Starts serving on the loop: waiting tasks run whenever a helper posts.
    void attach(boost::asio::io_context& loop);

  private:
    std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    std::vector<std::function<void()>> running_;
    std::atomic<int> wake_{-1};  // eventfd, once attached
};
