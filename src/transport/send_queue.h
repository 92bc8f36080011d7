#pragma once

// The bounded queue of outgoing WebSocket messages, filled by any thread and drained by the
// I/O thread. A message that does not fit is dropped and counted, and the drops are warned
// about at most once per warning interval, so a stalled peer can neither exhaust memory nor
// flood the log. Messages that must not be lost (small control messages whose loss would
// break a session) are taken whatever the bound; of those a peer can cause at will, at most
// one per head waits: a newer one takes the place of the one waiting, so that a peer that
// asks again and again while reading nothing grows the queue by one message, not by one per
// request.
//
// Video goes stale: a frame that has waited longer than the age bound would show the viewer the
// past. When the next message is taken such frames are dropped, and with each the later frames
// of its head (the session it is sealed for) that build on it, up to a key frame of that head.
// Once a head has lost a frame, for want of room or for its age, its frames are refused until
// its key frame is queued. Each head that lost one to its age is told once, so that its session
// can be sent a key frame: nothing else would tell it. Nothing but video is dropped for its age.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace net {

struct OutgoingMessage {
    enum class Video { None, Frame, KeyFrame };

    bool binary = false;
    // Sent as one message: head followed by body (a text message uses head alone).
    std::string head;
    std::vector<uint8_t> body;
    bool droppable = true;
    // Not droppable, and replaces a waiting replaceable message with the same key.
    bool replaceable = false;
    // What a replaceable message replaces by, with its head when empty (a text message, whose
    // head is all of it, names one). Text and binary messages never replace each other.
    std::string key;
    // A video frame of the session that head names; always droppable.
    Video video = Video::None;
    // Set by `push`.
    std::chrono::steady_clock::time_point queued{};

    size_t size() const { return head.size() + body.size(); }
    std::string replace_key() const { return (binary ? "b" : "t") + (key.empty() ? head : key); }
};

class SendQueue {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWarningInterval{10};

    explicit SendQueue(
        size_t max_bytes, std::function<Clock::time_point()> now = [] { return Clock::now(); });

    void set_max_bytes(size_t max_bytes);
    // None until set: video waits as long as other messages.
    void set_max_video_age(Clock::duration max_age);
    // False when the message was dropped for want of room, or it is a video frame (no key
    // frame) of a head whose last frame was dropped; never for one not droppable. A
    // replaceable message takes the place (in the order) of the one with its head that is
    // still waiting, if there is one.
    bool push(OutgoingMessage message);
    // The oldest waiting message after the stale video is dropped; it counts against the
    // bound until `finished`.
    std::optional<OutgoingMessage> pop();
    void finished(size_t bytes);
    // Drops every waiting message (not the one being written) and what is known of lost video;
    // not counted as drops.
    void clear();
    // Drops the waiting replaceable binary message with this head, if any, and forgets the
    // head's lost video: what they were for is gone.
    void withdraw(std::string_view head);
    // The heads that lost a video frame to the age bound since the last call, each once; a head
    // that has had a key frame queued since is left out.
    std::vector<std::string> take_lost_video();

    size_t queued_bytes() const;
    // Messages dropped for want of room, and video dropped as stale or building on a lost frame.
    uint64_t dropped() const;

  private:
    using Messages = std::list<OutgoingMessage>;

    bool replace_waiting(OutgoingMessage& message);
    bool fits(const OutgoingMessage& message) const;
    void forget_loss(std::string_view head);
    bool stale(const OutgoingMessage& message, Clock::time_point now) const;
    void drop_stale_video(Clock::time_point now);
    void count_drops(uint64_t for_room, uint64_t stale, Clock::time_point now);

    mutable std::mutex mutex_;
    size_t max_bytes_;
    std::function<Clock::time_point()> now_;
    Messages messages_;
    // The waiting replaceable messages by key.
    std::map<std::string, Messages::iterator, std::less<>> replaceable_;
    size_t waiting_bytes_ = 0;
    size_t writing_bytes_ = 0;
    Clock::duration max_video_age_ = Clock::duration::max();
    // Heads whose last video frame was dropped, so that the next one must be a key frame; and
    // those whose loss is still to be told.
    std::set<std::string, std::less<>> broken_;
    std::set<std::string, std::less<>> lost_;
    uint64_t dropped_ = 0;
    uint64_t dropped_since_warning_ = 0;
    uint64_t stale_since_warning_ = 0;
    std::optional<Clock::time_point> last_warning_;
};

}  // namespace net
