#pragma once

// A display that can be captured, as the shareable-content query lists it.

#include <cstdint>
#include <string>
#include <utility>

#include "os/cg/geometry.h"
#include "os/x11/monitors.h"

namespace os::sck {

class Display {
  public:
    Display(x11::Monitor monitor, std::string x_display)
        : monitor_(std::move(monitor)), x_display_(std::move(x_display)) {}

    uint32_t display_id() const { return monitor_.id; }
    // Size in desktop points (pixels on X).
    uint32_t width() const { return monitor_.width; }
    uint32_t height() const { return monitor_.height; }
    cg::Rect frame() const {
        return {{double(monitor_.desktop_x), double(monitor_.desktop_y)},
                {double(monitor_.width), double(monitor_.height)}};
    }

    // For the layer's stream: where the display lies on which X server, as it was listed.
    const x11::Monitor& monitor() const { return monitor_; }
    const std::string& x_display() const { return x_display_; }

  private:
    x11::Monitor monitor_;
    std::string x_display_;
};

}  // namespace os::sck
