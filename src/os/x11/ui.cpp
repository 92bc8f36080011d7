/*
 * Wraps Xft for small drawn windows: OwnedWindow creates and destroys a plain window, Font opens
 * an Xft font and measures UTF-8 text, Painter fills rectangles and draws text into one window,
 * and `wrap_text` breaks text into lines using a Font's measurements. Colours are allocated from
 * the default screen's colormap for each drawing call and freed right after it. Each object
 * borrows a Connection rather than owning it.
 */
#include "os/x11/ui.h"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace os::x11 {

namespace {

XftColor make_color(Display* display, Rgb rgb) {
    int screen = DefaultScreen(display);
    // Multiplying by 257 spreads 0–255 over the full 16-bit range: 255 becomes 65535 and 128
    // becomes 32896; alpha is fully opaque.
    XRenderColor value{static_cast<unsigned short>(rgb.r * 257),
                       static_cast<unsigned short>(rgb.g * 257),
                       static_cast<unsigned short>(rgb.b * 257), 0xffff};
    XftColor color{};
    XftColorAllocValue(display, DefaultVisual(display, screen), DefaultColormap(display, screen),
                       &value, &color);
    return color;
}

void free_color(Display* display, XftColor& color) {
    int screen = DefaultScreen(display);
    XftColorFree(display, DefaultVisual(display, screen), DefaultColormap(display, screen), &color);
}

}  // namespace

OwnedWindow::OwnedWindow(Connection& connection, const WindowSpec& spec) : connection_(connection) {
    Display* display = connection_.get();
    XftColor background = make_color(display, spec.background);
    XSetWindowAttributes attributes{};
    // Only the pixel value is used, so the colour can be freed as soon as the window exists.
    attributes.background_pixel = background.pixel;
    attributes.event_mask = spec.event_mask;
    attributes.override_redirect = spec.override_redirect ? True : False;
    WindowId parent = spec.parent != 0 ? spec.parent : DefaultRootWindow(display);
    id_ =
        XCreateWindow(display, parent, spec.x, spec.y, static_cast<unsigned>(spec.width),
                      static_cast<unsigned>(spec.height), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes);
    free_color(display, background);
    if (!spec.name.empty()) {
        set_name(spec.name);
    }
}

OwnedWindow::~OwnedWindow() {
    // After a lost connection no request is sent.
    if (!connection_.lost()) {
        XDestroyWindow(connection_.get(), id_);
        // Flushed so the window goes now even when no further request follows.
        XFlush(connection_.get());
    }
}

void OwnedWindow::set_name(const std::string& utf8) {
    Display* display = connection_.get();
    XTextProperty property{};
    char* list[] = {const_cast<char*>(utf8.c_str())};
    // WM_NAME in whatever encoding the conversion picks for the text; when the conversion fails it
    // is skipped, but _NET_WM_NAME below is still set.
    if (Xutf8TextListToTextProperty(display, list, 1, XStdICCTextStyle, &property) >= Success) {
        XSetWMName(display, id_, &property);
        XFree(property.value);
    }
    // Interned on each call; with only_if_exists False the atoms are created when missing.
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
    // The raw UTF-8 bytes, for window managers that read _NET_WM_NAME.
    XChangeProperty(display, id_, net_wm_name, utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8.data()),
                    static_cast<int>(utf8.size()));
}

void OwnedWindow::move_resize(int x, int y, int width, int height) {
    XMoveResizeWindow(connection_.get(), id_, x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
}

std::unique_ptr<Font> Font::open(Connection& connection, const std::string& pattern) {
    Display* display = connection.get();
    // Null only when fontconfig matches no font at all.
    XftFont* font = XftFontOpenName(display, DefaultScreen(display), pattern.c_str());
    if (font == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<Font>(new Font(connection, font));
}

Font::~Font() {
    XftFontClose(connection_.get(), font_);
}

int Font::text_width(std::string_view utf8) const {
    XGlyphInfo extents{};
    XftTextExtentsUtf8(connection_.get(), font_, reinterpret_cast<const FcChar8*>(utf8.data()),
                       static_cast<int>(utf8.size()), &extents);
    // xOff is the advance, the distance to where following text would start, which is what
    // `wrap_text` compares with max_width.
    return extents.xOff;
}

int Font::ascent() const {
    return font_->ascent;
}

int Font::height() const {
    // Ascent plus descent, with no extra leading.
    return font_->ascent + font_->descent;
}

Painter::Painter(Connection& connection, WindowId window) : connection_(connection) {
    Display* display = connection_.get();
    int screen = DefaultScreen(display);
    // Uses the default visual and colormap, the same ones `make_color` allocates from.
    draw_ = XftDrawCreate(display, window, DefaultVisual(display, screen),
                          DefaultColormap(display, screen));
}

Painter::~Painter() {
    XftDrawDestroy(draw_);
}

void Painter::fill(int x, int y, int width, int height, Rgb rgb) {
    XftColor color = make_color(connection_.get(), rgb);
    XftDrawRect(draw_, &color, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    free_color(connection_.get(), color);
}

void Painter::text(const Font& font, int x, int baseline, std::string_view utf8, Rgb rgb) {
    XftColor color = make_color(connection_.get(), rgb);
    XftDrawStringUtf8(draw_, &color, font.get(), x, baseline,
                      reinterpret_cast<const FcChar8*>(utf8.data()), static_cast<int>(utf8.size()));
    free_color(connection_.get(), color);
}

ScreenSize screen_size(Connection& connection) {
    Display* display = connection.get();
    int screen = DefaultScreen(display);
    return {DisplayWidth(display, screen), DisplayHeight(display, screen)};
}

std::vector<std::string> wrap_text(const Font& font, std::string_view utf8, int max_width) {
    std::vector<std::string> lines;
    size_t start = 0;
    // The <= lets text ending in a newline yield a final empty line; empty input gives one empty
    // line.
    while (start <= utf8.size()) {
        size_t end = utf8.find('\n', start);
        std::string_view paragraph = utf8.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string line;
        size_t pos = 0;
        while (pos <= paragraph.size()) {
            size_t space = paragraph.find(' ', pos);
            std::string_view word = paragraph.substr(
                pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
            // Consecutive spaces give empty words, each adding one space to the line.
            std::string candidate =
                line.empty() ? std::string(word) : line + " " + std::string(word);
            // With max_width 50, where "aa bb" measures 60, "aa" is pushed and "bb" starts the
            // next line; an empty line always takes the word, so an over-wide word stands alone.
            if (!line.empty() && font.text_width(candidate) > max_width) {
                lines.push_back(line);
                line = std::string(word);
            } else {
                line = candidate;
            }
            if (space == std::string_view::npos) {
                break;
            }
            pos = space + 1;
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

}  // namespace os::x11

#if defined(__SANITIZE_ADDRESS__)
// fontconfig, which Xft loads on the first font match, keeps a few bytes of its parsed
// configuration unreachable until exit; LeakSanitizer would report them at every exit of a
// sanitized build. Defined here, with the code that brings fontconfig in. (The sanitizer reads
// one such function per program: further entries belong in this one.)
//
// GLib keeps the old array of its string table when the table grows (readers take no lock),
// which GStreamer's start makes it do once. Unwound by frame pointers, that stack ends in GLib
// itself, so the entry names the library. (The WebRTC adapter carries the same entry for the
// programs without this file.)
extern "C" const char* __lsan_default_suppressions() {
    // Each line is one pattern, matched against the frames of a leak report.
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n";
}
#endif
