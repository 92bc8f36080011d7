#pragma once

// An error of the screen-capture layer, with a text for people.

#include <string>
#include <utility>

namespace os::sck {

enum class ErrorCode {
    no_display = -3801,         // the X display cannot be opened or shows nothing
    failed_to_start = -3802,    // the capture could not be set up on the X server
    invalid_parameter = -3803,  // a filter, configuration or output the stream cannot use
    already_started = -3807,    // start on a running stream
    not_started = -3808,        // stop on a stream that is not running
    connection_lost = -3815,    // the X server went away while capturing
    capture_failed = -3816,     // the X server refused to hand out the screen's picture
    no_sound_server = -3820,    // no sound server answers, or it has no default sink
};

class Error {
  public:
    Error(ErrorCode code, std::string description)
        : code_(code), description_(std::move(description)) {}

    ErrorCode code() const { return code_; }
    const std::string& localized_description() const { return description_; }

  private:
    ErrorCode code_;
    std::string description_;
};

}  // namespace os::sck
