#pragma once

// One display mode: the picture size a display scans out and its refresh rate.

#include <cstddef>

namespace os::cg {

class DisplayMode {
  public:
    DisplayMode(size_t pixel_width, size_t pixel_height, double refresh_rate)
        : pixel_width_(pixel_width), pixel_height_(pixel_height), refresh_rate_(refresh_rate) {}

    size_t pixel_width() const { return pixel_width_; }
    size_t pixel_height() const { return pixel_height_; }
    // Size in desktop points: one point is one pixel on X.
    size_t width() const { return pixel_width_; }
    size_t height() const { return pixel_height_; }
    // Hz; 0 when unknown.
    double refresh_rate() const { return refresh_rate_; }

  private:
    size_t pixel_width_;
    size_t pixel_height_;
    double refresh_rate_;
};

}  // namespace os::cg
