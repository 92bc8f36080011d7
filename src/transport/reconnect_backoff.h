#pragma once

// Waits between reconnection attempts: exponential from the minimum up to the maximum, with
// jitter in the upper half of each step so that many agents cut off together by a relay
// restart do not return in lock-step. Every wait lies within [minimum, maximum].

#include <chrono>
#include <cstdint>
#include <random>

namespace net {

class ReconnectBackoff {
  public:
    ReconnectBackoff(std::chrono::milliseconds minimum, std::chrono::milliseconds maximum,
                     uint64_t seed = std::random_device{}());

    // The wait before the next attempt; each call counts one more failed attempt.
    std::chrono::milliseconds next();
    // After a successful connection the next wait is the minimum again.
    void reset() { attempts_ = 0; }
    void set_bounds(std::chrono::milliseconds minimum, std::chrono::milliseconds maximum);

  private:
    std::chrono::milliseconds minimum_;
    std::chrono::milliseconds maximum_;
    unsigned attempts_ = 0;
    std::mt19937_64 random_;
};

}  // namespace net
