#pragma once

// The encoder a mode switch asks for is built, and the one it replaces released, off the agent
// thread when the loop's owner wants it so: each takes tens of milliseconds (x264 opens, or
// joins its threads), and meanwhile the capture's one-frame mailbox would keep only the newest
// of the frames painted. Run at once (the default), the switch is the synchronous step it was.
//
// Owned and called by the agent thread; the tasks it launches touch nothing but the encoder
// they build or release. Destruction waits for both.

#include <functional>
#include <future>
#include <memory>
#include <optional>

#include "media/encoder.h"

using EncoderMaker = std::function<std::unique_ptr<IEncoder>(
    uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps, EncodeMode mode)>;

class EncoderSwitch {
  public:
    // Runs a task, and tells through the future when it is done.
    using Launch = std::function<std::future<void>(std::function<void()>)>;

    // The task on a thread of its own.
    static Launch on_own_thread();
    // The task in the call itself.
    static Launch at_once();

    explicit EncoderSwitch(Launch launch = at_once());
    ~EncoderSwitch();
    EncoderSwitch(const EncoderSwitch&) = delete;
    EncoderSwitch& operator=(const EncoderSwitch&) = delete;

    // Starts building an encoder; one at a time.
    void build(const EncoderMaker& make, uint32_t width, uint32_t height, uint32_t fps,
               uint32_t bitrate_kbps, EncodeMode mode);
    // A build was started and its result not taken yet.
    bool building() const { return build_.valid(); }
    // Once the build is done: what it made, none when it failed. Nothing while it runs.
    std::optional<std::unique_ptr<IEncoder>> take_built();
    // Shuts the encoder down and frees it, after any release before it.
    void release(std::unique_ptr<IEncoder> encoder);
    // Waits until nothing is being built or released.
    void wait();

  private:
    Launch launch_;
    std::future<void> build_;
    std::shared_ptr<std::unique_ptr<IEncoder>> built_;
    std::future<void> release_;
};
