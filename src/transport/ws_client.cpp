#include "transport/ws_client.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "transport/protocol.h"

namespace {

constexpr auto kPingInterval = std::chrono::seconds(15);
constexpr auto kMinReconnectWait = std::chrono::milliseconds(1000);
constexpr auto kMaxReconnectWait = std::chrono::milliseconds(30000);
constexpr int kConnectPolls = 50;
constexpr auto kConnectPollInterval = std::chrono::milliseconds(100);
constexpr auto kKeyExchange = static_cast<uint8_t>(vtl::MessageType::KeyExchange);

std::string replace_prefix(const std::string& text, const std::string& from,
                           const std::string& to) {
    return to + text.substr(from.size());
}

}  // namespace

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
    ws_.set_url(relay_url(server_url, machine_id, token));
    ws_.set_ping_interval(kPingInterval);
    ws_.enable_automatic_reconnection();
    ws_.set_min_wait_between_reconnection_retries(kMinReconnectWait);
    ws_.set_max_wait_between_reconnection_retries(kMaxReconnectWait);
    ws_.set_on_message_callback(
        [this](const net::WebSocketMessage& message) { handle_relay_message(message); });
    ws_.start();

    for (int poll = 0; poll < kConnectPolls && !connected_; ++poll) {
        std::this_thread::sleep_for(kConnectPollInterval);
    }
    return connected_;
}

void WsClient::disconnect() {
    ws_.stop(1000, "Normal closure");
    connected_ = false;
    std::lock_guard lock(sessions_mutex_);
    sessions_.clear();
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

void WsClient::send_text(const std::string& text) {
    if (connected_) {
        ws_.send_text(text);
    }
}

void WsClient::send_p2p_signal(const std::string& session_id, const std::string& payload) {
    if (!connected_) {
        return;
    }
    nlohmann::json message;
    message["type"] = "p2p_signal";
    message["session_id"] = session_id;
    message["payload"] = payload;
    ws_.send_text(message.dump());
}

void WsClient::handle_relay_message(const net::WebSocketMessage& message) {
    using Type = net::WebSocketMessageType;
    switch (message.type) {
        case Type::Open:
            connected_ = true;
            spdlog::info("WebSocket connected");
            return;
        case Type::Close:
            connected_ = false;
            spdlog::info("WebSocket disconnected: {} {}", message.close_code, message.close_reason);
            return;
        case Type::Error:
            connected_ = false;
            spdlog::error("WebSocket error: {}", message.error_reason);
            return;
        case Type::Ping:
        case Type::Pong:
            return;
        case Type::Message:
            break;
    }
    if (!message.binary) {
        try {
            handle_text(message.str);
        } catch (...) {
            spdlog::debug("Text message: {}", message.str);
        }
        return;
    }
    try {
        handle_binary(message.str);
    } catch (const std::exception& e) {
        spdlog::error("Failed to handle binary message: {}", e.what());
    } catch (...) {
        spdlog::error("Failed to handle binary message");
    }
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
    const bool approved = !approval_callback_ || approval_callback_(session_id);
    if (!approved) {
        spdlog::info("Session {} denied by user", session_id);
        std::lock_guard lock(sessions_mutex_);
        denied_sessions_.insert(session_id);
        sessions_.erase(session_id);
        return;
    }
    std::lock_guard lock(sessions_mutex_);
    auto crypto = std::make_unique<E2ECrypto>();
    crypto->generate_keypair();
    sessions_[session_id] = std::move(crypto);
    spdlog::info("Session started: {} (awaiting key exchange)", session_id);
}

void WsClient::end_session(const std::string& session_id) {
    {
        std::lock_guard lock(sessions_mutex_);
        sessions_.erase(session_id);
        denied_sessions_.erase(session_id);
    }
    spdlog::info("Session ended: {}", session_id);
    fire_session_event();
}

void WsClient::handle_p2p_signal(const std::string& session_id, const std::string& payload) {
    bool admitted = false;
    {
        std::lock_guard lock(sessions_mutex_);
        admitted = sessions_.count(session_id) != 0;
    }
    if (admitted && p2p_signal_handler_) {
        p2p_signal_handler_(session_id, payload);
    }
}

void WsClient::handle_key_exchange(const std::string& session_id,
                                   const std::vector<uint8_t>& viewer_public_key) {
    {
        std::lock_guard lock(sessions_mutex_);
        if (denied_sessions_.count(session_id) != 0) {
            spdlog::info("E2E: ignoring key exchange for denied session {}", session_id);
            return;
        }
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) {
            return;
        }
        E2ECrypto& crypto = *it->second;
        if (!crypto.derive_shared_key(viewer_public_key)) {
            spdlog::error("E2E: Key exchange failed for session {}", session_id);
            return;
        }
        spdlog::info("E2E: Key exchange complete for session {}", session_id);
        std::vector<uint8_t> reply;
        reply.reserve(1 + E2ECrypto::kKeySize);
        reply.push_back(kKeyExchange);
        const auto public_key = crypto.get_public_key();
        reply.insert(reply.end(), public_key.begin(), public_key.end());
        ws_.send_binary(session_id, std::move(reply));
    }
    fire_session_event();
}

void WsClient::decrypt_and_dispatch(const std::string& session_id, const uint8_t* payload,
                                    size_t length) {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || !it->second->is_ready()) {
        spdlog::warn("Dropping pre-handshake plaintext for session {}", session_id);
        return;
    }
    auto message = it->second->decrypt(payload, length);
    if (message && binary_handler_) {
        binary_handler_(session_id, *message);
    } else {
        spdlog::warn("Dropping undecryptable message for session {}", session_id);
    }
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
                      [](const auto& entry) { return entry.second->is_ready(); }));
}

bool WsClient::has_sessions() const {
    return ready_sessions() > 0;
}

void WsClient::send_to_all_sessions(const std::vector<uint8_t>& message) {
    if (!connected_) {
        return;
    }
    std::lock_guard lock(sessions_mutex_);
    for (const auto& [id, crypto] : sessions_) {
        if (!crypto->is_ready()) {
            continue;
        }
        auto sealed = crypto->encrypt(message);
        if (sealed.empty()) {
            continue;
        }
        ws_.send_binary(id, std::move(sealed));
    }
}
