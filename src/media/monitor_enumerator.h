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

// A display's native size in pixels: its current mode's, else the display's own figures.
void display_pixel_size(uint32_t display_id, uint32_t& width, uint32_t& height);

class MonitorEnumerator {
  public:
    // The displays in the platform's order, at most 16; empty when the platform cannot say.
    static std::vector<MonitorInfo> enumerate();
};
