#pragma once

// The active displays of the computer, for people and for the log.

#include <cstdint>
#include <string>
#include <vector>

struct MonitorInfo {
    uint32_t index = 0;  // position in the active display list, from 0
    std::string name;    // "Display " and index + 1
    uint32_t width = 0;  // pixels
    uint32_t height = 0;
    int32_t x = 0;  // origin on the desktop
    int32_t y = 0;
    bool primary = false;  // the main display
};

class MonitorEnumerator {
  public:
    // The displays in the platform's order, at most 16; empty when the platform cannot say.
    static std::vector<MonitorInfo> enumerate();
};
