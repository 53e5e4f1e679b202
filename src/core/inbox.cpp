#include "core/inbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/diag.h"
#include "common/loopThread.h"

namespace asio = boost::asio;

Inbox& Inbox::instance() {
    static Inbox inbox;
    return inbox;
}

Inbox::~Inbox() {
    if (wake_ >= 0) ::close(wake_);
}

void Inbox::post(std::function<void()> task) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = tasks_.empty();
        tasks_.push_back(std::move(task));
    }
    int wake = wake_.load();
    if (wasEmpty && wake >= 0) {
        std::uint64_t one = 1;
        // Only fails when the counter is saturated, and then the loop is awake anyway.
        [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
}

namespace {

// Never throws: a report that fails must not end the hand-off either.
void reportFailure(std::exception_ptr failure) noexcept {
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            diag::err(std::string("a task handed to the loop failed: ") + error.what() + "\n");
        } catch (...) {
            diag::err("a task handed to the loop failed\n");
        }
    } catch (...) {
        // Nowhere left to say it.
    }
}

}  // namespace

void Inbox::runPending() {
    RELAY_ON_LOOP();
    {
        std::lock_guard lock(mutex_);
        running_.swap(tasks_);
    }
    // One task that fails must not stop the hand-off: every later report (a save, a bus
    // message) would wait for ever.
    for (auto& task : running_) {
        try {
            task();
        } catch (...) {
            reportFailure(std::current_exception());
        }
    }
    running_.clear();
}

void Inbox::attach(asio::io_context& loop) {
    if (wake_ >= 0) return;
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create the loop's inbox");
    // The descriptor object owns a duplicate, so the writer side (wake_) outlives the loop.
    int watched = ::dup(fd);
    if (watched < 0) {
        ::close(fd);
        throw std::runtime_error("cannot create the loop's inbox");
    }
    wake_ = fd;
    asio::co_spawn(
        loop,
        [this, watched]() -> asio::awaitable<void> {
            asio::posix::stream_descriptor wake(co_await asio::this_coro::executor, watched);
            for (;;) {
                auto [ec] = co_await wake.async_wait(asio::posix::stream_descriptor::wait_read,
                                                     asio::as_tuple(asio::deferred));
                if (ec) co_return;
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(watched, &count, sizeof count);
                runPending();
            }
        },
        asio::detached);
    runPending();  // anything posted before the loop was there
}
