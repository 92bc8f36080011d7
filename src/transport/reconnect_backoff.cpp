/*
 * Computes reconnection waits. `next` doubles the minimum once per earlier failed attempt and caps
 * the step at the maximum. It then draws uniformly from half the step, but not below the minimum,
 * up to the step.
 */
#include "transport/reconnect_backoff.h"

#include <algorithm>

namespace net {

ReconnectBackoff::ReconnectBackoff(std::chrono::milliseconds minimum,
                                   std::chrono::milliseconds maximum, uint64_t seed)
    : random_(seed) {
    set_bounds(minimum, maximum);
}

void ReconnectBackoff::set_bounds(std::chrono::milliseconds minimum,
                                  std::chrono::milliseconds maximum) {
    minimum_ = std::max(minimum, std::chrono::milliseconds(0));
    maximum_ = std::max(maximum, minimum_);
    attempts_ = 0;
}

std::chrono::milliseconds ReconnectBackoff::next() {
    // Doubling stops once the step has reached the maximum, so the shift never overflows.
    int64_t step = minimum_.count();
    for (unsigned i = 0; i < attempts_ && step < maximum_.count(); ++i) {
        step = std::max<int64_t>(step * 2, 1);
    }
    step = std::min(step, static_cast<int64_t>(maximum_.count()));
    ++attempts_;
    // With minimum 100 ms, maximum 1000 ms and three earlier attempts, the step is 800, so the
    // wait is drawn from [400, 800].
    const int64_t low = std::max(step / 2, static_cast<int64_t>(minimum_.count()));
    std::uniform_int_distribution<int64_t> pick(low, step);
    return std::chrono::milliseconds(pick(random_));
}

}  // namespace net
