#pragma once

// Tells of an encoder's failed frames without a line per frame: an encoder that trips on every
// frame would otherwise write up to one a frame interval. The first failure of a run is written
// with the library's own words; once a frame goes through again, the count of the failures
// not written follows, as the log's other limited lines give it.

#include <cstdint>

#include "media/ffmpeg_encode.h"

class EncodeFailureLog {
  public:
    // True when the frame went through.
    bool report(const ffmpeg::EncodeResult& result);

  private:
    uint64_t failures_in_a_row_ = 0;
};
