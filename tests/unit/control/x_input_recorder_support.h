#pragma once

// A small X client of the tests' own: a window over the whole screen, holding the keyboard
// focus, that records the pointer and key events it receives.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct _XDisplay;

namespace test {

struct XInputRecord {
    enum Kind { key_press, key_release, button_press, button_release, motion };
    Kind kind;
    int x = 0;  // pointer position on the screen
    int y = 0;
    unsigned state = 0;   // modifier and button mask before the event
    unsigned detail = 0;  // keycode or button
};

class XInputRecorder {
  public:
    // Opens the window on `display` and returns once it is mapped and focused; throws when it
    // cannot.
    explicit XInputRecorder(const std::string& display);
    ~XInputRecorder();
    XInputRecorder(const XInputRecorder&) = delete;
    XInputRecorder& operator=(const XInputRecorder&) = delete;

    // Reads events until `done` holds for what was recorded; false when it still does not at
    // the time-out.
    bool wait_until(const std::function<bool(const std::vector<XInputRecord>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    const std::vector<XInputRecord>& records() const { return records_; }
    void clear() { records_.clear(); }

    // The keycodes the server holds down now.
    std::vector<int> held_keys();
    // The pointer's button and modifier mask now.
    unsigned pointer_mask();

  private:
    void read_pending();

    _XDisplay* display_;
    unsigned long window_ = 0;
    std::vector<XInputRecord> records_;
};

}  // namespace test
