/*
 * Collapses runs of encoder failures into one logged line, plus a count of the lines left out once
 * a frame succeeds again.
 */
#include "media/encode_failure_log.h"

#include <spdlog/spdlog.h>

bool EncodeFailureLog::report(const ffmpeg::EncodeResult& result) {
    if (result.step == ffmpeg::EncodeStep::Done) {
        // The first failure of the run was already written, so only the others count as left out.
        if (failures_in_a_row_ > 1) {
            spdlog::error("Left out {} similar lines", failures_in_a_row_ - 1);
        }
        failures_in_a_row_ = 0;
        return true;
    }
    // The post-increment makes only the first failure of a run write a line.
    if (failures_in_a_row_++ == 0) {
        const char* step = result.step == ffmpeg::EncodeStep::SendFailed
                               ? "Error sending frame to encoder"
                               : "Error receiving packet from encoder";
        spdlog::error("{}: {}", step, ffmpeg::error_text(result.error));
    }
    return false;
}
