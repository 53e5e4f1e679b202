#pragma once
// Runs a clean-up on every way out of a scope, exceptions included.

#include <utility>

template <typename F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() {
        try {
            f_();
        } catch (...) {
            // A destructor may be running because of an exception already: nothing may leave it.
        }
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

  private:
    F f_;
};
