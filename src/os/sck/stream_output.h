#pragma once

// Receives a stream's samples.

#include "os/media/sample_buffer.h"

namespace os::sck {

enum class OutputType : int {
    screen = 0,
    audio = 1,
};

class StreamOutput {
  public:
    virtual ~StreamOutput() = default;
    // Called on the serial queue given with the output, one sample at a time. The sample's
    // image buffer counts against the stream's queue depth until every reference to it is
    // dropped.
    virtual void did_output_sample_buffer(const media::SampleBufferRef& sample,
                                          OutputType type) = 0;
};

}  // namespace os::sck
