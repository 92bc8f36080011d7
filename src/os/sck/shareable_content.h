#pragma once

// What the process may capture: the displays of the X server named by $DISPLAY, and for a
// stream that records audio, the sound of the sound server the environment names.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "os/sck/display.h"
#include "os/sck/error.h"

namespace os::sck {

class ShareableContent {
  public:
    using CompletionHandler =
        std::function<void(std::shared_ptr<ShareableContent> content, std::optional<Error> error)>;

    explicit ShareableContent(std::vector<Display> displays) : displays_(std::move(displays)) {}

    // The main display first.
    const std::vector<Display>& displays() const { return displays_; }

    // Reads the displays and calls `handler` once, on a thread of its own, with the content or
    // with an error (no content then). Returns at once; the handler and what it holds are kept
    // until it has run. Any thread may call it.
    static void get_shareable_content(CompletionHandler handler);
    // The same for a stream that records what the system plays: besides the displays, a sound
    // server must answer within 10 s and have a default sink; otherwise the handler gets an
    // error and no content. The platform lists its sound with the displays; a sound server
    // here may be missing, which only this query looks at, so that screen capture never waits
    // for one.
    static void get_shareable_audio_content(CompletionHandler handler);

  private:
    std::vector<Display> displays_;
};

}  // namespace os::sck
