#pragma once
// A session's outgoing queue: first in, first out. An empty queue holds no memory (most
// sessions are idle most of the time, and a burst's buffer must not outlive it).
//
// Elements are `Message`-like: their `body` is let go as soon as they are taken off.

#include <cstddef>
#include <iterator>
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

    // Puts `items`, in their order, after the first `at` waiting elements (at most size()).
    void insert(std::size_t at, std::vector<T> items) {
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(head_ + at),
                      std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    }

    void pop_front() {
        std::exchange(items_[head_].body, {});
        ++head_;
        if (head_ == items_.size()) {
            std::vector<T>().swap(items_);
            head_ = 0;
        } else if (head_ >= kCompactAfter && 2 * head_ >= items_.size()) {
            // Taken-off slots never outnumber the waiting ones for long: amortised O(1).
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }

    const_iterator begin() const { return items_.cbegin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return items_.cend(); }

  private:
    // Taken-off slots are compacted away only past a few, so short queues never move.
    static constexpr std::size_t kCompactAfter = 8;

    std::vector<T> items_;
    std::size_t head_ = 0;
};
