#pragma once

// What a stream captures: one display, whole. Leaving windows out of the picture is not
// offered: an X server composes them into one screen image.

#include <utility>

#include "os/sck/display.h"

namespace os::sck {

class ContentFilter {
  public:
    explicit ContentFilter(Display display) : display_(std::move(display)) {}

    const Display& display() const { return display_; }

  private:
    Display display_;
};

}  // namespace os::sck
