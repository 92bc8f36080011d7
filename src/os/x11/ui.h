#pragma once

// The small drawing kit of the stand-in's windows (dialog, status item, menu, tooltip): owned
// windows, anti-aliased UTF-8 text through Xft, filled rectangles. Every object is used on the
// thread that owns its connection, and must not outlive that connection.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/x11/connection.h"

struct _XftFont;
struct _XftDraw;

namespace os::x11 {

using WindowId = unsigned long;  // Xlib's Window

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

struct WindowSpec {
    WindowId parent = 0;  // 0: the root window of the default screen
    int x = 0;
    int y = 0;
    int width = 1;
    int height = 1;
    Rgb background;
    long event_mask = 0;
    bool override_redirect = false;  // placed exactly where asked, no window-manager frame
    std::string name;                // WM_NAME and _NET_WM_NAME (UTF-8)
};

// A window of our own, destroyed with this object.
class OwnedWindow {
  public:
    OwnedWindow(Connection& connection, const WindowSpec& spec);
    ~OwnedWindow();
    OwnedWindow(const OwnedWindow&) = delete;
    OwnedWindow& operator=(const OwnedWindow&) = delete;

    WindowId id() const { return id_; }
    void set_name(const std::string& utf8);
    void move_resize(int x, int y, int width, int height);

  private:
    Connection& connection_;
    WindowId id_;
};

// An Xft font matched by a fontconfig pattern such as "sans:pixelsize=13".
class Font {
  public:
    // None when no font at all can be matched.
    static std::unique_ptr<Font> open(Connection& connection, const std::string& pattern);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    int text_width(std::string_view utf8) const;
    int ascent() const;
    int height() const;
    _XftFont* get() const { return font_; }

  private:
    Font(Connection& connection, _XftFont* font) : connection_(connection), font_(font) {}

    Connection& connection_;
    _XftFont* font_;
};

// Draws into one window.
class Painter {
  public:
    Painter(Connection& connection, WindowId window);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    void fill(int x, int y, int width, int height, Rgb color);
    // `baseline` is the y of the text's baseline.
    void text(const Font& font, int x, int baseline, std::string_view utf8, Rgb color);

  private:
    Connection& connection_;
    _XftDraw* draw_;
};

// The size of the default screen, in pixels.
struct ScreenSize {
    int width;
    int height;
};
ScreenSize screen_size(Connection& connection);

// Splits `utf8` into lines no wider than `max_width` at spaces (a word wider than that keeps
// a line of its own); explicit line breaks are kept.
std::vector<std::string> wrap_text(const Font& font, std::string_view utf8, int max_width);

}  // namespace os::x11
