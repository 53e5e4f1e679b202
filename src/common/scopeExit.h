#pragma once
// Runs a clean-up on every way out of a scope, exceptions included, unless released.

#include <utility>

template <typename F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (!active_) return;
        try {
            f_();
        } catch (...) {
            // A destructor may be running because of an exception already: nothing may leave it.
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    void release() { active_ = false; }

  private:
    F f_;
    bool active_ = true;
};
