/*
 * Remembers whether the capture is paused and calls pause or resume only when the callback's
 * answer differs from that state, so each change of presence gives one call.
 */
#include "core/capture_gate.h"

#include <spdlog/spdlog.h>

#include <utility>

CaptureGate::CaptureGate(ICapture& capture, std::function<bool()> anyone_there)
    : capture_(capture), anyone_there_(std::move(anyone_there)) {}

bool CaptureGate::anyone_there() {
    const bool there = anyone_there_();
    if (paused_ != there) {
        return there;  // paused while nobody is there, running while someone is
    }
    // Starts unpaused, so a first answer of false pauses at once.
    paused_ = !there;
    if (paused_) {
        capture_.pause();
        spdlog::info("Screen capture paused: nobody to send to");
    } else {
        capture_.resume();
        spdlog::info("Screen capture resumed");
    }
    return there;
}
