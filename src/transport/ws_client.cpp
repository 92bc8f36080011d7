#include "transport/ws_client.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "transport/wire/log_escape.h"
#include "transport/wire/protocol.h"

namespace {

constexpr auto kPingInterval = std::chrono::seconds(15);
constexpr auto kMinReconnectWait = std::chrono::milliseconds(1000);
constexpr auto kMaxReconnectWait = std::chrono::milliseconds(30000);
constexpr int kConnectPolls = 50;
constexpr auto kConnectPollInterval = std::chrono::milliseconds(100);
constexpr auto kKeyExchange = static_cast<uint8_t>(vtl::MessageType::KeyExchange);
constexpr auto kVideoFrame = static_cast<uint8_t>(vtl::MessageType::VideoFrame);
constexpr size_t kVideoHeaderSize = 14;
constexpr size_t kVideoKeyFlagOffset = 9;
// A key frame made while the outgoing queue is nearly full would be dropped as well.
constexpr size_t kKeyFrameRoom = net::WebSocket::kDefaultMaxSendQueueBytes / 2;
// Of a malformed text message the log shows this much: enough to see what it was.
constexpr size_t kShownTextBytes = 256;

// Only such ids can ever carry a binary frame, whose first 36 bytes are the id.
bool valid_session_id(const std::string& id) {
    return id.size() == WsClient::kSessionIdSize &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// A session id as a log line shows it: escaped, and cut short when it is not a well-formed
// id, so that a relay cannot write a megabyte into the log with one message.
std::string shown_session_id(const std::string& id) {
    return escape_for_log(id, 2 * WsClient::kSessionIdSize);
}

std::string replace_prefix(const std::string& text, const std::string& from,
                           const std::string& to) {
    return to + text.substr(from.size());
}

}  // namespace

WsClient::WsClient(std::chrono::milliseconds max_video_age,
                   std::chrono::milliseconds carry_over_grace)
    : max_video_age_(max_video_age), carry_over_grace_(carry_over_grace) {}

WsClient::~WsClient() {
    disconnect();
}

std::string WsClient::relay_url(const std::string& server_url, const std::string& machine_id,
                                const std::string& token) {
    const std::string url = server_url + "/ws/agent?machine_id=" + machine_id + "&token=" + token;
    if (url.compare(0, 8, "https://") == 0) {
        return replace_prefix(url, "https://", "wss://");
    }
    if (url.compare(0, 7, "http://") == 0) {
        return replace_prefix(url, "http://", "ws://");
    }
    return url;
}

bool WsClient::connect(const std::string& server_url, const std::string& machine_id,
                       const std::string& token) {
    const std::atomic<bool> forever{true};
    return connect(server_url, machine_id, token, forever);
}

bool WsClient::connect(const std::string& server_url, const std::string& machine_id,
                       const std::string& token, const std::atomic<bool>& keep_waiting) {
    ws_.set_url(relay_url(server_url, machine_id, token));
    ws_.set_ping_interval(kPingInterval);
    ws_.enable_automatic_reconnection();
    ws_.set_min_wait_between_reconnection_retries(kMinReconnectWait);
    ws_.set_max_wait_between_reconnection_retries(kMaxReconnectWait);
    ws_.set_max_video_age(max_video_age_);
    ws_.set_on_message_callback(
        [this](const net::WebSocketMessage& message) { handle_relay_message(message); });
    ws_.start();

    for (int poll = 0; poll < kConnectPolls && !connected_ && keep_waiting; ++poll) {
        std::this_thread::sleep_for(kConnectPollInterval);
    }
    return connected_;
}

void WsClient::disconnect() {
    ws_.stop(1000, "Normal closure");
    connected_ = false;
    std::lock_guard lock(sessions_mutex_);
    while (!sessions_.empty()) {
        erase_session(sessions_.begin());
    }
    // The relay thread has ended: no further line will bring these counts.
    report_left_out_lines();
}

// Each count at the level of the lines it counts.
std::array<WsClient::LineLimit, 5> WsClient::relay_thread_line_limits() {
    using spdlog::level::debug, spdlog::level::info, spdlog::level::warn;
    return {{{request_lines_, warn},
             {stranger_lines_, warn},
             {ended_lines_, info},
             {end_lines_, info},
             {text_lines_, debug}}};
}

std::array<WsClient::LineLimit, 10> WsClient::locked_line_limits() {
    using spdlog::level::err, spdlog::level::info, spdlog::level::warn;
    return {{{crypto_lines_.keypairs, info},
             {crypto_lines_.derivations, info},
             {crypto_lines_.errors, err},
             {session_lines_, warn},
             {started_lines_.first, info},
             {started_lines_.repeats, info},
             {exchange_lines_.first, info},
             {exchange_lines_.repeats, info},
             {exchange_failed_lines_.first, err},
             {exchange_failed_lines_.repeats, err}}};
}

// Counts that no later line has brought out: written from events that come at least once a
// ping interval, once their window has room, so a flood's count follows its end.
void WsClient::report_held_counts() {
    for (auto& [limiter, level] : relay_thread_line_limits()) {
        limiter.report_left_out_when_room(level);
    }
    std::lock_guard lock(sessions_mutex_);
    for (auto& [limiter, level] : locked_line_limits()) {
        limiter.report_left_out_when_room(level);
    }
}

void WsClient::report_left_out_lines() {
    for (auto& [limiter, level] : relay_thread_line_limits()) {
        limiter.report_left_out({}, level);
    }
    for (auto& [limiter, level] : locked_line_limits()) {
        limiter.report_left_out({}, level);
    }
}

void WsClient::set_approval_callback(ApprovalCallback callback) {
    approval_callback_ = std::move(callback);
}
void WsClient::on_session_event(SessionEventHandler handler) {
    session_event_handler_ = std::move(handler);
}
void WsClient::on_p2p_signal(P2PSignalHandler handler) {
    p2p_signal_handler_ = std::move(handler);
}
void WsClient::on_binary_message(BinaryMessageHandler handler) {
    binary_handler_ = std::move(handler);
}
void WsClient::on_session_closed(SessionClosedHandler handler) {
    session_closed_handler_ = std::move(handler);
}
void WsClient::on_key_exchange_failed(KeyExchangeFailedHandler handler) {
    key_exchange_failed_handler_ = std::move(handler);
}
void WsClient::on_session_replaced(SessionReplacedHandler handler) {
    session_replaced_handler_ = std::move(handler);
}
void WsClient::on_connection_lost(ConnectionLostHandler handler) {
    connection_lost_handler_ = std::move(handler);
}

void WsClient::fire_session_closed(const std::string& session_id) {
    if (session_closed_handler_) {
        session_closed_handler_(session_id);
    }
}

void WsClient::send_text(const std::string& text) {
    if (connected_) {
        ws_.send_text(text);
    }
}

WsClient::Fanout WsClient::send_to_sessions_except(const std::vector<uint8_t>& message,
                                                   const std::set<std::string>& excluded) {
    Fanout fanout;
    if (!connected_) {
        return fanout;
    }
    std::lock_guard lock(sessions_mutex_);
    for (auto& [id, session] : sessions_) {
        if (!session.crypto->is_ready() || excluded.count(id) != 0) {
            continue;
        }
        ++fanout.ready;
        auto sealed = session.crypto->encrypt(message);
        if (!sealed.empty() && ws_.send_binary(id, std::move(sealed))) {
            ++fanout.queued;
        }
    }
    return fanout;
}

void WsClient::send_p2p_signal(const std::string& session_id, const std::string& payload) {
    if (!connected_) {
        return;
    }
    nlohmann::json message;
    message["type"] = "p2p_signal";
    message["session_id"] = session_id;
    message["payload"] = payload;
    // Each offer of a viewer brings an answer, and a viewer may offer at will while its relay
    // reads nothing: only the newest answer matters.
    const auto signal = nlohmann::json::parse(payload, nullptr, false);
    if (signal.is_object() && signal.value("type", "") == "answer") {
        ws_.send_replaceable_text("p2p answer " + session_id, message.dump());
        return;
    }
    ws_.send_text(message.dump());
}

void WsClient::handle_relay_message(const net::WebSocketMessage& message) {
    using Type = net::WebSocketMessageType;
    switch (message.type) {
        case Type::Open:
            handle_open();
            return;
        case Type::Close: {
            const bool lost = connected_.exchange(false);
            spdlog::info("WebSocket disconnected: {} {}", message.close_code,
                         escape_for_log(message.close_reason));
            if (lost && connection_lost_handler_) {
                connection_lost_handler_();
            }
            return;
        }
        case Type::Error: {
            const bool lost = connected_.exchange(false);
            spdlog::error("WebSocket error: {}", message.error_reason);
            if (lost && connection_lost_handler_) {
                connection_lost_handler_();
            }
            return;
        }
        case Type::Ping:
        case Type::Pong:
            report_held_counts();
            return;
        case Type::Wake:
            end_sessions_not_heard_from();
            return;
        case Type::Message:
            break;
    }
    if (!message.binary) {
        try {
            handle_text(message.str);
        } catch (...) {
            text_lines_.write(spdlog::level::debug, "Text message: {}",
                              escape_for_log(message.str, kShownTextBytes));
        }
        return;
    }
    try {
        handle_binary(message.str);
    } catch (const std::exception& e) {
        stranger_lines_.write(spdlog::level::err, "Failed to handle binary message: {}", e.what());
    } catch (...) {
        stranger_lines_.write(spdlog::level::err, "Failed to handle binary message");
    }
}

void WsClient::handle_open() {
    // What was queued when the last connection ended never reached the viewers. Marked before
    // the connection counts as up: whoever then finds a session there to send to also finds
    // that it wants a key frame.
    const bool carried = carry_sessions_over();
    connected_ = true;
    spdlog::info("WebSocket connected");
    if (carried) {
        ws_.wake_at(Clock::now() + carry_over_grace_);
    }
}

bool WsClient::carry_sessions_over() {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [id, session] : sessions_) {
        session.carried_over = true;
        if (session.crypto->is_ready()) {
            session.awaiting_key_frame = true;
        }
    }
    // Each connection gives the viewers the whole grace period to show they are there.
    carried_until_ = Clock::now() + carry_over_grace_;
    return !sessions_.empty();
}

// The relay no longer knows these sessions, or their viewers are gone: nothing would reach
// anyone, and each would hold its place in the table and its peer connection for ever.
void WsClient::end_sessions_not_heard_from() {
    std::vector<std::string> unheard;
    {
        std::lock_guard lock(sessions_mutex_);
        // A wake of an earlier connection, or one while the connection is down: the next
        // connection sets its own.
        if (!connected_ || Clock::now() < carried_until_) {
            return;
        }
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second.carried_over) {
                unheard.push_back(it->first);
                erase_session(it++);
            } else {
                ++it;
            }
        }
    }
    close_unheard(unheard, "unheard since the reconnection");
}

// What "session_end" does for a session the relay has ended, done for sessions it never will.
void WsClient::close_unheard(const std::vector<std::string>& session_ids, const char* why) {
    if (session_ids.empty()) {
        return;
    }
    for (const auto& id : session_ids) {
        ended_lines_.write(spdlog::level::info, "Session ended: {} ({})", escape_for_log(id), why);
        fire_session_closed(id);
    }
    fire_session_event();
}

void WsClient::handle_text(const std::string& text) {
    const auto message = nlohmann::json::parse(text);
    const auto type = message.value("type", std::string());
    if (type == "session_request") {
        approve_session(message.at("session_id").get<std::string>());
    } else if (type == "session_end") {
        end_session(message.at("session_id").get<std::string>());
    } else if (type == "p2p_signal") {
        const auto session_id = message.at("session_id").get<std::string>();
        handle_p2p_signal(session_id, message.at("payload").get<std::string>());
    }
}

void WsClient::handle_binary(const std::string& frame) {
    if (frame.size() <= kSessionIdSize) {
        return;
    }
    const std::string session_id = frame.substr(0, kSessionIdSize);
    const auto* payload = reinterpret_cast<const uint8_t*>(frame.data()) + kSessionIdSize;
    const size_t length = frame.size() - kSessionIdSize;
    if (payload[0] == kKeyExchange) {
        handle_key_exchange(session_id, std::vector<uint8_t>(payload + 1, payload + length));
    } else {
        decrypt_and_dispatch(session_id, payload, length);
    }
}

void WsClient::approve_session(const std::string& session_id) {
    if (!valid_session_id(session_id)) {
        request_lines_.write(spdlog::level::warn,
                             "Ignoring session request with an invalid id ({} bytes)",
                             session_id.size());
        return;
    }
    if (!make_room_for(session_id)) {
        return;
    }
    // Nobody can be served through a connection that has gone, and the answer would only hold
    // back what the loss lets go of. The connection's state is asked of the socket itself:
    // its close waits in line behind this very request.
    const RequestStands request_stands = [this] {
        return ws_.ready_state() == net::ReadyState::Open;
    };
    const bool approved = !approval_callback_ || approval_callback_(session_id, request_stands);
    if (!approved) {
        // A host that cannot ask refuses at once, so a relay can cause these at any rate.
        if (request_stands()) {
            request_lines_.write(spdlog::level::info, "Session {} denied by user",
                                 escape_for_log(session_id));
        } else {
            request_lines_.write(
                spdlog::level::info,
                "Session {} refused: the relay connection was lost while it waited",
                escape_for_log(session_id));
        }
        {
            std::lock_guard lock(sessions_mutex_);
            remember_denial(session_id);
            if (auto it = sessions_.find(session_id); it != sessions_.end()) {
                erase_session(it);
            }
        }
        fire_session_closed(session_id);
        return;
    }
    bool replaced = false;
    {
        std::lock_guard lock(sessions_mutex_);
        auto crypto = std::make_unique<E2ECrypto>(crypto_lines_);
        crypto->generate_keypair();
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) {
            it = sessions_.emplace(session_id, Session{nullptr, new_session_lines()}).first;
        } else {
            // The session starts afresh; a reply still waiting would tell the viewer the old key.
            ws_.withdraw(session_id);
            replaced = true;
        }
        Session& session = it->second;
        session.crypto = std::move(crypto);
        session.awaiting_key_frame = false;
        session.carried_over = false;
        const std::string shown_id = escape_for_log(session_id);
        session.lines.started.write_for(shown_id, spdlog::level::info,
                                        "Session started: {} (awaiting key exchange)", shown_id);
    }
    if (replaced && session_replaced_handler_) {
        session_replaced_handler_(session_id);
    }
}

WsClient::SessionLines WsClient::new_session_lines() {
    return {started_lines_.for_session(), exchange_lines_.for_session(),
            exchange_failed_lines_.for_session(), LogRateLimiter::under(session_lines_)};
}

void WsClient::SessionLines::report_left_out(const std::string& shown_id) {
    started.report_left_out(shown_id, spdlog::level::info);
    exchanged.report_left_out(shown_id, spdlog::level::info);
    exchange_failed.report_left_out(shown_id, spdlog::level::err);
    dropped.report_left_out(shown_id);
}

// A session carried over a reconnection gives way to a new request when the table is full: its
// viewer has said nothing since, and a relay that restarted has most likely forgotten it.
bool WsClient::make_room_for(const std::string& session_id) {
    std::vector<std::string> given_way;
    {
        std::lock_guard lock(sessions_mutex_);
        if (sessions_.size() < kMaxSessions || sessions_.count(session_id) != 0) {
            return true;
        }
        auto carried = std::find_if(sessions_.begin(), sessions_.end(),
                                    [](const auto& entry) { return entry.second.carried_over; });
        if (carried == sessions_.end()) {
            request_lines_.write(spdlog::level::warn,
                                 "Refusing session request {}: {} sessions already",
                                 escape_for_log(session_id), sessions_.size());
            return false;
        }
        given_way.push_back(carried->first);
        erase_session(carried);
    }
    close_unheard(given_way, "unheard since the reconnection; its place went to a new request");
    return true;
}

void WsClient::end_session(const std::string& session_id) {
    report_held_counts();
    bool known = false;
    {
        std::lock_guard lock(sessions_mutex_);
        if (auto it = sessions_.find(session_id); it != sessions_.end()) {
            erase_session(it);
            known = true;
        }
        known = forget_denial(session_id) || known;
    }
    // Ends of sessions never had are limited apart: a flood of them cannot hide the ends of
    // real ones. Those are limited too, since a relay can make up new sessions at will.
    LogRateLimiter& lines = known ? ended_lines_ : end_lines_;
    lines.write(spdlog::level::info, "Session ended: {}", shown_session_id(session_id));
    fire_session_closed(session_id);
    fire_session_event();
}

void WsClient::remember_denial(const std::string& session_id) {
    if (!denied_sessions_.insert(session_id).second) {
        return;
    }
    denial_order_.push_back(session_id);
    // The oldest refusal is forgotten first: its id then has to be approved anew.
    if (denial_order_.size() > kMaxSessions) {
        denied_sessions_.erase(denial_order_.front());
        denial_order_.pop_front();
    }
}

bool WsClient::forget_denial(const std::string& session_id) {
    if (denied_sessions_.erase(session_id) == 0) {
        return false;
    }
    denial_order_.erase(std::find(denial_order_.begin(), denial_order_.end(), session_id));
    return true;
}

WsClient::SessionTable::iterator WsClient::heard_from(const std::string& session_id) {
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
        it->second.carried_over = false;
    }
    return it;
}

void WsClient::erase_session(SessionTable::iterator it) {
    it->second.lines.report_left_out(escape_for_log(it->first));
    // A reply still waiting would only tell the relay a key of a session that is gone.
    ws_.withdraw(it->first);
    sessions_.erase(it);
}

void WsClient::handle_p2p_signal(const std::string& session_id, const std::string& payload) {
    bool admitted = false;
    {
        std::lock_guard lock(sessions_mutex_);
        admitted = heard_from(session_id) != sessions_.end();
    }
    if (admitted && p2p_signal_handler_) {
        p2p_signal_handler_(session_id, payload);
    }
}

void WsClient::handle_key_exchange(const std::string& session_id,
                                   const std::vector<uint8_t>& viewer_public_key) {
    {
        std::unique_lock lock(sessions_mutex_);
        auto it = heard_from(session_id);
        if (denied_sessions_.count(session_id) != 0) {
            stranger_lines_.write(spdlog::level::info,
                                  "E2E: ignoring key exchange for denied session {}",
                                  escape_for_log(session_id));
            return;
        }
        if (it == sessions_.end()) {
            return;
        }
        Session& session = it->second;
        const std::string shown_id = escape_for_log(session_id);
        const bool was_ready = session.crypto->is_ready();
        if (!session.crypto->derive_shared_key(viewer_public_key)) {
            session.lines.exchange_failed.write_for(
                shown_id, spdlog::level::err, "E2E: Key exchange failed for session {}", shown_id);
            lock.unlock();
            if (key_exchange_failed_handler_) {
                key_exchange_failed_handler_(session_id);
            }
            return;
        }
        session.lines.exchanged.write_for(shown_id, spdlog::level::info,
                                          "E2E: Key exchange complete for session {}", shown_id);
        if (!was_ready) {
            session.awaiting_key_frame = true;  // its viewer decodes from a key frame on
        }
        std::vector<uint8_t> reply;
        reply.reserve(1 + E2ECrypto::kKeySize);
        reply.push_back(kKeyExchange);
        const auto public_key = session.crypto->get_public_key();
        reply.insert(reply.end(), public_key.begin(), public_key.end());
        // Without it the viewer can never open what the session now carries; a viewer that
        // asks again before it went out gets the newest in its place, not one more.
        ws_.send_binary(session_id, std::move(reply), net::Delivery::Replaceable);
    }
    fire_session_event();
}

void WsClient::decrypt_and_dispatch(const std::string& session_id, const uint8_t* payload,
                                    size_t length) {
    std::lock_guard lock(sessions_mutex_);
    auto it = heard_from(session_id);
    if (it == sessions_.end()) {
        stranger_lines_.write(spdlog::level::warn,
                              "Dropping pre-handshake plaintext for session {}",
                              escape_for_log(session_id));
        return;
    }
    Session& session = it->second;
    if (!session.crypto->is_ready()) {
        const std::string shown_id = escape_for_log(session_id);
        session.lines.dropped.write_for(shown_id, spdlog::level::warn,
                                        "Dropping pre-handshake plaintext for session {}",
                                        shown_id);
        return;
    }
    auto message = session.crypto->decrypt(payload, length);
    if (message && binary_handler_) {
        binary_handler_(session_id, *message);
        return;
    }
    const std::string shown_id = escape_for_log(session_id);
    session.lines.dropped.write_for(shown_id, spdlog::level::warn,
                                    "Dropping undecryptable message for session {}", shown_id);
}

void WsClient::fire_session_event() {
    const int32_t count = ready_sessions();
    if (!session_event_handler_) {
        return;
    }
    const int32_t previous = last_ready_count_.exchange(count);
    if (count != previous) {
        session_event_handler_(count);
    }
}

int32_t WsClient::ready_sessions() const {
    std::lock_guard lock(sessions_mutex_);
    return static_cast<int32_t>(
        std::count_if(sessions_.begin(), sessions_.end(),
                      [](const auto& entry) { return entry.second.crypto->is_ready(); }));
}

bool WsClient::has_sessions() const {
    return connected_ && ready_sessions() > 0;
}

bool WsClient::wants_key_frame() {
    if (!connected_ || ws_.queued_bytes() > kKeyFrameRoom) {
        return false;
    }
    std::lock_guard lock(sessions_mutex_);
    await_key_frames_after_lost_video();
    return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& entry) {
        return entry.second.crypto->is_ready() && entry.second.awaiting_key_frame;
    });
}

void WsClient::await_key_frames_after_lost_video() {
    for (const auto& id : ws_.take_lost_video()) {
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            it->second.awaiting_key_frame = true;
        }
    }
}

void WsClient::send_to_all_sessions(const std::vector<uint8_t>& message) {
    if (!connected_) {
        return;
    }
    const bool video = message.size() >= kVideoHeaderSize && message[0] == kVideoFrame;
    const bool key_frame = video && message[kVideoKeyFlagOffset] != 0;
    auto delivery = net::Delivery::Droppable;
    if (video) {
        delivery = key_frame ? net::Delivery::VideoKeyFrame : net::Delivery::VideoFrame;
    }
    std::lock_guard lock(sessions_mutex_);
    if (video) {
        await_key_frames_after_lost_video();
    }
    for (auto& [id, session] : sessions_) {
        if (!session.crypto->is_ready() || (video && session.awaiting_key_frame && !key_frame)) {
            continue;
        }
        auto sealed = session.crypto->encrypt(message);
        if (sealed.empty()) {
            continue;
        }
        const bool queued = ws_.send_binary(id, std::move(sealed), delivery);
        if (video) {
            session.awaiting_key_frame = !queued;
        }
    }
}
