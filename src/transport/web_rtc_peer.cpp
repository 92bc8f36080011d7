#include "transport/web_rtc_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "transport/ice_candidate_line.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

using SteadyClock = std::chrono::steady_clock;

template <auto release>
struct Release {
    template <typename T>
    void operator()(T* handle) const {
        release(handle);
    }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, Release<gst_object_unref>>;
template <typename T>
using GFreePtr = std::unique_ptr<T, Release<g_free>>;
using ContextPtr = std::unique_ptr<GMainContext, Release<g_main_context_unref>>;
using LoopPtr = std::unique_ptr<GMainLoop, Release<g_main_loop_unref>>;
using PromisePtr = std::unique_ptr<GstPromise, Release<gst_promise_unref>>;
using SdpPtr = std::unique_ptr<GstSDPMessage, Release<gst_sdp_message_free>>;
using DescriptionPtr =
    std::unique_ptr<GstWebRTCSessionDescription, Release<gst_webrtc_session_description_free>>;
using ErrorPtr = std::unique_ptr<GError, Release<g_error_free>>;
using BytesPtr = std::unique_ptr<GBytes, Release<g_bytes_unref>>;

void destroy_source(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}
using SourcePtr = std::unique_ptr<GSource, Release<destroy_source>>;

// A signal handler, disconnected (and its instance let go) by `reset` or destruction.
class SignalHandler {
  public:
    SignalHandler() = default;
    SignalHandler(gpointer instance, const char* signal, GCallback callback, gpointer data)
        : instance_(G_OBJECT(g_object_ref(instance))),
          id_(g_signal_connect(instance, signal, callback, data)) {}
    SignalHandler(SignalHandler&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    SignalHandler& operator=(SignalHandler&& other) noexcept {
        if (this != &other) {
            reset();
            instance_ = std::exchange(other.instance_, nullptr);
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    ~SignalHandler() { reset(); }

    void reset() {
        if (instance_ == nullptr) {
            return;
        }
        g_signal_handler_disconnect(instance_, id_);
        g_object_unref(instance_);
        instance_ = nullptr;
    }

  private:
    GObject* instance_ = nullptr;
    gulong id_ = 0;
};

std::string error_text(const GError* error, const char* fallback) {
    return error != nullptr && error->message != nullptr ? error->message : fallback;
}

// The media ids of an SDP's m-lines, in order ("" for an m-line without one).
std::vector<std::string> media_ids(const GstSDPMessage* sdp) {
    std::vector<std::string> mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        mids.emplace_back(mid != nullptr ? mid : "");
    }
    return mids;
}

// The candidates an SDP brings in its attribute lines, at session level and in its m-lines.
size_t candidate_lines(const GstSDPMessage* sdp) {
    size_t count = 0;
    for (guint i = 0; i < gst_sdp_message_attributes_len(sdp); ++i) {
        count += g_strcmp0(gst_sdp_message_get_attribute(sdp, i)->key, "candidate") == 0;
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
        for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
            count += g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, "candidate") == 0;
        }
    }
    return count;
}

GstWebRTCSDPType sdp_type(const std::string& type) {
    if (type == "offer") {
        return GST_WEBRTC_SDP_TYPE_OFFER;
    }
    if (type == "answer") {
        return GST_WEBRTC_SDP_TYPE_ANSWER;
    }
    throw std::invalid_argument("Unknown description type: " + type);
}

#if defined(__SANITIZE_THREAD__)
// GLib hands a promise's data to the thread that settles or frees it under its own locks,
// which ThreadSanitizer cannot see; the hand-over is told to it.
void handed_over(void* data) {
    __tsan_release(data);
}
void taken_over(void* data) {
    __tsan_acquire(data);
}
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// What a request's caller and the promise's change function share: webrtcbin may settle the
// promise long after the caller has stopped waiting for it, so the promise holds a reference
// of its own, which it lets go when it is freed.
class PromiseWait {
  public:
    // A new promise that settles this wait.
    static GstPromise* new_promise(const std::shared_ptr<PromiseWait>& wait) {
        wait->held_by_promise_ = wait;
        handed_over(wait.get());
        return gst_promise_new_with_change_func(&settle, wait.get(), &release);
    }
    // True once the promise was replied to or interrupted; false when the deadline came first.
    bool wait_until(SteadyClock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return settled_; });
    }
    bool settled() {
        std::lock_guard lock(mutex_);
        return settled_;
    }

  private:
    static void settle(GstPromise*, gpointer data) {
        taken_over(data);
        auto* wait = static_cast<PromiseWait*>(data);
        // Told under the lock: the waiter, once woken, may let go of the last reference.
        std::lock_guard lock(wait->mutex_);
        wait->settled_ = true;
        wait->changed_.notify_all();
    }
    static void release(gpointer data) {
        taken_over(data);
        std::shared_ptr<PromiseWait> last =
            std::move(static_cast<PromiseWait*>(data)->held_by_promise_);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool settled_ = false;
    // Set before the promise exists, taken when it is freed.
    std::shared_ptr<PromiseWait> held_by_promise_;
};

// The DTLS elements make one certificate for the whole process, when the first of them is
// made: a third of a second here, seconds under the sanitizers. Made with the first peer,
// it is not taken out of the wait for that peer's first description.
void make_dtls_certificate() {
    static const bool made = [] {
        if (GstElement* element = gst_element_factory_make("dtlsdec", nullptr)) {
            gst_object_unref(element);
        }
        return true;
    }();
    (void)made;
}

// "stun:host:port" as webrtcbin writes a STUN server: "stun://host:port".
std::string stun_uri(const std::string& server) {
    const std::string scheme = "stun:";
    if (server.compare(0, scheme.size(), scheme) != 0) {
        throw std::invalid_argument("Not a STUN server: " + server);
    }
    return "stun://" + server.substr(scheme.size());
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// GLib keeps the old array of its string table when the table grows, which GStreamer's start
// makes it do once; unwound by frame pointers that stack ends in GLib itself. Weak: a program
// with the X11 interface has its own list (src/os/x11/ui.cpp), which holds this entry too.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\n";
}
#endif

struct WebRtcPeer::Impl : std::enable_shared_from_this<WebRtcPeer::Impl> {
    struct Callbacks {
        DescriptionCallback local_description;
        CandidateCallback local_candidate;
        StateCallback state;
        StateCallback gathering_state;
        ChannelCallback data_channel;
    };

    // The GSource that runs the queued events on the peer's thread.
    struct EventSource {
        GSource source;
        Impl* impl;
    };

    explicit Impl(const Configuration& configuration);
    ~Impl();

    void start();
    void run_loop();
    void post(std::function<void()> event);
    void run_events();
    template <typename F>
    F callback(F Callbacks::*which) {
        std::lock_guard lock(mutex);
        return callbacks.*which;
    }
    // Waits for webrtcbin's answer to a request, at most until the deadline; the promise with
    // the reply (which may be empty), or throws when webrtcbin refused the request, the peer
    // was closed meanwhile, or the deadline came first.
    PromisePtr request(const char* signal, gpointer argument, SteadyClock::time_point deadline);
    // Throws while webrtcbin is still at work on a request whose wait ran out. Under `mutex`.
    void check_not_busy();
    // Counts candidates against the configuration's number; throws std::invalid_argument,
    // counting none, when they go beyond it.
    void take_candidates(size_t count);
    void answer_offer(SteadyClock::time_point deadline);
    std::string local_mid(guint mline);
    guint remote_mline(const std::string& mid);
    void close();

    void add_channel(GstWebRTCDataChannel* raw);
    void post_channel_event(GstWebRTCDataChannel* raw, bool open);

    static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data);
    static void on_state_notify(GObject*, GParamSpec*, gpointer data);
    static void on_gathering_notify(GObject*, GParamSpec*, gpointer data);
    static void on_data_channel(GstElement*, GObject* channel, gpointer data);
    static void on_channel_open(GstWebRTCDataChannel* channel, gpointer data);
    static void on_channel_close(GstWebRTCDataChannel* channel, gpointer data);
    static gboolean dispatch_events(GSource* source, GSourceFunc, gpointer);
    static gboolean quit_loop(gpointer loop);

    // Fixed once started.
    const size_t max_media_lines;
    const size_t max_remote_candidates;
    const std::chrono::milliseconds max_wait;
    ContextPtr context;
    LoopPtr loop;
    SourcePtr events_source;
    GObjectPtr<GstElement> pipeline;
    GstElement* webrtc = nullptr;  // owned by the pipeline
    std::thread thread;

    std::mutex close_mutex;  // one close at a time
    std::mutex mutex;        // everything below
    bool closed = false;
    std::deque<std::function<void()>> events;
    Callbacks callbacks;
    std::vector<std::string> remote_mids;
    std::vector<std::string> local_mids;
    std::vector<GstPromise*> waiting;
    // The request whose wait ran out last, until webrtcbin settles it.
    std::shared_ptr<PromiseWait> overdue;
    size_t remote_candidates = 0;
    std::map<GstWebRTCDataChannel*, std::weak_ptr<Channel>> channels;
    std::vector<SignalHandler> handlers;
};

struct WebRtcPeer::Channel::Impl {
    std::shared_ptr<WebRtcPeer::Impl> peer;
    GObjectPtr<GstWebRTCDataChannel> channel;
    // Guarded by the peer's mutex.
    SignalHandler open_handler;
    SignalHandler close_handler;
    std::function<void()> on_open;
    std::function<void()> on_closed;
    // The peer's thread only.
    bool open_reported = false;
    bool close_reported = false;

    void report(bool open);
};

// -- the peer -------------------------------------------------------------------------------

WebRtcPeer::Impl::Impl(const Configuration& configuration)
    : max_media_lines(configuration.max_media_lines),
      max_remote_candidates(configuration.max_remote_candidates),
      max_wait(configuration.max_wait) {
    GError* raw_error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw_error)) {
        ErrorPtr error(raw_error);
        throw std::runtime_error("GStreamer: " + error_text(error.get(), "init failed"));
    }
    make_dtls_certificate();
    pipeline.reset(gst_pipeline_new(nullptr));
    webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline || webrtc == nullptr) {
        throw std::runtime_error("GStreamer's webrtcbin is not available");
    }
    gst_bin_add(GST_BIN(pipeline.get()), webrtc);
    // webrtcbin holds one STUN server: the first of the configuration.
    if (!configuration.stun_servers.empty()) {
        g_object_set(webrtc, "stun-server", stun_uri(configuration.stun_servers.front()).c_str(),
                     nullptr);
    }
    // Nobody reads the pipeline's messages: a flushing bus drops them as they come.
    GObjectPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline.get())));
    gst_bus_set_flushing(bus.get(), TRUE);

    context.reset(g_main_context_new());
    loop.reset(g_main_loop_new(context.get(), FALSE));
    static GSourceFuncs funcs{nullptr, nullptr, &dispatch_events, nullptr, nullptr, nullptr};
    events_source.reset(g_source_new(&funcs, sizeof(EventSource)));
    reinterpret_cast<EventSource*>(events_source.get())->impl = this;
    g_source_attach(events_source.get(), context.get());

    handlers.emplace_back(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), this);
    handlers.emplace_back(webrtc, "notify::connection-state", G_CALLBACK(on_state_notify), this);
    handlers.emplace_back(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_notify),
                          this);
    handlers.emplace_back(webrtc, "on-data-channel", G_CALLBACK(on_data_channel), this);
}

WebRtcPeer::Impl::~Impl() {
    close();
}

void WebRtcPeer::Impl::start() {
    // The thread keeps the peer alive: closed from one of its own callbacks, the peer is let
    // go while that callback still runs.
    thread = std::thread([self = shared_from_this()] { self->run_loop(); });
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        close();
        throw std::runtime_error("webrtcbin did not start");
    }
}

void WebRtcPeer::Impl::run_loop() {
    g_main_context_push_thread_default(context.get());
    g_main_loop_run(loop.get());
    g_main_context_pop_thread_default(context.get());
}

void WebRtcPeer::Impl::post(std::function<void()> event) {
    // The wake-up goes under the lock too: once `close` has set `closed` nothing here touches
    // the peer, however late webrtcbin's threads call in.
    std::lock_guard lock(mutex);
    if (closed) {
        return;
    }
    events.push_back(std::move(event));
    g_source_set_ready_time(events_source.get(), 0);
}

gboolean WebRtcPeer::Impl::dispatch_events(GSource* source, GSourceFunc, gpointer) {
    g_source_set_ready_time(source, -1);
    reinterpret_cast<EventSource*>(source)->impl->run_events();
    return G_SOURCE_CONTINUE;
}

gboolean WebRtcPeer::Impl::quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

void WebRtcPeer::Impl::run_events() {
    for (;;) {
        std::function<void()> event;
        {
            std::lock_guard lock(mutex);
            if (closed || events.empty()) {
                return;
            }
            event = std::move(events.front());
            events.pop_front();
        }
        try {
            event();
        } catch (const std::exception& e) {
            spdlog::error("WebRTC callback failed: {}", e.what());
        } catch (...) {
            spdlog::error("WebRTC callback failed");
        }
    }
}

void WebRtcPeer::Impl::check_not_busy() {
    if (overdue && !overdue->settled()) {
        throw std::runtime_error("webrtcbin is still at work on an earlier signal");
    }
    overdue.reset();
}

PromisePtr WebRtcPeer::Impl::request(const char* signal, gpointer argument,
                                     SteadyClock::time_point deadline) {
    auto wait = std::make_shared<PromiseWait>();
    PromisePtr promise(PromiseWait::new_promise(wait));
    {
        std::lock_guard lock(mutex);
        if (closed) {
            throw std::runtime_error("Peer connection is closed");
        }
        check_not_busy();
        waiting.push_back(promise.get());
    }
    g_signal_emit_by_name(webrtc, signal, argument, promise.get());
    // webrtcbin does the work on its own thread; a description with much to build can keep
    // it busy for a minute, which must not hold the caller (the relay thread).
    const bool settled = wait->wait_until(deadline);
    {
        std::lock_guard lock(mutex);
        std::erase(waiting, promise.get());
        if (!settled) {
            overdue = wait;
        }
    }
    if (!settled) {
        throw std::runtime_error("webrtcbin did not answer within " +
                                 std::to_string(max_wait.count()) + " ms");
    }
    const GstPromiseResult result = gst_promise_wait(promise.get());
    if (result != GST_PROMISE_RESULT_REPLIED) {
        throw std::runtime_error("Peer connection is closed");
    }
    const GstStructure* reply = gst_promise_get_reply(promise.get());
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
        GError* raw = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
        ErrorPtr error(raw);
        throw std::runtime_error(error_text(error.get(), "refused by webrtcbin"));
    }
    return promise;
}

void WebRtcPeer::Impl::take_candidates(size_t count) {
    std::lock_guard lock(mutex);
    // webrtcbin keeps those of a description as it keeps trickled ones.
    if (count > max_remote_candidates - remote_candidates) {
        throw std::invalid_argument("More than " + std::to_string(max_remote_candidates) +
                                    " remote candidates");
    }
    remote_candidates += count;
}

void WebRtcPeer::Impl::answer_offer(SteadyClock::time_point deadline) {
    PromisePtr created = request("create-answer", nullptr, deadline);
    GstWebRTCSessionDescription* raw = nullptr;
    const GstStructure* reply = gst_promise_get_reply(created.get());
    if (reply != nullptr) {
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    }
    DescriptionPtr answer(raw);
    if (!answer) {
        throw std::runtime_error("webrtcbin made no answer");
    }
    GFreePtr<gchar> text(gst_sdp_message_as_text(answer->sdp));
    {
        std::lock_guard lock(mutex);
        local_mids = media_ids(answer->sdp);
    }
    // Queued before the answer is set, so that it is reported ahead of every candidate that
    // setting it gathers, and only once it is in effect.
    auto applied = std::make_shared<std::promise<bool>>();
    post([this, applied = applied->get_future().share(),
          type = std::string(gst_webrtc_sdp_type_to_string(answer->type)),
          sdp = std::string(text.get())] {
        if (!applied.get()) {
            return;
        }
        if (auto report = callback(&Callbacks::local_description)) {
            report(type, sdp);
        }
    });
    try {
        request("set-local-description", answer.get(), deadline);
    } catch (...) {
        applied->set_value(false);
        throw;
    }
    applied->set_value(true);
}

std::string WebRtcPeer::Impl::local_mid(guint mline) {
    std::lock_guard lock(mutex);
    for (const auto* mids : {&local_mids, &remote_mids}) {
        if (mline < mids->size() && !(*mids)[mline].empty()) {
            return (*mids)[mline];
        }
    }
    return std::to_string(mline);
}

guint WebRtcPeer::Impl::remote_mline(const std::string& mid) {
    std::lock_guard lock(mutex);
    for (size_t i = 0; i < remote_mids.size(); ++i) {
        if (remote_mids[i] == mid) {
            return static_cast<guint>(i);
        }
    }
    return 0;
}

void WebRtcPeer::Impl::close() {
    std::lock_guard serial(close_mutex);
    // Let go once the lock is released: an event may hold the last reference to a channel,
    // whose release takes the lock.
    std::deque<std::function<void()>> dropped;
    Callbacks released;
    std::vector<std::shared_ptr<Channel>> open_channels;
    {
        std::lock_guard lock(mutex);
        if (closed) {
            return;
        }
        closed = true;
        dropped = std::exchange(events, {});
        released = std::exchange(callbacks, {});
        for (GstPromise* promise : waiting) {
            gst_promise_interrupt(promise);
        }
        for (auto& [raw, weak] : channels) {
            if (auto channel = weak.lock()) {
                open_channels.push_back(std::move(channel));
            }
        }
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    handlers.clear();
    {
        std::lock_guard lock(mutex);
        for (auto& channel : open_channels) {
            channel->impl_->open_handler.reset();
            channel->impl_->close_handler.reset();
            channel->impl_->on_open = nullptr;
            channel->impl_->on_closed = nullptr;
        }
    }
    if (thread.joinable()) {
        GSource* quit = g_idle_source_new();
        g_source_set_callback(quit, &quit_loop, loop.get(), nullptr);
        g_source_attach(quit, context.get());
        g_source_unref(quit);
        // From a callback the thread cannot wait for itself: it ends when the callback returns.
        if (std::this_thread::get_id() == thread.get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void WebRtcPeer::Impl::on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (candidate == nullptr || candidate[0] == '\0') {
        return;
    }
    self->post([self, mline, text = std::string(candidate)] {
        const std::string mid = self->local_mid(mline);
        if (auto report = self->callback(&Callbacks::local_candidate)) {
            report("a=" + text, mid);
        }
    });
}

void WebRtcPeer::Impl::on_state_notify(GObject* object, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(object, "connection-state", &state, nullptr);
    int number = kNew;
    switch (state) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            number = kNew;
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            number = kConnecting;
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            number = kConnected;
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            number = kDisconnected;
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            number = kFailed;
            break;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            number = kClosed;
            break;
    }
    self->post([self, number] {
        if (auto report = self->callback(&Callbacks::state)) {
            report(number);
        }
    });
}

void WebRtcPeer::Impl::on_gathering_notify(GObject* object, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(object, "ice-gathering-state", &state, nullptr);
    int number = kGatheringNew;
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) {
        number = kGathering;
    } else if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
        number = kGatheringComplete;
    }
    self->post([self, number] {
        if (auto report = self->callback(&Callbacks::gathering_state)) {
            report(number);
        }
    });
}

void WebRtcPeer::Impl::on_data_channel(GstElement*, GObject* channel, gpointer data) {
    static_cast<Impl*>(data)->add_channel(GST_WEBRTC_DATA_CHANNEL(channel));
}

void WebRtcPeer::Impl::add_channel(GstWebRTCDataChannel* raw) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex);
        if (closed) {
            return;
        }
        auto impl = std::make_unique<Channel::Impl>();
        impl->peer = shared_from_this();
        impl->channel.reset(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(raw)));
        channel = std::make_shared<Channel>(std::move(impl));
        channels[raw] = channel;
        // Connected before the channel is reported, so that no opening or closing is missed;
        // an opening before this is caught up below.
        channel->impl_->open_handler =
            SignalHandler(raw, "on-open", G_CALLBACK(on_channel_open), this);
        channel->impl_->close_handler =
            SignalHandler(raw, "on-close", G_CALLBACK(on_channel_close), this);
    }
    post([this, channel] {
        if (auto report = callback(&Callbacks::data_channel)) {
            report(channel);
        }
    });
    if (channel->is_open()) {
        post_channel_event(raw, true);
    }
}

void WebRtcPeer::Impl::post_channel_event(GstWebRTCDataChannel* raw, bool open) {
    std::weak_ptr<Channel> weak;
    {
        std::lock_guard lock(mutex);
        auto it = channels.find(raw);
        if (it == channels.end()) {
            return;
        }
        weak = it->second;
    }
    post([weak, open] {
        if (auto channel = weak.lock()) {
            channel->impl_->report(open);
        }
    });
}

void WebRtcPeer::Impl::on_channel_open(GstWebRTCDataChannel* channel, gpointer data) {
    static_cast<Impl*>(data)->post_channel_event(channel, true);
}

void WebRtcPeer::Impl::on_channel_close(GstWebRTCDataChannel* channel, gpointer data) {
    static_cast<Impl*>(data)->post_channel_event(channel, false);
}

// -- its channels ---------------------------------------------------------------------------

void WebRtcPeer::Channel::Impl::report(bool open) {
    bool& reported = open ? open_reported : close_reported;
    if (reported) {
        return;
    }
    reported = true;
    std::function<void()> callback;
    {
        std::lock_guard lock(peer->mutex);
        callback = open ? on_open : on_closed;
    }
    if (callback) {
        callback();
    }
}

WebRtcPeer::Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebRtcPeer::Channel::~Channel() {
    std::lock_guard lock(impl_->peer->mutex);
    impl_->open_handler.reset();
    impl_->close_handler.reset();
    auto it = impl_->peer->channels.find(impl_->channel.get());
    if (it != impl_->peer->channels.end() && it->second.expired()) {
        impl_->peer->channels.erase(it);
    }
}

std::string WebRtcPeer::Channel::label() const {
    gchar* raw = nullptr;
    g_object_get(impl_->channel.get(), "label", &raw, nullptr);
    GFreePtr<gchar> label(raw);
    return label ? label.get() : "";
}

bool WebRtcPeer::Channel::is_open() const {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(impl_->channel.get(), "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

void WebRtcPeer::Channel::on_open(std::function<void()> callback) {
    std::lock_guard lock(impl_->peer->mutex);
    impl_->on_open = std::move(callback);
}

void WebRtcPeer::Channel::on_closed(std::function<void()> callback) {
    std::lock_guard lock(impl_->peer->mutex);
    impl_->on_closed = std::move(callback);
}

void WebRtcPeer::Channel::send(const std::vector<uint8_t>& bytes) {
    BytesPtr data(g_bytes_new(bytes.data(), bytes.size()));
    GError* raw = nullptr;
    if (!gst_webrtc_data_channel_send_data_full(impl_->channel.get(), data.get(), &raw)) {
        ErrorPtr error(raw);
        throw std::runtime_error(error_text(error.get(), "the channel refused the message"));
    }
}

void WebRtcPeer::Channel::close() {
    {
        std::lock_guard lock(impl_->peer->mutex);
        // Once the peer has stopped there is no association left to close it on.
        if (impl_->peer->closed) {
            return;
        }
    }
    gst_webrtc_data_channel_close(impl_->channel.get());
}

// -- the public face ------------------------------------------------------------------------

WebRtcPeer::WebRtcPeer(const Configuration& configuration)
    : impl_(std::make_shared<Impl>(configuration)) {
    impl_->start();
}

WebRtcPeer::~WebRtcPeer() {
    close();
}

void WebRtcPeer::on_local_description(DescriptionCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->callbacks.local_description = std::move(callback);
}
void WebRtcPeer::on_local_candidate(CandidateCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->callbacks.local_candidate = std::move(callback);
}
void WebRtcPeer::on_state_change(StateCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->callbacks.state = std::move(callback);
}
void WebRtcPeer::on_gathering_state_change(StateCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->callbacks.gathering_state = std::move(callback);
}
void WebRtcPeer::on_data_channel(ChannelCallback callback) {
    std::lock_guard lock(impl_->mutex);
    impl_->callbacks.data_channel = std::move(callback);
}

void WebRtcPeer::set_remote_description(const std::string& sdp, const std::string& type) {
    const auto deadline = SteadyClock::now() + impl_->max_wait;
    const GstWebRTCSDPType kind = sdp_type(type);
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new(&raw);
    SdpPtr message(raw);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                     static_cast<guint>(sdp.size()), message.get()) != GST_SDP_OK ||
        gst_sdp_message_medias_len(message.get()) == 0) {
        throw std::invalid_argument("Invalid SDP description");
    }
    if (const guint count = gst_sdp_message_medias_len(message.get());
        count > impl_->max_media_lines) {
        throw std::invalid_argument("SDP description with " + std::to_string(count) +
                                    " m-lines; at most " + std::to_string(impl_->max_media_lines) +
                                    " are taken");
    }
    impl_->take_candidates(candidate_lines(message.get()));
    std::vector<std::string> mids = media_ids(message.get());
    DescriptionPtr description(gst_webrtc_session_description_new(kind, message.release()));
    impl_->request("set-remote-description", description.get(), deadline);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->remote_mids = std::move(mids);
    }
    // Answered here, before the next signal is taken.
    if (kind == GST_WEBRTC_SDP_TYPE_OFFER) {
        impl_->answer_offer(deadline);
    }
}

void WebRtcPeer::add_remote_candidate(const std::string& candidate, const std::string& mid) {
    std::string line = candidate.compare(0, 2, "a=") == 0 ? candidate.substr(2) : candidate;
    // webrtcbin drops a line it cannot read without a word.
    if (!is_ice_candidate_line(line)) {
        throw std::invalid_argument("Invalid candidate format");
    }
    const guint mline = impl_->remote_mline(mid);
    {
        std::lock_guard lock(impl_->mutex);
        // Queued behind the work still going on, it would wait there with all that follow.
        impl_->check_not_busy();
    }
    impl_->take_candidates(1);
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mline, line.c_str());
}

void WebRtcPeer::close() {
    impl_->close();
}
