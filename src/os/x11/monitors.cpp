/*
 * Builds the desktop's list of monitors from an X display. For each screen it asks RandR 1.5 or
 * later for the active monitors, and falls back to the whole screen as one monitor when it gets
 * none. It then shifts each screen's monitors to the right of the screens before it and moves the
 * main monitor to the front. RandR replies are held in unique_ptrs whose deleters are the
 * library's free functions, so every early return frees them.
 */
#include "os/x11/monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>

namespace os::x11 {

namespace {

// An atom is at most 29 bits wide, which leaves the top three for the screen number.
constexpr uint32_t screen_shift = 29;
// Id of a screen shown whole, without RandR monitors: no atom takes this value.
constexpr uint32_t whole_screen_id = (1u << screen_shift) - 1;

struct MonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
struct ResourcesDeleter {
    void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
struct OutputDeleter {
    void operator()(XRROutputInfo* output) const { XRRFreeOutputInfo(output); }
};
struct CrtcDeleter {
    void operator()(XRRCrtcInfo* crtc) const { XRRFreeCrtcInfo(crtc); }
};

// Monitor requests need RandR 1.5. A server reporting 1.4 gives false here, and then every screen
// becomes one whole-screen monitor.
bool has_monitor_support(Display* display) {
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Asked first in the core protocol: the RandR library keeps memory per connection it
    // asks on a server without the extension, and never frees it.
    return XQueryExtension(display, "RANDR", &opcode, &event_base, &error_base) &&
           XRRQueryExtension(display, &event_base, &error_base) &&
           XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

// The rate is the dot clock divided by the pixels per frame: 148500000 / (2200 × 1125) = 60 Hz.
// Zero totals are skipped rather than divided by. A mode id missing from the list gives 0, which
// MonitorMode treats as unknown.
double refresh_rate_of(const XRRScreenResources& resources, RRMode mode) {
    for (int i = 0; i < resources.nmode; ++i) {
        const XRRModeInfo& info = resources.modes[i];
        if (info.id == mode && info.hTotal != 0 && info.vTotal != 0) {
            return static_cast<double>(info.dotClock) / (double(info.hTotal) * info.vTotal);
        }
    }
    return 0;
}

// The mode of the one output that shows exactly this monitor's rectangle.
std::optional<MonitorMode> mode_of(Display* display, XRRScreenResources* resources,
                                   const XRRMonitorInfo& monitor) {
    // A null resources reply, from a failed XRRGetScreenResourcesCurrent, also gives no mode.
    if (resources == nullptr || monitor.noutput != 1) {
        return std::nullopt;
    }
    std::unique_ptr<XRROutputInfo, OutputDeleter> output(
        XRRGetOutputInfo(display, resources, monitor.outputs[0]));
    // A crtc of 0 means no CRTC drives the output.
    if (!output || output->crtc == 0) {
        return std::nullopt;
    }
    std::unique_ptr<XRRCrtcInfo, CrtcDeleter> crtc(
        XRRGetCrtcInfo(display, resources, output->crtc));
    // A monitor that covers only part of its CRTC, or lies elsewhere on the screen, gets no mode.
    // The CRTC's size is unsigned and the monitor's is int, hence the casts.
    if (!crtc || crtc->mode == 0 || crtc->x != monitor.x || crtc->y != monitor.y ||
        static_cast<int>(crtc->width) != monitor.width ||
        static_cast<int>(crtc->height) != monitor.height) {
        return std::nullopt;
    }
    return MonitorMode{crtc->width, crtc->height, refresh_rate_of(*resources, crtc->mode)};
}

void add_randr_monitors(Display* display, int screen, std::vector<Monitor>& out) {
    Window root = RootWindow(display, screen);
    int count = 0;
    // True asks for active monitors only. No reply or a zero count leaves out untouched, so the
    // caller falls back to the whole screen.
    std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors(
        XRRGetMonitors(display, root, True, &count));
    if (!monitors || count <= 0) {
        return;
    }
    std::unique_ptr<XRRScreenResources, ResourcesDeleter> resources(
        XRRGetScreenResourcesCurrent(display, root));
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& info = monitors.get()[i];
        // Empty monitors are skipped. If every one is empty, the screen falls back to its whole
        // area.
        if (info.width <= 0 || info.height <= 0) {
            continue;
        }
        Monitor m;
        // Screen 1 with name atom 300 gives (1 << 29) | 300 = 536871212. The mask keeps the atom
        // within its 29 bits.
        m.id = (static_cast<uint32_t>(screen) << screen_shift) |
               (static_cast<uint32_t>(info.name) & whole_screen_id);
        m.screen = screen;
        m.root_x = info.x;
        m.root_y = info.y;
        m.width = static_cast<uint32_t>(info.width);
        m.height = static_cast<uint32_t>(info.height);
        // A primary monitor on any screen other than the default one is not made main.
        m.main = info.primary && screen == DefaultScreen(display);
        m.mode = mode_of(display, resources.get(), info);
        out.push_back(m);
    }
}

// The monitor stays at root origin 0,0 with no mode. Its reserved id cannot match a RandR
// monitor's id on the same screen.
void add_whole_screen(Display* display, int screen, std::vector<Monitor>& out) {
    Monitor m;
    m.id = (static_cast<uint32_t>(screen) << screen_shift) | whole_screen_id;
    m.screen = screen;
    m.width = static_cast<uint32_t>(DisplayWidth(display, screen));
    m.height = static_cast<uint32_t>(DisplayHeight(display, screen));
    out.push_back(m);
}

// Moves the main monitor to the front, choosing one when RandR marked none.
void put_main_first(std::vector<Monitor>& monitors) {
    if (monitors.empty()) {
        return;
    }
    auto main =
        std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.main; });
    // With no primary, the monitor at desktop 0,0 is chosen.
    if (main == monitors.end()) {
        main = std::find_if(monitors.begin(), monitors.end(),
                            [](const Monitor& m) { return m.desktop_x == 0 && m.desktop_y == 0; });
    }
    if (main == monitors.end()) {
        main = monitors.begin();
    }
    main->main = true;
    // Rotating keeps the others in their order: [A, B, C] with B main becomes [B, A, C].
    std::rotate(monitors.begin(), main, main + 1);
}

}  // namespace

std::vector<Monitor> read_monitors(Display* display) {
    std::vector<Monitor> monitors;
    // Asked once per read, for every screen.
    bool randr = has_monitor_support(display);
    int desktop_offset = 0;
    for (int screen = 0; screen < ScreenCount(display); ++screen) {
        size_t first = monitors.size();
        if (randr) {
            add_randr_monitors(display, screen, monitors);
        }
        if (monitors.size() == first) {
            add_whole_screen(display, screen, monitors);
        }
        // Suppose screen 0 has monitors spanning 0–1920 and 1920–3200. The offset becomes 3200, so
        // screen 1's monitor at root x 0 lands at desktop x 3200.
        int right_edge = desktop_offset;
        for (size_t i = first; i < monitors.size(); ++i) {
            monitors[i].desktop_x = monitors[i].root_x + desktop_offset;
            monitors[i].desktop_y = monitors[i].root_y;
            right_edge = std::max(right_edge, monitors[i].desktop_x + int(monitors[i].width));
        }
        desktop_offset = right_edge;
    }
    // This runs only after every desktop coordinate is set, because the fallback looks at the
    // desktop origin.
    put_main_first(monitors);
    return monitors;
}

}  // namespace os::x11
