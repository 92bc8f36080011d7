#pragma once

// A rectangle of pixels on a screen.

#include <cstdint>

namespace os::x11 {

struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool intersects(const Area& other) const {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height &&
               other.y < y + height;
    }
};

}  // namespace os::x11
