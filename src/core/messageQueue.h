#pragma once
// A session's outgoing queue: first in, first out. A session that was never sent anything
// holds no memory for it (most sessions are idle most of the time); once a queue drains it
// keeps room for a few messages, so a busy session does not allocate per wake-up, and a
// burst's larger buffer is given back.
//
// Elements are `Message`-like: their `data` body is released as soon as they are taken off.

#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class MessageQueue {
  public:
    using const_iterator = typename std::vector<T>::const_iterator;

    bool empty() const { return head_ == items_.size(); }
    std::size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }

    template <typename... Args>
    void emplace_back(Args&&... args) {
        items_.emplace_back(std::forward<Args>(args)...);
    }

    void pop_front() {
        std::exchange(items_[head_].data, {});
        ++head_;
        if (head_ == items_.size()) {
            items_.clear();
            head_ = 0;
            if (items_.capacity() > kKeptCapacity) std::vector<T>().swap(items_);
        } else if (head_ >= kKeptCapacity && 2 * head_ >= items_.size()) {
            // Taken-off slots never outnumber the waiting ones for long: amortised O(1).
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    const_iterator begin() const { return items_.cbegin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return items_.cend(); }

  private:
    // Room kept once the queue drains: enough for a burst between two wake-ups.
    static constexpr std::size_t kKeptCapacity = 8;

    std::vector<T> items_;
    std::size_t head_ = 0;
};
