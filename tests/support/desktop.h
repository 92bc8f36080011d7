#pragma once

// Acting as the person in front of a test's X display: finding windows as they appear,
// clicking and typing through xdotool, taking screenshots through ImageMagick.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test {

struct RunResult {
    int status = -1;  // exit status, -1 when the program could not run or was killed
    std::string out;  // what it wrote to standard output
};

// Polls `done` every 10 ms until it holds; false when it still does not at the time-out.
bool wait_until(std::chrono::milliseconds timeout, const std::function<bool()>& done);

// Runs a program without a shell, with DISPLAY set to `display` when that is not empty.
RunResult run_program(const std::vector<std::string>& argv, const std::string& display = {});

struct WindowInfo {
    unsigned long id = 0;
    std::string name;
    int x = 0;  // on the screen
    int y = 0;
    int width = 0;
    int height = 0;
};

// Every viewable window of the display (children included), in no particular order.
std::vector<WindowInfo> viewable_windows(const std::string& display);

// Waits until a viewable window has exactly this name.
std::optional<WindowInfo> wait_for_window(
    const std::string& display, const std::string& name,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits until no viewable window has this name; false when one is still there.
bool wait_until_gone(const std::string& display, const std::string& name,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits until the window has the keyboard focus.
bool wait_for_focus(const std::string& display, unsigned long window,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The person's actions, through xdotool.
void click(const std::string& display, const WindowInfo& window);
void move_pointer_to(const std::string& display, const WindowInfo& window);
void press_key(const std::string& display, const std::string& key);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows of width * 3 bytes
    struct Pixel {
        uint8_t r, g, b;
    };
    Pixel at(int x, int y) const {
        size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// A screenshot of the whole screen, taken with ImageMagick's import.
std::optional<Image> screenshot(const std::string& display);
// Screenshots until one `shows` what is expected (drawing may lag behind mapping); the last
// one taken when none does within the time-out.
std::optional<Image> screenshot_until(const std::string& display,
                                      const std::function<bool(const Image&)>& shows,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace test
