#pragma once

#include <functional>

#include "media/capture.h"

// The stream loop's question whether anyone is there to send to, which also pauses the screen
// capture while nobody is: its frames would be grabbed and copied only to be thrown away. The
// capture resumes as soon as someone is there again, and its first frame shows the screen as it
// is then.
//
// Asked by the stream loop alone, on the agent thread, which owns the capture.
class CaptureGate {
  public:
    CaptureGate(ICapture& capture, std::function<bool()> anyone_there);

    // The answer of `anyone_there`; the capture pauses or resumes when it has changed.
    bool anyone_there();

  private:
    ICapture& capture_;
    std::function<bool()> anyone_there_;
    bool paused_ = false;
};
