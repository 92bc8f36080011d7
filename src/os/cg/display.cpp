#include "os/cg/display.h"

#include <algorithm>
#include <optional>

#include "os/x11/monitor_cache.h"

namespace os::cg {

namespace {

x11::MonitorWatch::Layout current_monitors() {
    return x11::MonitorCache::shared().read();
}

std::optional<x11::Monitor> find_monitor(DirectDisplayId display) {
    auto monitors = current_monitors();
    if (!monitors) {
        return std::nullopt;
    }
    auto it = std::find_if(monitors->begin(), monitors->end(),
                           [&](const x11::Monitor& m) { return m.id == display; });
    if (it == monitors->end()) {
        return std::nullopt;
    }
    return *it;
}

}  // namespace

Error get_active_display_list(uint32_t max_displays, DirectDisplayId* active_displays,
                              uint32_t* display_count) {
    if (display_count == nullptr) {
        return illegal_argument;
    }
    auto monitors = current_monitors();
    if (!monitors) {
        *display_count = 0;
        return failure;
    }
    uint32_t count = static_cast<uint32_t>(monitors->size());
    if (active_displays != nullptr) {
        count = std::min(count, max_displays);
        for (uint32_t i = 0; i < count; ++i) {
            active_displays[i] = (*monitors)[i].id;
        }
    }
    *display_count = count;
    return success;
}

DirectDisplayId main_display_id() {
    auto monitors = current_monitors();
    return monitors && !monitors->empty() ? monitors->front().id : 0;
}

Rect display_bounds(DirectDisplayId display) {
    auto m = find_monitor(display);
    if (!m) {
        return {};
    }
    return Rect{{double(m->desktop_x), double(m->desktop_y)},
                {double(m->width), double(m->height)}};
}

size_t display_pixels_wide(DirectDisplayId display) {
    auto m = find_monitor(display);
    return m ? m->width : 0;
}

size_t display_pixels_high(DirectDisplayId display) {
    auto m = find_monitor(display);
    return m ? m->height : 0;
}

bool display_is_main(DirectDisplayId display) {
    auto m = find_monitor(display);
    return m && m->main;
}

std::unique_ptr<DisplayMode> display_copy_display_mode(DirectDisplayId display) {
    auto m = find_monitor(display);
    if (!m || !m->mode) {
        return nullptr;
    }
    return std::make_unique<DisplayMode>(m->mode->pixel_width, m->mode->pixel_height,
                                         m->mode->refresh_rate);
}

}  // namespace os::cg
