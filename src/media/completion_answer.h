#pragma once

// A result slot shared with a platform completion handler that may run after its wait has
// ended; the handler keeps it alive until it has run.

#include <chrono>
#include <mutex>
#include <optional>

#include "os/dispatch/dispatch.h"

template <typename T>
class CompletionAnswer {
  public:
    void give(T value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ = std::move(value);
        }
        arrived_.signal();
    }
    void wait_for(std::chrono::nanoseconds timeout) { arrived_.wait_for(timeout); }
    // What arrived so far, if anything.
    std::optional<T> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(value_);
    }

  private:
    std::mutex mutex_;
    std::optional<T> value_;
    os::dispatch::Semaphore arrived_{0};
};
