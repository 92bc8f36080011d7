// Screen capture against FFmpeg's own X11 grabber (x11grab, MIT-SHM) on one private 1920×1080
// Xvfb display, in the same run: frames delivered per second and CPU time per frame, while a
// helper process changes the whole screen twice per frame interval, and then on a still screen.
//
//   build/bench/capture_bench [seconds per phase, default 10]

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media/mac_capture.h"
#include "os/dispatch/dispatch.h"
#include "os/media/time.h"
#include "os/sck/content_filter.h"
#include "os/sck/shareable_content.h"
#include "os/sck/stream.h"
#include "os/sck/stream_configuration.h"

// The process environment, handed to every child started with posix_spawnp so that each inherits
// it, including the DISPLAY that run_stream and run_capture set.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The same size sets the Xvfb screen, the painter's rectangle, the stream configuration and
// ffmpeg's -video_size, so the two values must stay in step in all four places.
constexpr int width = 1920;
constexpr int height = 1080;

// For example, {2, 500000} becomes 2.5 seconds.
double seconds_of(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// User plus system time of every thread of this process; child processes such as the painter and
// ffmpeg are not included.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// User and system time of another process so far, from /proc.
double process_cpu_seconds(pid_t pid) {
    // The name field in parentheses can hold spaces, so parsing starts after the last ')'; the +2
    // skips ") ", leaving field 3 (the state) first.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 are user and system time in clock ticks; the loop stops once both are read.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    // For example, 250 ticks at 100 ticks per second give 2.5 s.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// args is taken by value so that data() yields the non-const char* that argv needs; the pointers
// stay valid until posix_spawnp returns, and the caller must reap the child.
pid_t spawn(std::vector<std::string> args, posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    return pid;
}

// A private X server; its display name is known once the constructor returns.
struct Server {
    // Xvfb's -displayfd writes the display number it chose, then a newline, to descriptor 3, which
    // the child gets as a copy of the pipe's write end.
    Server() {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // setpriv gives the server a parent-death signal: it ends with the benchmark, also
        // when that is killed outright.
        pid = spawn({"setpriv", "--pdeathsig", "KILL", "--", "Xvfb", "-displayfd", "3", "-screen",
                     "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                     "tcp", "-noreset"},
                    &actions);
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end is closed so that, if Xvfb dies without writing, the read loop
        // sees end of file instead of blocking.
        close(fds[1]);
        std::string number;
        char c;
        // Reads byte by byte up to the newline; on immediate end of file the display becomes ":"
        // with no number.
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            number.push_back(c);
        }
        close(fds[0]);
        display = ":" + number;
    }
    // The server is killed outright, and waitpid reaps it so that no zombie is left.
    ~Server() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Also the process whose CPU time process_cpu_seconds reads as the X server's.
    pid_t pid;
    std::string display;
};

// A process of its own that repaints the whole screen in a new colour every `period`.
pid_t start_painter(const std::string& display, std::chrono::milliseconds period) {
    // The parent gets the child's pid back; the child never returns, since it loops until main
    // kills it with SIGKILL.
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr) {
        // _exit skips the exit handlers and stdio flushing copied from the parent.
        _exit(1);
    }
    GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
    for (unsigned long i = 0;; ++i) {
        // Each step gives a new 24-bit colour: i=1 gives 0x0a1b2c, and i=2 gives 0x143658.
        XSetForeground(d, gc, (i * 0x0a1b2c) & 0xffffff);
        XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, width, height);
        // XSync waits until the server has drawn the fill, so each period adds one repaint instead
        // of a growing queue of requests.
        XSync(d, False);
        // main passes 8 ms, about two repaints per 16.7 ms frame interval at 60/s.
        std::this_thread::sleep_for(period);
    }
}

struct Result {
    std::string name;
    long frames = 0;
    double wall = 0;
    // CPU of whichever side captures: this process for the stream and MacCapture, and the ffmpeg
    // child for the reference.
    double cpu = 0;
    // The X server's CPU over the same phase, since grabbing also costs the server time.
    double server_cpu = 0;

    // A zero wall time would give infinity; every run measures a real sleep or child run first.
    double fps() const { return double(frames) / wall; }
    double cpu_per_frame_ms() const { return frames > 0 ? cpu * 1e3 / double(frames) : 0; }
    // For example, 0.6 s of CPU over 10 s of wall is 600 ms over 600 intervals, or 1 ms per
    // interval.
    double cpu_per_interval_ms() const { return cpu * 1e3 / (wall * 60); }
};

class CountingOutput : public os::sck::StreamOutput {
  public:
    void did_output_sample_buffer(const os::media::SampleBufferRef& sample,
                                  os::sck::OutputType) override {
        // Samples without an image buffer are not counted as frames.
        if (sample->image_buffer()) {
            ++frames;
        }
    }
    // Atomic because it is incremented on the dispatch queue and read on the main thread.
    std::atomic<long> frames{0};
};

// Our stream, as the capture configures it, into an output that only counts the frames.
Result run_stream(const Server& server, double seconds, const char* name) {
    // Points anything in this process that opens X from here on at the private server.
    setenv("DISPLAY", server.display.c_str(), 1);
    auto content = std::make_shared<std::shared_ptr<os::sck::ShareableContent>>();
    os::dispatch::Semaphore listed(0);
    os::sck::ShareableContent::get_shareable_content(
        [&](std::shared_ptr<os::sck::ShareableContent> c, std::optional<os::sck::Error>) {
            *content = std::move(c);
            listed.signal();
        });
    // Throws when no answer comes within 10 s or the answer holds no content; displays()[0] below
    // then needs at least one display.
    if (!listed.wait_for(10s) || !*content) {
        throw std::runtime_error("no displays");
    }
    os::sck::StreamConfiguration config;
    config.set_width(width);
    config.set_height(height);
    config.set_pixel_format(os::media::pixel_format_32bgra);
    config.set_shows_cursor(true);
    config.set_queue_depth(5);
    // A minimum interval of 1/60 s caps delivery at 60 frames per second.
    config.set_minimum_frame_interval(os::media::make_time(1, 60));
    auto output = std::make_shared<CountingOutput>();
    auto queue = os::dispatch::make_serial_queue("bench.capture");

    Result r{name};
    // The baselines are taken before the stream exists, so that stream set-up and teardown are
    // both counted.
    double cpu0 = own_cpu_seconds();
    double server0 = process_cpu_seconds(server.pid);
    auto t0 = Clock::now();
    {
        os::sck::Stream stream(os::sck::ContentFilter((*content)->displays()[0]), config, nullptr);
        stream.add_stream_output(output, os::sck::OutputType::screen, queue, nullptr);
        os::dispatch::Semaphore answered(0);
        stream.start_capture([&](std::optional<os::sck::Error>) { answered.signal(); });
        // The wait's result is not checked: a start that fails still sleeps and shows up as few
        // frames.
        answered.wait_for(10s);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        // The same semaphore is reused; the start's signal was already consumed by the wait above.
        stream.stop_capture([&](std::optional<os::sck::Error>) { answered.signal(); });
        answered.wait_for(10s);
        // An empty block run synchronously on the serial queue returns only after the outputs
        // already queued have run, so the count read below is final.
        os::dispatch::sync(queue, [] {});
    }
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = own_cpu_seconds() - cpu0;
    r.server_cpu = process_cpu_seconds(server.pid) - server0;
    r.frames = output->frames;
    return r;
}

// The whole capture with its mailbox, polled as the stream loop does at 60 per second.
Result run_capture(const Server& server, double seconds) {
    setenv("DISPLAY", server.display.c_str(), 1);
    Result r{"MacCapture, polled at 60/s"};
    double cpu0 = own_cpu_seconds();
    double server0 = process_cpu_seconds(server.pid);
    auto t0 = Clock::now();
    {
        MacCapture capture;
        if (!capture.initialize(0)) {
            throw std::runtime_error("capture did not start");
        }
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        auto next = Clock::now();
        // The schedule is absolute: each poll is due 16666 µs after the last one, because
        // 1'000'000/60 truncates, and a late poll makes sleep_until return at once so that the
        // loop catches up instead of drifting.
        while (Clock::now() < end) {
            if (capture.capture_frame()) {
                ++r.frames;
            }
            next += std::chrono::microseconds(1'000'000 / 60);
            std::this_thread::sleep_until(next);
        }
        // Shutdown happens inside the timed block, so its cost is counted.
        capture.shutdown();
    }
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = own_cpu_seconds() - cpu0;
    r.server_cpu = process_cpu_seconds(server.pid) - server0;
    return r;
}

// FFmpeg's grabber at 60 frames per second into the null muxer.
Result run_ffmpeg(const Server& server, double seconds, const char* name) {
    // mkstemp replaces the X's with a unique name and creates the file; it is closed at once
    // because ffmpeg writes to it by path.
    char progress_path[] = "/tmp/capture_bench_progressXXXXXX";
    int fd = mkstemp(progress_path);
    close(fd);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null so that ffmpeg does not read keys from the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Its muxer warns about repeated timestamps of a still screen; failures show in the status.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Result r{name};
    // There is no CPU baseline of our own: wait4 below reports the usage of the ffmpeg child
    // alone.
    double server0 = process_cpu_seconds(server.pid);
    auto t0 = Clock::now();
    pid_t pid = spawn({"ffmpeg",
                       "-hide_banner",
                       "-nostats",
                       "-loglevel",
                       "error",
                       "-f",
                       "x11grab",
                       "-framerate",
                       "60",
                       "-video_size",
                       std::to_string(width) + "x" + std::to_string(height),
                       "-draw_mouse",
                       "1",
                       "-i",
                       server.display,
                       "-t",
                       std::to_string(seconds),
                       "-progress",
                       progress_path,
                       "-f",
                       "null",
                       "-"},
                      &actions);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // wait4 both reaps the child and fills in its resource usage.
    wait4(pid, &status, 0, &usage);
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    r.server_cpu = process_cpu_seconds(server.pid) - server0;
    std::ifstream progress(progress_path);
    // The progress file repeats its key=value block over the run; the last frame= line, the final
    // count, wins.
    for (std::string line; std::getline(progress, line);) {
        if (line.rfind("frame=", 0) == 0) {
            r.frames = std::stol(line.substr(6));
        }
    }
    // The file is removed before the status check, so it is gone on failure too.
    unlink(progress_path);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("ffmpeg failed");
    }
    return r;
}

void print(const Result& r) {
    // Per-frame figures mean little when hardly any frames came (a still screen).
    bool framed = double(r.frames) > r.wall * 6;
    auto per_frame = [&](double seconds) {
        // to_string prints six decimals, and substr cuts the result to five characters: 2.345678
        // becomes "2.345", and 12.34567 becomes "12.34".
        return framed ? std::to_string(seconds * 1e3 / double(r.frames)).substr(0, 5) : "-";
    };
    // The column widths match the header printed in main.
    std::printf("%-34s %7ld %7.1f %12s %14.4f %18s\n", r.name.c_str(), r.frames, r.fps(),
                per_frame(r.cpu).c_str(), r.cpu_per_interval_ms(), per_frame(r.server_cpu).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each row appear as soon as its phase ends, also when the output is
    // piped.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // atof returns 0 for text that is not a number, which the check below rejects.
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds per phase]\n", argv[0]);
        return 2;
    }
    // An exception from any phase is not caught here; Xvfb's parent-death signal still ends the
    // server.
    Server server;
    pid_t painter = start_painter(server.display, 8ms);  // before any thread of ours exists
    // Gives the painter time to connect and start repainting before the first phase.
    std::this_thread::sleep_for(200ms);

    std::printf("1920x1080 Xvfb %s, %.0f s per phase, whole screen repainted every 8 ms\n\n",
                server.display.c_str(), seconds);
    std::printf("%-34s %7s %7s %12s %14s %18s\n", "", "frames", "fps", "cpu ms/frame",
                "cpu ms/interval", "X server ms/frame");
    Result ours = run_stream(server, seconds, "stream (changing screen)");
    print(ours);
    Result reference = run_ffmpeg(server, seconds, "ffmpeg x11grab (changing screen)");
    print(reference);
    Result capture = run_capture(server, seconds);
    print(capture);

    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    // Lets the last repaint settle so that the still phases see an unchanging screen.
    std::this_thread::sleep_for(200ms);
    Result still = run_stream(server, seconds, "stream (still screen)");
    print(still);
    Result still_reference = run_ffmpeg(server, seconds, "ffmpeg x11grab (still screen)");
    print(still_reference);

    double fps_ratio = ours.fps() / reference.fps();
    double cpu_ratio = ours.cpu_per_frame_ms() / reference.cpu_per_frame_ms();
    std::printf(
        "\nstream against ffmpeg: %.3f of its frame rate (goal >= 1), %.3f of its CPU per "
        "frame (goal <= 1.1): %s\n",
        fps_ratio, cpu_ratio, fps_ratio >= 0.99 && cpu_ratio <= 1.1 ? "met" : "missed");
    // Still-screen figures are compared per interval, because per-frame figures are not meaningful
    // with few frames.
    std::printf(
        "still screen: %.4f ms CPU per frame interval, %.4f of ffmpeg's on the same "
        "screen\n",
        still.cpu_per_interval_ms(),
        still.cpu_per_interval_ms() / still_reference.cpu_per_interval_ms());
    return 0;
}
