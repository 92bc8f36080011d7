/*
 * Lists the active displays through the platform's display calls, giving each its place in the
 * list, a label numbered from 1, its native pixel size, its desktop origin and whether it is the
 * main display.
 */
#include "media/monitor_enumerator.h"

#include <string>

#include "os/cg/display.h"

namespace {

// The array handed to the active display list has this many slots, so no more than 16 displays are
// listed.
constexpr uint32_t max_displays = 16;

}  // namespace

void display_pixel_size(uint32_t display_id, uint32_t& width, uint32_t& height) {
    if (auto mode = os::cg::display_copy_display_mode(display_id)) {
        width = static_cast<uint32_t>(mode->pixel_width());
        height = static_cast<uint32_t>(mode->pixel_height());
        return;  // the mode is released with its owner
    }
    // Without a current mode, the display's own width and height are used instead.
    width = static_cast<uint32_t>(os::cg::display_pixels_wide(display_id));
    height = static_cast<uint32_t>(os::cg::display_pixels_high(display_id));
}

std::vector<MonitorInfo> MonitorEnumerator::enumerate() {
    std::vector<MonitorInfo> monitors;
    os::cg::DirectDisplayId ids[max_displays] = {};
    uint32_t count = 0;
    // A failed query gives an empty list, never a partial one.
    if (os::cg::get_active_display_list(max_displays, ids, &count) != os::cg::success) {
        return monitors;
    }
    for (uint32_t i = 0; i < count; ++i) {
        os::cg::DirectDisplayId id = ids[i];
        os::cg::Rect bounds = os::cg::display_bounds(id);
        MonitorInfo info;
        // The index is the position in the platform's list, so it can change when displays come or
        // go.
        info.index = i;
        info.name = "Display " + std::to_string(i + 1);
        display_pixel_size(id, info.width, info.height);
        info.x = static_cast<int32_t>(bounds.origin.x);
        info.y = static_cast<int32_t>(bounds.origin.y);
        info.primary = os::cg::display_is_main(id);
        monitors.push_back(std::move(info));
    }
    return monitors;
}
