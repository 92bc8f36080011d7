#include "core/capture_gate.h"

#include <spdlog/spdlog.h>

CaptureGate::CaptureGate(ICapture& capture, std::function<bool()> anyone_there)
    : capture_(capture), anyone_there_(std::move(anyone_there)) {}

bool CaptureGate::anyone_there() {
    const bool there = anyone_there_();
    if (there == !paused_) {
        return there;
    }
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
