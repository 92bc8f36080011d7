#pragma once

// A rational time value: `value` / `timescale` seconds.

#include <chrono>
#include <cstdint>

namespace os::media {

struct Time {
    int64_t value = 0;
    int32_t timescale = 0;  // 0: not a valid time

    bool valid() const { return timescale > 0; }
    std::chrono::nanoseconds to_duration() const {
        if (!valid()) {
            return std::chrono::nanoseconds(0);
        }
        return std::chrono::nanoseconds(value * 1'000'000'000 / timescale);
    }
};

inline Time make_time(int64_t value, int32_t timescale) {
    return Time{value, timescale};
}

}  // namespace os::media
