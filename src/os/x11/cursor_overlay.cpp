/*
 * Keeps a copy of the pointer's position and picture and blends it into captured frames. `create`
 * selects XFIXES cursor-shape events on the root and, where asked, XInput 2 raw motion.
 * `handle_event` turns those events into the `moved_` and `reshaped_` flags. `refresh`, called
 * once per frame, clears `moved_`, asks the server for the position, rereads the shape only after
 * a shape event, and says whether the picture within the area changed. `draw` composites the
 * stored shape at the stored position, so it shows what the last refresh read.
 */
#include "os/x11/cursor_overlay.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>

#include "os/x11/connection.h"

namespace os::x11 {

namespace {

// dst = src + dst × (1 − src alpha), per colour byte; src is premultiplied ARGB.
uint32_t blend(uint32_t src, uint32_t dst) {
    // The source's alpha is its top byte. When it is fully opaque, the colour bytes replace the
    // destination's outright, because premultiplied colours need no scaling.
    uint32_t alpha = src >> 24;
    if (alpha == 255) {
        return (src & 0x00ffffff) | (dst & 0xff000000);
    }
    // Each colour byte adds the destination, scaled by 255 − alpha with rounding, to the source.
    // For example, with alpha 128, s 100 and d 200, keep is 127 and v = 100 + (25400 + 127) / 255
    // = 200.
    uint32_t keep = 255 - alpha;
    uint32_t out = dst & 0xff000000;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t s = (src >> shift) & 0xff;
        uint32_t d = (dst >> shift) & 0xff;
        uint32_t v = s + (d * keep + 127) / 255;
        // Clamped so that a sum over 255 cannot spill into the next channel's byte.
        out |= std::min<uint32_t>(v, 255) << shift;
    }
    return out;
}

}  // namespace

std::unique_ptr<CursorOverlay> CursorOverlay::create(Connection& connection, unsigned long root,
                                                     std::string* error,
                                                     MotionEvents motion_events) {
    Display* display = connection.get();
    int fixes_event = 0;
    int fixes_error = 0;
    // Checked first, so no overlay exists without cursor events. The event base it yields is what
    // `handle_event` compares against.
    if (!XFixesQueryExtension(display, &fixes_event, &fixes_error)) {
        *error = "the X server has no XFIXES extension for the pointer's picture";
        return nullptr;
    }
    std::unique_ptr<CursorOverlay> overlay(new CursorOverlay(connection, root));
    overlay->fixes_event_base_ = fixes_event;
    // Only shape changes are selected here. Without `select_motion`, motion is found by position
    // queries alone.
    XFixesSelectCursorInput(display, root, XFixesDisplayCursorNotifyMask);
    if (motion_events == MotionEvents::where_available) {
        overlay->select_motion();
    }
    return overlay;
}

CursorOverlay::CursorOverlay(Connection& connection, unsigned long root)
    : connection_(connection), root_(root) {}

void CursorOverlay::select_motion() {
    Display* display = connection_.get();
    int opcode = 0;
    int event = 0;
    int error = 0;
    // Any early return leaves `xi_opcode_` at -1, which `refresh` reads as having no motion
    // events.
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        return;
    }
    // `XIQueryVersion` sends the version asked for and returns the server's. A server below 2.0
    // gets no raw motion selected.
    int major = 2;
    int minor = 0;
    if (XIQueryVersion(display, &major, &minor) != Success || major < 2) {
        return;
    }
    // Raw motion of all master devices, selected on the root, reports movement wherever the
    // pointer is.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, root_, &mask, 1);
    // Stored only after selection, so `handle_event` matches cookies of this extension only when
    // they were asked for.
    xi_opcode_ = opcode;
}

bool CursorOverlay::handle_event(const XEvent& event) {
    if (event.type == fixes_event_base_ + XFixesCursorNotify) {
        reshaped_ = true;
        return true;
    }
    if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ &&
        event.xcookie.evtype == XI_RawMotion) {
        moved_ = true;
        return true;
    }
    return false;
}

Area CursorOverlay::picture() const {
    // The picture's top-left is the position minus the hotspot. For example, a pointer at (100,
    // 50) with hotspot (4, 2) and a 24×24 image covers x 96..119 and y 48..71.
    return Area{x_ - shape_.hot_x, y_ - shape_.hot_y, shape_.width, shape_.height};
}

CursorOverlay::Position CursorOverlay::query_position() const {
    Window root_return = 0;
    Window child = 0;
    Position at;
    int win_x = 0;
    int win_y = 0;
    unsigned int buttons = 0;
    // `XQueryPointer` returns false when the pointer is on a screen other than the one of `root_`.
    at.on_screen = XQueryPointer(connection_.get(), root_, &root_return, &child, &at.x, &at.y,
                                 &win_x, &win_y, &buttons);
    return at;
}

bool CursorOverlay::read_position() {
    const Position at = query_position();
    // Any change of screen or coordinates counts, even one outside the area; `refresh` decides
    // whether it is seen.
    bool changed = at.on_screen != on_screen_ || at.x != x_ || at.y != y_;
    on_screen_ = at.on_screen;
    x_ = at.x;
    y_ = at.y;
    return changed;
}

bool CursorOverlay::look_for_warp() {
    const Position at = query_position();
    // The query's result is compared but not stored, so the next refresh still finds the move and
    // reports it.
    if (at.on_screen != on_screen_ || at.x != x_ || at.y != y_) {
        moved_ = true;
    }
    return moved_;
}

void CursorOverlay::read_shape() {
    XFixesCursorImage* image = XFixesGetCursorImage(connection_.get());
    if (image == nullptr) {
        shape_ = Shape{};
        return;
    }
    Shape shape;
    shape.width = image->width;
    shape.height = image->height;
    shape.hot_x = image->xhot;
    shape.hot_y = image->yhot;
    // `pixels` holds one long per pixel, row by row. The ARGB value is in its low 32 bits, so each
    // is narrowed.
    size_t count = size_t(image->width) * image->height;
    shape.argb.resize(count);
    for (size_t i = 0; i < count; ++i) {
        shape.argb[i] = static_cast<uint32_t>(image->pixels[i]);  // 32 bits in a long
    }
    XFree(image);
    shape_ = std::move(shape);
}

bool CursorOverlay::refresh(const Area& area) {
    // Taken before the new state is read, so that a pointer leaving the area still counts as seen:
    // its old picture must be redrawn over.
    bool was_shown = on_screen_ && picture().intersects(area);
    // Asked at every refresh, not only after raw motion: a warp (XWarpPointer) moves the
    // pointer without a device event. Refreshes come with frames, so a still screen with a
    // still pointer asks nothing.
    moved_ = false;
    const bool moved = read_position();
    bool changed = moved;
    // `reshaped_` starts true, so the first refresh reads the shape.
    if (reshaped_) {
        reshaped_ = false;
        read_shape();
        changed = true;
    }
    bool shown = on_screen_ && picture().intersects(area);
    // A change whose old and new pictures both miss the area is not seen, and `refresh` returns
    // false.
    const bool seen = changed && (was_shown || shown);
    // Without motion events a pointer that has moved most likely goes on moving: it is asked for
    // again with the next frame. This refresh brings one, so it is asked no faster than frames go
    // out, and a pointer that moves outside the area, which brings none, is left to the looks
    // for a warp.
    following_ = xi_opcode_ < 0 && moved && seen;
    return seen;
}

void CursorOverlay::draw(uint8_t* frame, size_t bytes_per_row, const Area& area) const {
    // Nothing is drawn before a shape is read, when the image was null, or while the pointer is on
    // another screen.
    if (!on_screen_ || shape_.argb.empty()) {
        return;
    }
    Area pointer = picture();
    // Only the overlap of picture and area is blended. When right ≤ left or bottom ≤ top the
    // overlap is empty and the loops do nothing.
    int left = std::max(pointer.x, area.x);
    int top = std::max(pointer.y, area.y);
    int right = std::min(pointer.x + pointer.width, area.x + area.width);
    int bottom = std::min(pointer.y + pointer.height, area.y + area.height);
    for (int y = top; y < bottom; ++y) {
        // Frame rows count from the area's top-left; shape rows count from the picture's.
        auto* row = reinterpret_cast<uint32_t*>(frame + size_t(y - area.y) * bytes_per_row);
        const uint32_t* src = &shape_.argb[size_t(y - pointer.y) * shape_.width];
        for (int x = left; x < right; ++x) {
            uint32_t s = src[x - pointer.x];
            // Fully transparent pixels are skipped.
            if (s >> 24 != 0) {
                row[x - area.x] = blend(s, row[x - area.x]);
            }
        }
    }
}

}  // namespace os::x11
