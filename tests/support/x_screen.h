#pragma once

// A small X client of the tests' own that changes what a display shows: fills on the root
// window or on windows of its own, pointer motion (XTEST) and RandR monitors.

#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace test {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XScreen {
  public:
    // Connects to `display`; throws when it cannot.
    explicit XScreen(const std::string& display);
    ~XScreen();
    XScreen(const XScreen&) = delete;
    XScreen& operator=(const XScreen&) = delete;

    // Paints the whole root window (or a part of it) in 0xRRGGBB and waits for the server.
    void fill(uint32_t rgb);
    void fill(const Rect& area, uint32_t rgb);
    // A mapped window of our own, filled with `rgb`; returns its id.
    unsigned long open_window(const Rect& area, uint32_t rgb);
    void fill_window(unsigned long window, uint32_t rgb);
    // Moves the pointer as a device would.
    void move_pointer(int x, int y);
    // Puts the pointer somewhere without any device event, as `xdotool mousemove` does.
    void warp_pointer(int x, int y);
    // Adds a RandR monitor; with `on_output`, it takes the screen's first output (and so
    // replaces the monitor that output made).
    void add_monitor(const std::string& name, const Rect& area, bool on_output = false);
    // Deletes the RandR monitor of that name.
    void delete_monitor(const std::string& name);
    // Gives the screen's first output one more mode, which nothing shows: a change of layout
    // that moves no display.
    void add_unused_mode();

  private:
    _XDisplay* display_;
    unsigned long gc_ = 0;
};

}  // namespace test
