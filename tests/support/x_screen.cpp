/*
 * Drives a display as an independent client: a single graphics context is created per connection
 * and reused for every fill, and each change ends with XSync so the server has applied it before
 * the call returns and a test can observe the result at once. RandR calls read the current screen
 * resources, attach monitors or modes to the first output, and free what they fetched.
 */
#include "support/x_screen.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <stdexcept>
#include <string>

namespace test {

namespace {

GC as_gc(unsigned long gc) {
    // The header keeps Xlib types out of view by storing the GC as an integer; this turns it back.
    return reinterpret_cast<GC>(gc);
}

// A test may kill the server under this client: its later requests then do nothing.
void ignore_lost_server(Display*, void*) {}

}  // namespace

XScreen::XScreen(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open " + display);
    }
    XSetIOErrorExitHandler(display_, ignore_lost_server, nullptr);
    // A GC with no values set uses the server's defaults; only its foreground is changed later.
    gc_ = reinterpret_cast<unsigned long>(
        XCreateGC(display_, DefaultRootWindow(display_), 0, nullptr));
}

XScreen::~XScreen() {
    XFreeGC(display_, as_gc(gc_));
    XCloseDisplay(display_);
}

void XScreen::fill(uint32_t rgb) {
    // The area is the default screen's full size, taken from the connection each time.
    fill(Rect{0, 0, DisplayWidth(display_, DefaultScreen(display_)),
              DisplayHeight(display_, DefaultScreen(display_))},
         rgb);
}

void XScreen::fill(const Rect& area, uint32_t rgb) {
    XSetForeground(display_, as_gc(gc_), rgb);
    XFillRectangle(display_, DefaultRootWindow(display_), as_gc(gc_), area.x, area.y,
                   static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
    XSync(display_, False);
}

unsigned long XScreen::open_window(const Rect& area, uint32_t rgb) {
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from moving or decorating the window, so it appears
    // exactly at the given area.
    attributes.override_redirect = True;
    attributes.background_pixel = rgb;
    Window window = XCreateWindow(
        display_, DefaultRootWindow(display_), area.x, area.y, static_cast<unsigned>(area.width),
        static_cast<unsigned>(area.height), 0, CopyFromParent, InputOutput, CopyFromParent,
        CWOverrideRedirect | CWBackPixel, &attributes);
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
}

void XScreen::fill_window(unsigned long window, uint32_t rgb) {
    XWindowAttributes attributes{};
    // The size is queried each time so the fill covers the window even after it has been resized.
    XGetWindowAttributes(display_, window, &attributes);
    XSetForeground(display_, as_gc(gc_), rgb);
    XFillRectangle(display_, window, as_gc(gc_), 0, 0, static_cast<unsigned>(attributes.width),
                   static_cast<unsigned>(attributes.height));
    XSync(display_, False);
}

void XScreen::move_pointer(int x, int y) {
    // XTEST injects the motion as if from a device, so it produces the same events a real mouse
    // would; CurrentTime applies it without delay.
    XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
    XSync(display_, False);
}

void XScreen::warp_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

void XScreen::add_monitor(const std::string& name, const Rect& area, bool on_output) {
    Window root = DefaultRootWindow(display_);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
    // An output is only taken when one exists; otherwise the monitor is added without outputs.
    bool take_output = on_output && resources != nullptr && resources->noutput > 0;
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, take_output ? 1 : 0);
    monitor->name = XInternAtom(display_, name.c_str(), False);
    monitor->x = area.x;
    monitor->y = area.y;
    monitor->width = area.width;
    monitor->height = area.height;
    // The physical size in millimetres is a quarter of the pixel size: 1920x1080 gives 480x270.
    monitor->mwidth = area.width / 4;
    monitor->mheight = area.height / 4;
    if (take_output) {
        monitor->outputs[0] = resources->outputs[0];
    }
    XRRSetMonitor(display_, root, monitor);
    XSync(display_, False);
    XRRFreeMonitors(monitor);
    if (resources != nullptr) {
        XRRFreeScreenResources(resources);
    }
}

void XScreen::delete_monitor(const std::string& name) {
    XRRDeleteMonitor(display_, DefaultRootWindow(display_),
                     XInternAtom(display_, name.c_str(), False));
    XSync(display_, False);
}

void XScreen::add_unused_mode() {
    Window root = DefaultRootWindow(display_);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
    if (resources == nullptr || resources->noutput == 0) {
        throw std::runtime_error("the screen has no RandR output");
    }
    // The name includes the current mode count, so repeated calls create distinct modes: with 5
    // modes the new one is unused-5.
    std::string name = "unused-" + std::to_string(resources->nmode);
    XRRModeInfo info{};
    info.width = 640;
    info.height = 480;
    info.hTotal = 640;
    info.vTotal = 480;
    // With totals equal to the visible size, this pixel clock gives exactly 60 frames a second:
    // 18,432,000 / (640 × 480) = 60.
    info.dotClock = 60ul * 640 * 480;
    info.name = name.data();
    info.nameLength = static_cast<unsigned int>(name.size());
    // The mode is only attached to the output, not set on any CRTC, so the layout changes while
    // every display keeps its picture.
    XRRAddOutputMode(display_, resources->outputs[0], XRRCreateMode(display_, root, &info));
    XSync(display_, False);
    XRRFreeScreenResources(resources);
}

}  // namespace test
