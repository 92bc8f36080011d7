/*
 * Builds and releases encoders through one launcher, with a future for each. A build's result goes
 * into a slot that the task and built_ share, so the task never touches a member of the switch.
 */
#include "core/encoder_switch.h"

#include <chrono>

EncoderSwitch::Launch EncoderSwitch::on_own_thread() {
    return [](std::function<void()> task) { return std::async(std::launch::async, task); };
}

EncoderSwitch::Launch EncoderSwitch::at_once() {
    // The task runs before this returns, so the future is already ready. An exception from the
    // task leaves this call rather than the future.
    return [](std::function<void()> task) {
        std::promise<void> done;
        task();
        done.set_value();
        return done.get_future();
    };
}

EncoderSwitch::EncoderSwitch(Launch launch) : launch_(std::move(launch)) {}

EncoderSwitch::~EncoderSwitch() {
    wait();
}

void EncoderSwitch::build(const EncoderMaker& make, uint32_t width, uint32_t height, uint32_t fps,
                          uint32_t bitrate_kbps, EncodeMode mode) {
    // The slot is shared with the task, so it outlives this call on whatever thread fills it.
    auto built = std::make_shared<std::unique_ptr<IEncoder>>();
    built_ = built;
    build_ = launch_([make, built, width, height, fps, bitrate_kbps, mode] {
        *built = make(width, height, fps, bitrate_kbps, mode);
    });
}

std::optional<std::unique_ptr<IEncoder>> EncoderSwitch::take_built() {
    // The zero wait polls without blocking the agent thread.
    if (!build_.valid() || build_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return std::nullopt;
    }
    // get() makes build_ invalid, so building() turns false, and it rethrows anything the maker
    // threw.
    build_.get();
    std::unique_ptr<IEncoder> built = std::move(*built_);
    built_.reset();
    return built;
}

void EncoderSwitch::release(std::unique_ptr<IEncoder> encoder) {
    // Waiting for the previous release keeps at most one release running, in call order.
    if (release_.valid()) {
        release_.get();
    }
    auto owned = std::make_shared<std::unique_ptr<IEncoder>>(std::move(encoder));
    release_ = launch_([owned] {
        (*owned)->shutdown();
        owned->reset();
    });
}

void EncoderSwitch::wait() {
    if (build_.valid()) {
        build_.wait();
    }
    if (release_.valid()) {
        release_.get();
    }
}
