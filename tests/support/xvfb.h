#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

// A private X server (Xvfb) on a free display number, started on construction and ended on
// destruction. The display name is ready for XOpenDisplay once the constructor returns. The
// server also ends (SIGKILL) when the thread that constructed it ends, so a test process that
// is killed outright leaves no server behind: construct it on a thread that outlives its use.
class Xvfb {
  public:
    struct Options {
        int width = 1920;
        int height = 1080;
        int depth = 24;
        std::vector<std::string> extra_args;
    };

    Xvfb();
    explicit Xvfb(Options options);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Ends the server at once (SIGKILL) and reaps it; harmless when it has already ended.
    void kill();

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace test
