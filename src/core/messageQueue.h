#pragma once
// A session's outgoing queue: first in, first out, over a double-ended queue that exists
// only while messages wait. Most sessions are idle most of the time, and an empty deque
// still holds a block of its own.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

template <typename T>
class MessageQueue {
public:
    using const_iterator = typename std::deque<T>::const_iterator;

    bool empty() const { return !items_ || items_->empty(); }
    std::size_t size() const { return items_ ? items_->size() : 0; }
    T& front() { return items_->front(); }
    const T& front() const { return items_->front(); }

    template <typename... Args>
    void emplace_back(Args&&... args) {
        if (!items_) items_ = std::make_unique<std::deque<T>>();
        items_->emplace_back(std::forward<Args>(args)...);
    }
    void pop_front() {
        items_->pop_front();
        if (items_->empty()) items_.reset();
    }

    const_iterator begin() const { return items_ ? items_->cbegin() : const_iterator{}; }
    const_iterator end() const { return items_ ? items_->cend() : const_iterator{}; }

private:
    std::unique_ptr<std::deque<T>> items_;
};
