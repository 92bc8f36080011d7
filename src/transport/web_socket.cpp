// The one translation unit that sees Boost.Beast: everything that depends on it stays here so
// the rest of the code base compiles without it.
#include "transport/web_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>

#include "transport/callback_thread.h"
#include "transport/host_resolver.h"
#include "transport/reconnect_backoff.h"
#include "transport/send_queue.h"
#include "transport/wire/log_rate_limiter.h"
#include "transport/ws_url.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// One limit for the whole connect operation, which tries the resolved addresses in turn until one
// accepts; it does not restart per address.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// Used twice: as the TCP stream expiry for the TLS handshake, and as the WebSocket layer's
// handshake limit for the HTTP upgrade.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// How long `stop` lets the closing handshake take before it closes the socket itself.
constexpr auto kStopGrace = std::chrono::seconds(2);
// Larger write chunks mean fewer system calls (and TLS records) per video frame.
constexpr size_t kWriteBufferBytes = 64 * 1024;
// What the kernel holds unsent cannot be dropped once it is stale: beyond this much the rest
// waits in the send queue, where the video age bound reaches it. What is in flight is not
// limited by it, and so neither is the throughput.
constexpr int kMaxUnsentBytes = 16 * 1024;
// Beyond this the read buffer is given back once a message has been taken out of it.
constexpr size_t kKeptReadBufferBytes = 1u << 20;
// Reported when the connection ends without a close frame from the peer: ping timeouts, aborts and
// every other I/O error.
constexpr uint16_t kAbnormalClosure = 1006;
// Reported when an inbound message exceeds `read_message_max`, which fails the read with
// `message_too_big`.
constexpr uint16_t kMessageTooBig = 1009;

// The values the public setters write, read by `Impl::start` and by each connection through
// `ConnectionOwner::settings` on the I/O thread while it runs.
struct Settings {
    std::string url;
    std::chrono::seconds ping_interval{0};
    bool automatic_reconnection = false;
    std::chrono::milliseconds min_wait{1000};
    std::chrono::milliseconds max_wait{30000};
    size_t max_message_size = WebSocket::kDefaultMaxMessageSize;
    size_t max_text_message_size = WebSocket::kDefaultMaxTextMessageSize;
    size_t max_send_queue_bytes = WebSocket::kDefaultMaxSendQueueBytes;
    std::chrono::milliseconds max_video_age = WebSocket::kDefaultMaxVideoAge;
    size_t max_callback_backlog_bytes = WebSocket::kDefaultMaxCallbackBacklogBytes;
    OnMessageCallback callback;
};

// What a connection needs of its owner; every call is made on the I/O thread.
class ConnectionOwner {
  public:
    virtual void connection_opened() = 0;
    // Called once per connection from `finish`, and also from `Impl::attempt` for an unparsable
    // URL. The event is what the callback would be told; the owner may withhold it.
    virtual void connection_ended(std::optional<WebSocketMessage> event) = 0;
    virtual CallbackThread& callbacks() = 0;
    virtual SendQueue& send_queue() = 0;
    virtual const Settings& settings() const = 0;

  protected:
    // Protected and non-virtual: owners are never destroyed through this interface.
    ~ConnectionOwner() = default;
};

// Lets `Impl` hold either the plain or the TLS instantiation of `StreamConnection` behind one
// `shared_ptr`.
class Connection {
  public:
    virtual ~Connection() = default;
    virtual void run() = 0;
    virtual void kick_write() = 0;
    virtual void close(uint16_t code, const std::string& reason) = 0;
    // Ends the connection at once, without a closing handshake.
    virtual void abort() = 0;
    // True only between a successful WebSocket handshake and `finish`.
    virtual bool is_open() const = 0;
};

// Turns the resolver's getaddrinfo-style code into an asio error, so that `finish` can word it
// through `error_code::message`. For example, `EAI_NONAME` becomes `host_not_found`.
error_code lookup_error(int error) {
    switch (error) {
        case EAI_AGAIN:
            return asio::error::host_not_found_try_again;
        case EAI_SERVICE:
            return asio::error::service_not_found;
        case EAI_NONAME:
#ifdef EAI_NODATA
        case EAI_NODATA:
#endif
        // Reached when `on_resolve` gets error 0 with an empty address list.
        case 0:  // an answer without addresses
            return asio::error::host_not_found;
        default:
            return asio::error::no_recovery;
    }
}

WebSocketMessage error_event(std::string reason) {
    WebSocketMessage event;
    event.type = WebSocketMessageType::Error;
    event.error_reason = std::move(reason);
    return event;
}

WebSocketMessage close_event(uint16_t code, std::string reason) {
    WebSocketMessage event;
    event.type = WebSocketMessageType::Close;
    event.close_code = code;
    event.close_reason = std::move(reason);
    return event;
}

// One connection attempt and, when it opens, the connection itself. NextLayer is a plain or
// a TLS TCP stream. Lives on the I/O thread, kept alive by its pending handlers.
template <class NextLayer>
class StreamConnection final : public Connection,
                               public std::enable_shared_from_this<StreamConnection<NextLayer>> {
  public:
    // False only for the plain `beast::tcp_stream`. It selects the TLS steps at compile time.
    static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

    // The trailing arguments build the next layer inside `websocket::stream`: `(io)` for plain
    // TCP, `(io, ssl context)` for TLS.
    template <class... Args>
    StreamConnection(ConnectionOwner& owner, const WsUrl& url, asio::io_context& io,
                     Args&&... next_layer_args)
        : owner_(owner), url_(url), ping_timer_(io), ws_(std::forward<Args>(next_layer_args)...) {}

    void run() override {
        spdlog::debug("WebSocket: connecting to {}", url_.redacted());
        // Not asio's resolver: its lookups cannot be abandoned, so a stop during a lookup that
        // never answers would wait for the system resolver to give up.
        std::weak_ptr<StreamConnection> weak = this->shared_from_this();
        // The resolver's callback may run on another thread. It only posts to the connection's
        // executor, so `on_resolve` runs on the I/O thread. The weak pointer keeps a pending
        // lookup from keeping an ended connection alive.
        resolver_.resolve(url_.host, url_.port,
                          [weak, executor = ws_.get_executor()](
                              int error, std::vector<HostResolver::Address> addresses) {
                              asio::post(executor, [weak, error, addresses = std::move(addresses)] {
                                  if (auto self = weak.lock()) {
                                      self->on_resolve(error, addresses);
                                  }
                              });
                          });
    }

    bool is_open() const override { return open_ && !done_; }

    // Starts at most one write at a time, taking the next message from the send queue. It does
    // nothing while closing, because the close frame is being written. Each finished write calls
    // this again, so the queue drains one message after another.
    void kick_write() override {
        if (!open_ || done_ || writing_ || closing_) {
            return;
        }
        auto next = owner_.send_queue().pop();
        if (!next) {
            return;
        }
        writing_ = true;
        // `current_` owns the head and body until `on_write`, because the buffers below point into
        // it.
        current_ = std::move(*next);
        // Sets the opcode for the message written next.
        ws_.binary(current_.binary);
        // Head and body go out as one WebSocket message from two buffers, without being joined in
        // memory.
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(current_.head),
                                                        asio::buffer(current_.body)};
        ws_.async_write(buffers, [self = this->shared_from_this()](error_code ec, size_t) {
            self->on_write(ec);
        });
    }

    // Before the handshake has opened the connection there is no closing handshake to run, so the
    // attempt is simply aborted. A second close while one is under way is ignored.
    void close(uint16_t code, const std::string& reason) override {
        if (done_) {
            return;
        }
        if (!open_) {
            abort();
            return;
        }
        if (closing_) {
            return;
        }
        closing_ = true;
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [self = this->shared_from_this()](error_code ec) { self->on_close(ec); });
    }

    // `finish` turns this into an Error event before open, and into a Close with code 1006 after.
    void abort() override { finish(asio::error::operation_aborted, ""); }

  private:
    // The TCP stream at the bottom of either layering; its expiry and `close` work for plain and
    // TLS connections alike.
    beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

    // The `done_` check covers a stop or abort that came while the lookup was still pending.
    void on_resolve(int error, const std::vector<HostResolver::Address>& addresses) {
        if (done_) {
            return;
        }
        if (error != 0 || addresses.empty()) {
            return finish(lookup_error(error), "Resolving " + url_.host);
        }
        std::vector<tcp::endpoint> endpoints;
        for (const auto& address : addresses) {
            tcp::endpoint endpoint;
            // Each address is a raw socket address. It is copied byte for byte into the endpoint,
            // and `resize` records its actual length.
            std::memcpy(endpoint.data(), &address.storage, address.length);
            endpoint.resize(address.length);
            endpoints.push_back(endpoint);
        }
        // The expiry ends the connect with a timeout error if no address answers in time.
        tcp().expires_after(kConnectTimeout);
        tcp().async_connect(endpoints,
                            [self = this->shared_from_this()](error_code ec, const tcp::endpoint&) {
                                self->on_connect(ec);
                            });
    }

    void on_connect(error_code ec) {
        if (ec) {
            return finish(ec, "Connecting to " + url_.authority());
        }
        // Set before the TLS handshake, so the limit applies from the first byte.
        limit_unsent();
        if constexpr (kTls) {
            if (!prepare_tls()) {
                // A rejected host name or address is reported as an invalid argument, before any
                // handshake bytes are sent.
                return finish(asio::error::invalid_argument, "TLS set-up for " + url_.authority());
            }
            tcp().expires_after(kHandshakeTimeout);
            ws_.next_layer().async_handshake(
                ssl::stream_base::client,
                [self = this->shared_from_this()](error_code ec) { self->on_tls_handshake(ec); });
        } else {
            start_handshake();
        }
    }

    // Only where the platform defines `TCP_NOTSENT_LOWAT`. A refusal is logged and the connection
    // goes on without the limit.
    void limit_unsent() {
#ifdef TCP_NOTSENT_LOWAT
        const int bytes = kMaxUnsentBytes;
        if (setsockopt(tcp().socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes,
                       sizeof bytes) != 0) {
            spdlog::debug("WebSocket: unsent bytes not limited: {}", std::strerror(errno));
        }
#endif
    }

    // SNI for names (never for address literals), and the name or address checked against
    // the certificate as part of the chain verification.
    bool prepare_tls() {
        SSL* ssl = ws_.next_layer().native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        // Wildcards must cover a whole label, so `*.example.com` matches `a.example.com` but
        // `a*.example.com` patterns are not honoured.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (url_.host_is_ip()) {
            // An address literal is checked against the certificate's IP entries and no SNI is
            // sent.
            return X509_VERIFY_PARAM_set1_ip_asc(param, url_.host.c_str()) == 1;
        }
        return SSL_set_tlsext_host_name(ssl, url_.host.c_str()) == 1 &&
               X509_VERIFY_PARAM_set1_host(param, url_.host.c_str(), url_.host.size()) == 1;
    }

    // When chain or name verification was the cause, the reason from `SSL_get_verify_result` is
    // appended to the stage text. The constexpr guard keeps the plain instantiation from referring
    // to `native_handle`.
    void on_tls_handshake(error_code ec) {
        if (ec) {
            std::string stage = "TLS handshake with " + url_.authority();
            if constexpr (kTls) {
                const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
                if (verify != X509_V_OK) {
                    stage += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
                }
            }
            return finish(ec, stage);
        }
        start_handshake();
    }

    void start_handshake() {
        // From here on the WebSocket layer keeps its own time limits.
        tcp().expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = kHandshakeTimeout;
        // Beast's own idle detection and keep-alive pings are off; `on_ping_timer` does that work
        // instead.
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "vantrel-agent");
        }));
        // A larger inbound message fails the read with `message_too_big`, which `finish` reports
        // as close code 1009.
        ws_.read_message_max(owner_.settings().max_message_size);
        // Each outgoing message is written as a single frame.
        ws_.auto_fragment(false);
        ws_.write_buffer_bytes(kWriteBufferBytes);
        // Captures a raw `this`: the callback runs only inside reads on `ws_`, which this object
        // owns.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            on_control(kind, payload);
        });
        // `response_` keeps the server's HTTP response, so that a declined upgrade can report its
        // status.
        ws_.async_handshake(
            response_, url_.host_header(), url_.target,
            [self = this->shared_from_this()](error_code ec) { self->on_handshake(ec); });
    }

    // On success the order matters. The owner marks the connection Open and clears the queue
    // first, then the read and ping loops start, and `kick_write` sends whatever was queued since.
    void on_handshake(error_code ec) {
        if (ec) {
            std::string stage = "WebSocket handshake with " + url_.authority();
            // For example, "WebSocket handshake with host:443 (HTTP 403) failed: ...".
            if (ec == websocket::error::upgrade_declined && response_.result_int() != 0) {
                stage += " (HTTP " + std::to_string(response_.result_int()) + ")";
            }
            return finish(ec, stage);
        }
        open_ = true;
        last_received_ = Clock::now();
        owner_.connection_opened();
        read_next();
        schedule_ping();
        kick_write();
    }

    // Any control frame counts as a sign of life for the ping timeout. Pings and pongs reach the
    // callback as events with their payload.
    void on_control(websocket::frame_type kind, beast::string_view payload) {
        last_received_ = Clock::now();
        if (kind == websocket::frame_type::close) {
            return;  // the pending read ends with the peer's close code and reason
        }
        WebSocketMessage event;
        event.type = kind == websocket::frame_type::ping ? WebSocketMessageType::Ping
                                                         : WebSocketMessageType::Pong;
        event.str.assign(payload.data(), payload.size());
        owner_.callbacks().post(std::move(event));
    }

    // The `reading_` flag keeps a single read pending. With a limit of 0, Beast chooses how much
    // to read, so a large message arrives in pieces and each piece passes through
    // `keep_reading_message`.
    void read_next() {
        if (done_ || reading_) {
            return;
        }
        reading_ = true;
        ws_.async_read_some(read_buffer_, 0,
                            [self = this->shared_from_this()](error_code ec, size_t bytes) {
                                self->on_read(ec, bytes);
                            });
    }

    // Text from the relay is its JSON signalling, all of it small: a text message beyond the
    // text bound is read on but not kept, so that it costs neither memory nor a parse.
    bool keep_reading_message(size_t bytes) {
        message_bytes_ += bytes;
        if (ws_.got_text() && message_bytes_ > owner_.settings().max_text_message_size) {
            read_buffer_.clear();
            dropping_text_ = true;
        }
        return !ws_.is_message_done();
    }

    // The warning is rate-limited; lines it holds back are counted and reported in `finish`. The
    // buffer is shrunk because the dropped text may have grown it.
    void end_dropped_text() {
        dropped_text_lines_.write(
            spdlog::level::warn,
            "WebSocket: text message of {} bytes dropped; at most {} are taken", message_bytes_,
            owner_.settings().max_text_message_size);
        dropping_text_ = false;
        message_bytes_ = 0;
        read_buffer_.shrink_to_fit();
    }

    // Copies the whole message out of the buffer and resets the per-message count for the next
    // one.
    WebSocketMessage take_message() {
        WebSocketMessage event;
        event.binary = ws_.got_binary();
        event.str = beast::buffers_to_string(read_buffer_.data());
        read_buffer_.clear();
        // For example, after a 5 MiB binary message the buffer's memory is released. Anything up
        // to 1 MiB keeps its capacity for reuse.
        if (message_bytes_ > kKeptReadBufferBytes) {
            read_buffer_.shrink_to_fit();  // a large message leaves no large buffer behind
        }
        message_bytes_ = 0;
        return event;
    }

    // Each completed piece decides one of four paths: keep reading the same message, end a dropped
    // text, hand the message to the callback thread, or pause.
    void on_read(error_code ec, size_t bytes) {
        reading_ = false;
        if (ec) {
            return finish(ec, "");
        }
        last_received_ = Clock::now();
        if (keep_reading_message(bytes)) {
            return read_next();
        }
        if (dropping_text_) {
            end_dropped_text();
            return read_next();
        }
        // A false from `post` is taken as the sign that the backlog has passed its bound.
        if (owner_.callbacks().post(take_message())) {
            return read_next();
        }
        // The callback thread is far behind: read on only once it has caught up, so that the
        // peer is slowed down by TCP instead of filling our memory.
        paused_ = true;
        std::weak_ptr<StreamConnection> weak = this->shared_from_this();
        auto executor = ws_.get_executor();
        // If room is already there, reading resumes now. Otherwise the posted callback resumes it
        // later on the I/O thread, through a weak pointer in case the connection has ended by
        // then. `read_next` ignores a second resume while a read is pending.
        const bool room = owner_.callbacks().wait_for_room([weak, executor] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) {
                    self->resume_reading();
                }
            });
        });
        if (room) {
            resume_reading();
        }
    }

    void resume_reading() {
        paused_ = false;
        // Nothing was read while paused; that silence says nothing about the peer.
        last_received_ = Clock::now();
        read_next();
    }

    // The queue is credited with the message's size whether the write succeeded or failed, and
    // `current_` is emptied to free its buffers.
    void on_write(error_code ec) {
        writing_ = false;
        owner_.send_queue().finished(current_.size());
        current_ = {};
        if (ec) {
            return finish(ec, "");
        }
        kick_write();
    }

    // An interval of zero or less disables pings and the timeout check entirely.
    void schedule_ping() {
        const auto interval = owner_.settings().ping_interval;
        if (interval.count() <= 0 || done_) {
            return;
        }
        ping_timer_.expires_after(interval);
        ping_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) {
                self->on_ping_timer();
            }
        });
    }

    void on_ping_timer() {
        if (done_ || closing_) {
            return;
        }
        // A peer that answers none of our pings for two intervals is gone, even when TCP has
        // not noticed yet.
        const auto interval = owner_.settings().ping_interval;
        // With a 10 s interval, the connection ends after more than 25 s without any frame. A
        // paused connection is exempt because it is not reading.
        if (!paused_ && Clock::now() - last_received_ > 2 * interval + std::chrono::seconds(5)) {
            timed_out_ = true;
            return finish(beast::error::timeout, "");
        }
        // A ping whose write has not yet completed is not followed by another, so pings never
        // queue up behind a slow socket.
        if (!ping_pending_) {
            ping_pending_ = true;
            // Empty payload.
            ws_.async_ping({}, [self = this->shared_from_this()](error_code) {
                self->ping_pending_ = false;  // a failure shows on the read as well
            });
        }
        schedule_ping();
    }

    // Without a pending read, nothing else would report the outcome. A clean close is reported as
    // `closed`, so that `finish` takes the code and reason from `ws_.reason()`.
    void on_close(error_code ec) {
        // The read still pending, if any, ends as well and reports the outcome.
        if (!reading_) {
            finish(ec ? ec : error_code(websocket::error::closed), "");
        }
    }

    // Reports the end of the attempt or connection once; later completions are ignored.
    void finish(error_code ec, const std::string& stage) {
        if (done_) {
            return;
        }
        done_ = true;
        ping_timer_.cancel();
        resolver_.cancel();
        tcp().close();
        dropped_text_lines_.report_left_out();
        // Before open, every failure is an Error event naming the stage, e.g. "Connecting to
        // host:80 failed: Connection refused".
        if (!open_) {
            owner_.connection_ended(error_event(stage + " failed: " + ec.message()));
            return;
        }
        // The close code and reason from the close frame, whether the peer started the close or
        // answered ours.
        if (ec == websocket::error::closed) {
            const auto& reason = ws_.reason();
            owner_.connection_ended(
                close_event(static_cast<uint16_t>(reason.code),
                            std::string(reason.reason.data(), reason.reason.size())));
        } else if (ec == websocket::error::message_too_big) {
            owner_.connection_ended(close_event(kMessageTooBig, "Message too big"));
        } else if (timed_out_) {
            owner_.connection_ended(close_event(kAbnormalClosure, "Ping timeout"));
        } else {
            owner_.connection_ended(close_event(kAbnormalClosure, ec.message()));
        }
    }

    // `Impl` outlives every connection: `connection_ended` only releases its reference after the
    // reporting call has returned.
    ConnectionOwner& owner_;
    WsUrl url_;
    asio::steady_timer ping_timer_;
    websocket::stream<NextLayer> ws_;
    websocket::response_type response_;
    beast::flat_buffer read_buffer_;
    size_t message_bytes_ = 0;  // of the message being read
    bool dropping_text_ = false;
    LogRateLimiter dropped_text_lines_;
    // Valid only while `writing_` is true.
    OutgoingMessage current_;
    // Updated on every read completion, control frame and resume; only `on_ping_timer` reads it.
    Clock::time_point last_received_{};
    bool open_ = false;
    bool done_ = false;
    bool reading_ = false;
    bool writing_ = false;
    // Set once `async_close` has started; from then on no writes or pings are started.
    bool closing_ = false;
    // True from a refused `post` until `resume_reading`.
    bool paused_ = false;
    bool ping_pending_ = false;
    bool timed_out_ = false;
    // Last, so it is cancelled first: its callback must find nothing half-destroyed.
    HostResolver resolver_;
};

std::unique_ptr<ssl::context> make_tls_context() {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // Without a trust store every verification fails, which is the safe outcome.
    context->set_default_verify_paths(ec);
    if (ec) {
        spdlog::warn("WebSocket: system trust store not loaded: {}", ec.message());
    }
    context->set_verify_mode(ssl::verify_peer);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    return context;
}

}  // namespace

// Owns the I/O context and its thread, the send queue, the callback thread and the current
// connection. It is the `ConnectionOwner` that every connection reports to.
class WebSocket::Impl final : public ConnectionOwner {
  public:
    // `settings_` is declared before `backoff_` and `send_queue_`, so its defaults are set when
    // they are built; `start` applies the current values again.
    Impl()
        : retry_timer_(io_),
          stop_guard_(io_),
          backoff_(settings_.min_wait, settings_.max_wait),
          send_queue_(settings_.max_send_queue_bytes) {}

    // `stop` returns at once when not running, so destroying a never-started socket does nothing.
    ~Impl() { stop(1000, "Normal closure"); }

    // Public so that the `WebSocket` setters write it directly. The I/O thread reads it while
    // running, so it is only changed before `start`.
    Settings settings_;

    // `lifecycle_mutex_` keeps `start` and `stop` from interleaving. Each run gets fresh flags, a
    // fresh callback thread and a freshly parsed URL, so a socket can be started again after
    // `stop`.
    void start() {
        std::lock_guard lifecycle(lifecycle_mutex_);
        if (running_) {
            return;
        }
        running_ = true;
        stopping_ = false;
        open_at_stop_ = false;
        kick_pending_ = false;
        url_ = WsUrl::parse(settings_.url);
        tls_.reset();
        if (url_ && url_->secure) {
            tls_ = make_tls_context();
        }
        backoff_.set_bounds(settings_.min_wait, settings_.max_wait);
        send_queue_.set_max_bytes(settings_.max_send_queue_bytes);
        send_queue_.set_max_video_age(settings_.max_video_age);
        send_queue_.clear();
        // An empty callback is substituted so the callback thread always has something to call.
        callbacks_ = std::make_unique<CallbackThread>(
            settings_.callback ? settings_.callback : [](const WebSocketMessage&) {},
            settings_.max_callback_backlog_bytes, "vtl-ws-events");
        state_ = ReadyState::Connecting;
        // Needed after an earlier run: a context whose `run` has returned stays stopped until
        // restarted.
        io_.restart();
        // Keeps the loop alive while nothing is pending, e.g. while reading is paused.
        work_.emplace(io_.get_executor());
        // Posted before the thread starts, so the first attempt is the first handler the loop
        // runs.
        asio::post(io_, [this] { attempt(); });
        io_thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "vtl-ws-io");
            run_io();
        });
    }

    // The close runs on the I/O thread; this thread then drops the work guard and joins. The loop
    // ends once the connection's last handlers have run.
    void stop(uint16_t code, const std::string& reason) {
        std::lock_guard lifecycle(lifecycle_mutex_);
        if (!running_) {
            return;
        }
        running_ = false;
        if (state_ == ReadyState::Open) {
            state_ = ReadyState::Closing;
        }
        asio::post(io_, [this, code, reason] {
            stopping_ = true;
            retry_timer_.cancel();
            if (!connection_) {
                return;
            }
            open_at_stop_ = connection_->is_open();
            connection_->close(code, reason);
            // `close` on a connection that is not yet open aborts it, and that already nulls
            // `connection_` through `connection_ended`. The grace timer is set only while a
            // closing handshake is actually under way.
            if (connection_) {
                stop_guard_.expires_after(kStopGrace);
                stop_guard_.async_wait([this](error_code ec) {
                    if (!ec && connection_) {
                        connection_->abort();
                    }
                });
            }
        });
        work_.reset();
        io_thread_.join();
        // Set only after the join, so no handler on the I/O thread can overwrite it.
        state_ = ReadyState::Closed;
        send_queue_.clear();
        std::optional<WebSocketMessage> last;
        // While stopping, `connection_ended` withholds the connection's own event. The callback
        // instead gets a Close with the caller's code and reason, and only when a connection was
        // open.
        if (open_at_stop_) {
            last = close_event(code, reason);
        }
        callbacks_->stop(std::move(last));
    }

    // Callable from any thread: `state_` is atomic, and the queue decides whether the message is
    // taken or dropped.
    bool send(OutgoingMessage message) {
        if (state_ != ReadyState::Open || !send_queue_.push(std::move(message))) {
            return false;
        }
        // Coalesces wake-ups. A hundred sends made before the I/O thread runs post a single kick.
        // The handler clears the flag before kicking, so a send that lands during the kick posts
        // another.
        if (!kick_pending_.exchange(true)) {
            asio::post(io_, [this] {
                kick_pending_ = false;
                if (connection_) {
                    connection_->kick_write();
                }
            });
        }
        return true;
    }

    ReadyState ready_state() const { return state_; }
    SendQueue& send_queue() override { return send_queue_; }
    CallbackThread& callbacks() override { return *callbacks_; }
    const Settings& settings() const override { return settings_; }

  private:
    // An exception escaping a handler is logged and the loop resumed. The thread ends only when
    // `run` returns normally.
    void run_io() {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                spdlog::error("WebSocket I/O failed: {}", e.what());
            }
        }
    }

    // Runs first from `start` and then from the retry timer. `stopping_` stops a retry that is
    // already queued.
    void attempt() {
        if (stopping_) {
            return;
        }
        state_ = ReadyState::Connecting;
        if (!url_) {
            // An invalid URL takes the same path as a failed attempt, so with reconnection on it
            // is reported again after each backoff wait.
            connection_ended(error_event("Invalid WebSocket URL (ws:// or wss:// expected)"));
            return;
        }
        if (url_->secure) {
            // The TLS stream is built from the I/O context and this run's TLS context.
            connection_ = std::make_shared<StreamConnection<beast::ssl_stream<beast::tcp_stream>>>(
                *this, *url_, io_, io_, *tls_);
        } else {
            connection_ =
                std::make_shared<StreamConnection<beast::tcp_stream>>(*this, *url_, io_, io_);
        }
        connection_->run();
    }

    void connection_opened() override {
        // A later failure then waits the minimum time again, rather than continuing the earlier
        // growth.
        backoff_.reset();
        send_queue_.clear();
        state_ = ReadyState::Open;
        WebSocketMessage event;
        event.type = WebSocketMessageType::Open;
        callbacks_->post(std::move(event));
    }

    // The only place `connection_` is released. It moves into a posted no-op handler, so the
    // `StreamConnection` stays alive until its `finish` has returned.
    void connection_ended(std::optional<WebSocketMessage> event) override {
        // The connection is still running the call that reported its end: release it only
        // after that call has returned.
        asio::post(io_, [ended = std::move(connection_)] {});
        send_queue_.clear();
        if (stopping_) {
            // `stop` reports the end itself, with its own code and reason.
            stop_guard_.cancel();
            return;
        }
        state_ = ReadyState::Closed;
        if (event) {
            callbacks_->post(std::move(*event));
        }
        if (!settings_.automatic_reconnection) {
            return;
        }
        // Each failure waits the backoff's next delay, growing from `min_wait` towards `max_wait`
        // until a connection opens.
        retry_timer_.expires_after(backoff_.next());
        retry_timer_.async_wait([this](error_code ec) {
            if (!ec) {
                attempt();
            }
        });
    }

    std::mutex lifecycle_mutex_;
    bool running_ = false;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::steady_timer retry_timer_;
    asio::steady_timer stop_guard_;
    ReconnectBackoff backoff_;
    SendQueue send_queue_;
    std::unique_ptr<CallbackThread> callbacks_;
    std::optional<WsUrl> url_;
    std::unique_ptr<ssl::context> tls_;
    // Null between a connection's end and the next attempt.
    std::shared_ptr<Connection> connection_;  // I/O thread only
    bool stopping_ = false;                   // I/O thread only while running
    // Written on the I/O thread, and read by `stop` only after the join.
    bool open_at_stop_ = false;
    // Atomic because `send` and `ready_state` read it from any thread while the I/O thread writes
    // it.
    std::atomic<ReadyState> state_{ReadyState::Closed};
    std::atomic<bool> kick_pending_{false};
    std::thread io_thread_;
};

WebSocket::WebSocket() : impl_(std::make_unique<Impl>()) {}
WebSocket::~WebSocket() = default;

// These setters write `settings_` unguarded; the values take effect at the next `start`.
void WebSocket::set_url(std::string url) {
    impl_->settings_.url = std::move(url);
}
void WebSocket::set_ping_interval(std::chrono::seconds interval) {
    impl_->settings_.ping_interval = interval;
}
void WebSocket::enable_automatic_reconnection() {
    impl_->settings_.automatic_reconnection = true;
}
void WebSocket::disable_automatic_reconnection() {
    impl_->settings_.automatic_reconnection = false;
}
void WebSocket::set_min_wait_between_reconnection_retries(std::chrono::milliseconds wait) {
    impl_->settings_.min_wait = wait;
}
void WebSocket::set_max_wait_between_reconnection_retries(std::chrono::milliseconds wait) {
    impl_->settings_.max_wait = wait;
}
void WebSocket::set_max_message_size(size_t bytes) {
    impl_->settings_.max_message_size = bytes;
}

void WebSocket::set_max_text_message_size(size_t bytes) {
    impl_->settings_.max_text_message_size = bytes;
}
void WebSocket::set_max_send_queue_bytes(size_t bytes) {
    impl_->settings_.max_send_queue_bytes = bytes;
}
void WebSocket::set_max_video_age(std::chrono::milliseconds age) {
    impl_->settings_.max_video_age = age;
}
void WebSocket::set_max_callback_backlog_bytes(size_t bytes) {
    impl_->settings_.max_callback_backlog_bytes = bytes;
}
void WebSocket::set_on_message_callback(OnMessageCallback callback) {
    impl_->settings_.callback = std::move(callback);
}

void WebSocket::start() {
    impl_->start();
}
void WebSocket::stop(uint16_t code, const std::string& reason) {
    impl_->stop(code, reason);
}

// Not droppable, so it is queued even past the queue's byte bound.
bool WebSocket::send_text(std::string text) {
    OutgoingMessage message;
    message.head = std::move(text);
    message.droppable = false;
    return impl_->send(std::move(message));
}

// The text travels in `head`, and `key` identifies which waiting replaceable message it takes the
// place of.
bool WebSocket::send_replaceable_text(std::string key, std::string text) {
    OutgoingMessage message;
    message.head = std::move(text);
    message.droppable = false;
    message.replaceable = true;
    message.key = std::move(key);
    return impl_->send(std::move(message));
}

// Body only; droppability and video kind keep `OutgoingMessage`'s defaults.
bool WebSocket::send_binary(std::vector<uint8_t> data) {
    OutgoingMessage message;
    message.binary = true;
    message.body = std::move(data);
    return impl_->send(std::move(message));
}

bool WebSocket::send_binary(std::string_view head, std::vector<uint8_t> body, Delivery delivery) {
    OutgoingMessage message;
    message.binary = true;
    // For example, `Guaranteed` gives droppable false and replaceable false, `Replaceable` gives
    // false and true, and `VideoFrame` gives droppable true with `Video::Frame`.
    message.droppable = delivery != Delivery::Guaranteed && delivery != Delivery::Replaceable;
    message.replaceable = delivery == Delivery::Replaceable;
    if (delivery == Delivery::VideoFrame) {
        message.video = OutgoingMessage::Video::Frame;
    } else if (delivery == Delivery::VideoKeyFrame) {
        message.video = OutgoingMessage::Video::KeyFrame;
    }
    message.head = std::string(head);
    message.body = std::move(body);
    return impl_->send(std::move(message));
}

// Goes straight to the callback thread, which the first `start` creates.
void WebSocket::wake_at(std::chrono::steady_clock::time_point at) {
    impl_->callbacks().wake_at(at);
}

// Acts on the send queue directly, from the calling thread.
void WebSocket::withdraw(std::string_view head) {
    impl_->send_queue().withdraw(head);
}

std::vector<std::string> WebSocket::take_lost_video() {
    return impl_->send_queue().take_lost_video();
}

ReadyState WebSocket::ready_state() const {
    return impl_->ready_state();
}
// Read from the send queue's own counters, which persist across `start`, where the queue is only
// cleared.
uint64_t WebSocket::dropped_sends() const {
    return impl_->send_queue().dropped();
}
size_t WebSocket::queued_bytes() const {
    return impl_->send_queue().queued_bytes();
}

}  // namespace net
