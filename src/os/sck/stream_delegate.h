#pragma once

// Told when a stream stops by itself.

#include <optional>

#include "os/sck/error.h"

namespace os::sck {

class StreamDelegate {
  public:
    virtual ~StreamDelegate() = default;
    // Called once, on the stream's capture thread, when capturing ended because of an error
    // (the X server went away, the screen could no longer be read). Not called for a stop that
    // was asked for. It must not release the stream.
    virtual void did_stop_with_error(const std::optional<Error>& error) = 0;
};

}  // namespace os::sck
