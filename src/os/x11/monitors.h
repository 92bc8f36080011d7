#pragma once

// The monitors of an X display, as the displays of the desktop.
//
// Each X screen contributes its RandR monitors (active ones only), or itself as one monitor
// when RandR offers none there. Screens after the first are placed to the right of the ones
// before them in desktop coordinates. The main monitor comes first in the list: the RandR
// primary monitor of the default screen, else the monitor at the desktop origin, else the
// first one found.

#include <cstdint>
#include <optional>
#include <vector>

struct _XDisplay;

namespace os::x11 {

struct MonitorMode {
    uint32_t pixel_width = 0;
    uint32_t pixel_height = 0;
    double refresh_rate = 0;  // Hz; 0 when the server does not know it
};

struct Monitor {
    // Stable for the monitor's lifetime on the server: the RandR monitor's name atom, with the
    // screen number in the top three bits.
    uint32_t id = 0;
    int screen = 0;
    // The monitor's rectangle on its screen's root window.
    int root_x = 0;
    int root_y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    // Its origin on the desktop.
    int desktop_x = 0;
    int desktop_y = 0;
    bool main = false;
    // The scan-out mode, when the monitor is exactly one output's picture.
    std::optional<MonitorMode> mode;
};

// Reads the layout with a few round trips on `display`, on the calling thread.
std::vector<Monitor> read_monitors(_XDisplay* display);

}  // namespace os::x11
