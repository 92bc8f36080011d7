#pragma once

// One answering WebRTC peer connection over GStreamer's webrtcbin, with the data channels the
// remote side opens. The remote side always offers; on a remote offer the answer is created
// and set as the local description by the peer itself, then reported through the
// local-description callback.
//
// Threads: every callback (the peer's and its channels') runs on the peer's own thread, a
// GLib main loop over a main context of its own, one callback at a time in the order the
// events happened. Callbacks are registered before the first remote description or candidate
// is given. Everything else may be called from any thread; `close` must not be called from a
// callback unless that callback's captures outlive the peer.
//
// Candidates are exchanged as SDP attribute lines ("a=candidate:…") with the media id they
// belong to; webrtcbin's own form (without "a=", with an m-line index) stays inside.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class WebRtcPeer {
  public:
    // Numbering of the connection states (`on_state_change`).
    enum State { kNew = 0, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
    // Numbering of the ICE gathering states (`on_gathering_state_change`).
    enum GatheringState { kGatheringNew = 0, kGathering, kGatheringComplete };

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers make the first description of a process take seconds (webrtcbin loads
    // and starts its elements then); an ordinary one takes some 10 ms, the first 100 ms.
    static constexpr std::chrono::milliseconds kMaxWait{20000};
#else
    static constexpr std::chrono::milliseconds kMaxWait{2000};
#endif

    // What a remote side may make the peer do; the defaults are the agent's.
    struct Configuration {
        // "stun:host:port" each. webrtcbin takes a single STUN server: the first one is
        // used, the others are kept here only.
        std::vector<std::string> stun_servers;
        // A remote description with more m-lines is refused: webrtcbin makes an ICE transport
        // (about 3 threads and 10 descriptors) for each m-line that is not bundled. A data
        // channel needs one; a few more let an offer that also asks for audio or video in.
        size_t max_media_lines = 4;
        // Remote candidates taken in all, trickled or in a description's "a=candidate" lines:
        // webrtcbin keeps every one until the peer is closed.
        size_t max_remote_candidates = 64;
        // The longest a call waits for webrtcbin's work on one description, all of its steps
        // together. Once a wait has run out, the peer refuses descriptions and candidates
        // until webrtcbin has finished that work.
        std::chrono::milliseconds max_wait = kMaxWait;
    };

    // A data channel the remote side opened. Its open and closed callbacks run on the peer's
    // thread; set them from the data-channel callback, so that no opening is missed.
    class Channel {
      public:
        struct Impl;
        explicit Channel(std::unique_ptr<Impl> impl);
        ~Channel();
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;

        std::string label() const;
        bool is_open() const;
        void on_open(std::function<void()> callback);
        void on_closed(std::function<void()> callback);
        // One binary message; throws std::runtime_error when the channel refuses it.
        void send(const std::vector<uint8_t>& bytes);
        void close();

      private:
        friend class WebRtcPeer;
        std::unique_ptr<Impl> impl_;
    };

    using DescriptionCallback =
        std::function<void(const std::string& type, const std::string& sdp)>;
    using CandidateCallback =
        std::function<void(const std::string& candidate, const std::string& mid)>;
    using StateCallback = std::function<void(int state)>;
    using ChannelCallback = std::function<void(std::shared_ptr<Channel> channel)>;

    // Starts the peer and its thread; throws std::runtime_error when GStreamer or webrtcbin
    // is not available.
    explicit WebRtcPeer(const Configuration& configuration);
    ~WebRtcPeer();
    WebRtcPeer(const WebRtcPeer&) = delete;
    WebRtcPeer& operator=(const WebRtcPeer&) = delete;

    void on_local_description(DescriptionCallback callback);
    void on_local_candidate(CandidateCallback callback);
    void on_state_change(StateCallback callback);
    void on_gathering_state_change(StateCallback callback);
    void on_data_channel(ChannelCallback callback);

    // type "offer" or "answer". An offer is answered before this returns: the answer is set
    // as the local description, and reported on the peer's thread ahead of the candidates it
    // brings. Throws std::invalid_argument for SDP text that does not parse, has more m-lines
    // than the configuration takes or candidate lines beyond its number, or an unknown type;
    // std::runtime_error when webrtcbin refuses the description or cannot answer it, or has not
    // done so within the longest wait (its work goes on; see Configuration::max_wait).
    void set_remote_description(const std::string& sdp, const std::string& type);
    // An "a=candidate:…" line (the "a=" may be left out) and its media id. A media id that
    // no remote description named yet, or a candidate before any, goes to m-line 0 at once.
    // Throws std::invalid_argument for text that is not a candidate line of a form webrtcbin
    // can use and for candidates beyond the configuration's number, std::runtime_error while
    // webrtcbin is still at work on a description whose wait ran out.
    void add_remote_candidate(const std::string& candidate, const std::string& mid);

    // Synchronous and idempotent: once it returns no callback runs or will run (it waits for
    // a running one to return, unless called from the peer's own thread), the callbacks
    // have been released and the connection is stopped. It also waits for webrtcbin to end
    // work it is still doing, which can take long after a wait ran out.
    void close();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};
