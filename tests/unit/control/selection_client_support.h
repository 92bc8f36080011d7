#pragma once

// Other applications on a test display, as far as the clipboard is concerned: xclip copying
// and pasting, and small X clients of our own for what xclip cannot be made to do.

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace test {

// xclip holding the CLIPBOARD selection with `content` of `target` until it loses it or this
// object ends.
class XclipCopy {
  public:
    XclipCopy(const std::string& display, const std::string& content,
              const std::string& target = "UTF8_STRING");
    ~XclipCopy();
    XclipCopy(const XclipCopy&) = delete;
    XclipCopy& operator=(const XclipCopy&) = delete;

  private:
    TempDir dir_;
    pid_t pid_ = -1;
};

// What xclip pastes of the target (empty when it gets nothing within 10 s).
std::string xclip_paste(const std::string& display, const std::string& target = "UTF8_STRING");

// What a requestor of UTF8_STRING receives from the selection's owner, and whether it came
// in INCR parts.
struct ProbedText {
    bool answered = false;
    bool incremental = false;
    std::string bytes;
};
ProbedText probe_utf8(const std::string& display);

// This process's memory figures from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
size_t memory_figure(const std::string& name);
// From here on "VmHWM" is the peak resident size reached after this call.
void reset_peak_memory();
// From `before` to `after`; 0 when it shrank.
size_t growth(size_t before, size_t after);
// A text of that many 'é': its ISO 8859-1 form is half as long as its UTF-8 one.
std::string accented_text(size_t characters);

// Owns the selection with `first`; answers the first request for text with it only after
// having moved the selection to a window of its own holding `second` and waited `delay_ms`,
// and with `second` from then on. A change of content made while a reader was being answered.
class SwitchingOwner {
  public:
    SwitchingOwner(const std::string& display, std::string first, std::string second, int delay_ms);
    ~SwitchingOwner();
    SwitchingOwner(const SwitchingOwner&) = delete;
    SwitchingOwner& operator=(const SwitchingOwner&) = delete;

    // Waits until the server reports us as the owner.
    bool wait_owning();

  private:
    struct State;
    void serve();

    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace test
