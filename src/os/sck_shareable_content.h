#pragma once

// What the process may capture: the displays of the X server named by $DISPLAY.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "os/sck_display.h"
#include "os/sck_error.h"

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

  private:
    std::vector<Display> displays_;
};

}  // namespace os::sck
