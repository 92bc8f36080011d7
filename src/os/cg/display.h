#pragma once

// The displays of the desktop: their ids, bounds, pixel sizes, current modes and which one is
// the main display, read from the X server named by $DISPLAY.
//
// They may be called from any thread; each answers from the process's one view of the layout,
// which the server's notifications keep up to date as they arrive: a change shows once its
// notification has arrived, and no call waits on the server (but the first for a display,
// which connects). An id that no longer names an active display gives zeros, false or no mode.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "os/cg/display_mode.h"
#include "os/cg/geometry.h"

namespace os::cg {

using DirectDisplayId = uint32_t;

enum Error : int32_t {
    success = 0,
    failure = 1000,
    illegal_argument = 1001,
};

// Writes the ids of up to `max_displays` active displays, the main display first, into
// `active_displays` (room for `max_displays` ids) and their number into `display_count`. With
// a null `active_displays`, only counts them. `failure` when the X display cannot be opened.
Error get_active_display_list(uint32_t max_displays, DirectDisplayId* active_displays,
                              uint32_t* display_count);

// The id of the main display; 0 when there is none.
DirectDisplayId main_display_id();

Rect display_bounds(DirectDisplayId display);
size_t display_pixels_wide(DirectDisplayId display);
size_t display_pixels_high(DirectDisplayId display);
bool display_is_main(DirectDisplayId display);

// The display's current mode, or none when the display is unknown or shows a part of an output
// (a monitor laid over part of the screen has no mode of its own).
std::unique_ptr<DisplayMode> display_copy_display_mode(DirectDisplayId display);

// Name of the standard RGB colour space, as stream configurations take it.
inline constexpr const char* color_space_srgb = "sRGB";

}  // namespace os::cg
