#pragma once
// The one way a callback asks whether what it reports to is still there. The owner keeps a
// Lifeline; every callback that may outlive it carries a Watch, taken before it leaves, and
// checks it first. A Watch is a weak reference: copying a callback copies the Watch and
// changes nothing, unlike counting owners.

#include <memory>

class Lifeline {
  public:
    class Watch {
      public:
        Watch() = default;
        bool alive() const { return !token_.expired(); }

      private:
        friend class Lifeline;
        explicit Watch(const std::shared_ptr<const char>& token) : token_(token) {}
        std::weak_ptr<const char> token_;
    };

    Lifeline() : token_(std::make_shared<const char>()) {}
    Lifeline(const Lifeline&) = delete;
    Lifeline& operator=(const Lifeline&) = delete;

    Watch watch() const { return Watch(token_); }
    // Every Watch taken so far reports gone from now on.
    void cut() { token_.reset(); }

  private:
    std::shared_ptr<const char> token_;
};
