// x_painter: a test X client that paints known content on the root window of a display, so
// tests and benchmarks can tell what the agent must stream.
//
//   x_painter [--display :N]
//
// Commands on standard input, one per line; each is answered on standard output once the X
// server has the new content, with the CLOCK_MONOTONIC time in microseconds:
//   fill RRGGBB                     the whole screen            -> "ok <t_us>"
//   rect X Y W H RRGGBB             one rectangle               -> "ok <t_us>"
//   quadrants C1 C2 C3 C4           top-left, top-right, bottom-left, bottom-right
//   animate FPS [noise]             repaints FPS times a second: moving bars (or full-screen
//                                   noise) and the frame counter; -> "ok <t_us>", then one
//                                   "frame <n> <t_us>" line per painted frame
//   still                           stops the animation         -> "ok <t_us>"
//   page N                          a page of text, number N: black words on white, set in a
//                                   column as a document shows them; the same N, the same page
//   snap PATH                       writes the screen as the server has it to PATH: height rows
//                                   of width pixels, 4 bytes each (blue, green, red, unused)
//   quit
//
// The frame counter: the low 16 bits of n, bit i as a block of kCounterBlock × kCounterBlock
// pixels at x = i × kCounterBlock, y = 0, white for 1 and black for 0.

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCounterBlock = 48;
constexpr int kCounterBits = 16;
// A page: 44 lines of about 120 characters in a 15-pixel face, 19 pixels apart.
constexpr int kPageLines = 44;
constexpr size_t kPageLineChars = 120;
constexpr int kPageLeft = 240;
constexpr int kPageTop = 40;
constexpr int kPageLineHeight = 19;
constexpr const char* kPageWords[] = {
    "the",     "quick",  "brown",    "fox",     "jumps",   "over",    "lazy",     "dog",
    "remote",  "agent",  "stream",   "encoder", "frame",   "picture", "viewer",   "session",
    "relay",   "key",    "exchange", "display", "monitor", "capture", "pointer",  "keyboard",
    "a",       "of",     "to",       "in",      "is",      "and",     "for",      "with",
    "machine", "screen", "window",   "text",    "page",    "reader",  "document", "line"};

int64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class Painter {
  public:
    explicit Painter(Display* display)
        : display_(display),
          screen_(DefaultScreen(display)),
          root_(RootWindow(display, screen_)),
          gc_(XCreateGC(display, root_, 0, nullptr)),
          width_(DisplayWidth(display, screen_)),
          height_(DisplayHeight(display, screen_)) {}

    ~Painter() {
        release_noise();
        if (font_ != nullptr) {
            XftFontClose(display_, font_);
        }
        XFreeGC(display_, gc_);
    }

    bool page(uint32_t number) {
        if (font_ == nullptr) {
            font_ = XftFontOpenName(display_, screen_, "DejaVu Sans:pixelsize=15");
            if (font_ == nullptr) {
                return false;
            }
        }
        fill(0xFFFFFF);
        XftDraw* draw = XftDrawCreate(display_, root_, DefaultVisual(display_, screen_),
                                      DefaultColormap(display_, screen_));
        XftColor black{};
        black.color = XRenderColor{0, 0, 0, 0xFFFF};
        uint64_t state = 0x9E3779B97F4A7C15ull * (number + 1);
        for (int line = 0; line < kPageLines; ++line) {
            std::string text;
            while (text.size() < kPageLineChars) {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                text += kPageWords[(state >> 33) % std::size(kPageWords)];
                text += ' ';
            }
            XftDrawStringUtf8(draw, &black, font_, kPageLeft, kPageTop + line * kPageLineHeight,
                              reinterpret_cast<const FcChar8*>(text.data()),
                              static_cast<int>(text.size()));
        }
        XftDrawDestroy(draw);
        return true;
    }

    bool snap(const std::string& path) {
        XImage* image = XGetImage(display_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
        if (image == nullptr) {
            return false;
        }
        std::ofstream out(path, std::ios::binary);
        for (int y = 0; y < height_; ++y) {
            out.write(image->data + static_cast<size_t>(y) * image->bytes_per_line,
                      static_cast<std::streamsize>(width_) * 4);
        }
        XDestroyImage(image);
        return static_cast<bool>(out);
    }

    void rect(int x, int y, int w, int h, uint32_t rgb) {
        XSetForeground(display_, gc_, rgb);
        XFillRectangle(display_, root_, gc_, x, y, w, h);
    }
    void fill(uint32_t rgb) { rect(0, 0, width_, height_, rgb); }
    void quadrants(const uint32_t (&c)[4]) {
        int hw = width_ / 2;
        int hh = height_ / 2;
        rect(0, 0, hw, hh, c[0]);
        rect(hw, 0, width_ - hw, hh, c[1]);
        rect(0, hh, hw, height_ - hh, c[2]);
        rect(hw, hh, width_ - hw, height_ - hh, c[3]);
    }

    // One animation frame: every frame differs over the whole screen's width.
    void frame(uint64_t n, bool noise) {
        if (noise && ensure_noise()) {
            paint_noise(n);
        } else {
            paint_bars(n);
        }
        for (int bit = 0; bit < kCounterBits; ++bit) {
            rect(bit * kCounterBlock, 0, kCounterBlock, kCounterBlock,
                 (n >> bit) & 1 ? 0xFFFFFF : 0x000000);
        }
    }

    // Waits until the server has processed everything sent so far.
    int64_t sync() {
        XSync(display_, False);
        return monotonic_us();
    }

  private:
    void paint_bars(uint64_t n) {
        fill(0x303030 + static_cast<uint32_t>(n % 64) * 0x010101);
        const uint32_t colors[] = {0xE04040, 0x40C040, 0x4060E0, 0xE0C040};
        for (int i = 0; i < 4; ++i) {
            int x = static_cast<int>((n * (8 + 4 * i) + i * width_ / 4) % width_);
            rect(x, kCounterBlock + i * (height_ / 4), width_ / 8, height_ / 4 - 8, colors[i]);
        }
    }

    bool ensure_noise() {
        if (image_ != nullptr) {
            return true;
        }
        if (!XShmQueryExtension(display_)) {
            return false;
        }
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen_),
                                 DefaultDepth(display_, screen_), ZPixmap, nullptr, &shm_, width_,
                                 height_);
        if (image_ == nullptr) {
            return false;
        }
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height_,
                            IPC_CREAT | 0600);
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        XShmAttach(display_, &shm_);
        XSync(display_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        return true;
    }

    void paint_noise(uint64_t n) {
        auto* words = reinterpret_cast<uint64_t*>(image_->data);
        size_t count = static_cast<size_t>(image_->bytes_per_line) * height_ / 8;
        uint64_t state = 0x9E3779B97F4A7C15ull * (n + 1);
        for (size_t i = 0; i < count; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        XShmPutImage(display_, root_, gc_, image_, 0, 0, 0, 0, width_, height_, False);
    }

    void release_noise() {
        if (image_ == nullptr) {
            return;
        }
        XShmDetach(display_, &shm_);
        XDestroyImage(image_);
        shmdt(shm_.shmaddr);
    }

    Display* display_;
    int screen_;
    Window root_;
    GC gc_;
    int width_;
    int height_;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    XftFont* font_ = nullptr;
};

uint32_t parse_rgb(const std::string& text) {
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
}

void answer(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Animation {
    bool on = false;
    bool noise = false;
    int64_t interval_us = 0;
    int64_t next_us = 0;
    uint64_t n = 0;
};

// One command line; false to quit.
bool run_command(Painter& painter, Animation& animation, const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "quit") {
        return false;
    }
    if (verb == "fill") {
        std::string c;
        in >> c;
        painter.fill(parse_rgb(c));
    } else if (verb == "rect") {
        int x, y, w, h;
        std::string c;
        in >> x >> y >> w >> h >> c;
        painter.rect(x, y, w, h, parse_rgb(c));
    } else if (verb == "quadrants") {
        std::string c[4];
        in >> c[0] >> c[1] >> c[2] >> c[3];
        uint32_t rgb[4] = {parse_rgb(c[0]), parse_rgb(c[1]), parse_rgb(c[2]), parse_rgb(c[3])};
        painter.quadrants(rgb);
    } else if (verb == "animate") {
        int fps = 60;
        std::string mode;
        in >> fps >> mode;
        animation.on = true;
        animation.noise = mode == "noise";
        animation.interval_us = 1000000 / std::max(fps, 1);
        animation.next_us = monotonic_us();
    } else if (verb == "still") {
        animation.on = false;
    } else if (verb == "page") {
        uint32_t number = 0;
        in >> number;
        if (!painter.page(number)) {
            answer("error no font for pages");
            return true;
        }
    } else if (verb == "snap") {
        std::string path;
        in >> path;
        if (!painter.snap(path)) {
            answer("error cannot snap to " + path);
            return true;
        }
    } else if (!verb.empty()) {
        answer("error unknown command " + verb);
        return true;
    }
    answer("ok " + std::to_string(painter.sync()));
    return true;
}

void paint_due_frame(Painter& painter, Animation& animation) {
    painter.frame(animation.n, animation.noise);
    int64_t painted = painter.sync();
    answer("frame " + std::to_string(animation.n) + " " + std::to_string(painted));
    ++animation.n;
    animation.next_us += animation.interval_us;
    if (animation.next_us < painted) {
        animation.next_us = painted;  // an overrun is not made up
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--display") == 0) {
            name = argv[i + 1];
        }
    }
    Display* display = XOpenDisplay(name);
    if (display == nullptr) {
        std::fprintf(stderr, "x_painter: cannot open display\n");
        return 1;
    }
    {
        Painter painter(display);
        Animation animation;
        std::string pending;
        for (;;) {
            int timeout = -1;
            if (animation.on) {
                timeout = static_cast<int>(
                    std::max<int64_t>(0, (animation.next_us - monotonic_us()) / 1000));
            }
            pollfd p{STDIN_FILENO, POLLIN, 0};
            int ready = poll(&p, 1, timeout);
            if (ready > 0) {
                char buffer[4096];
                ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                pending.append(buffer, static_cast<size_t>(n));
                size_t end;
                bool keep = true;
                while (keep && (end = pending.find('\n')) != std::string::npos) {
                    keep = run_command(painter, animation, pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
                if (!keep) {
                    break;
                }
            }
            if (animation.on && monotonic_us() >= animation.next_us) {
                paint_due_frame(painter, animation);
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
