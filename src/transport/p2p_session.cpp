/*
 * Wraps one WebRtcPeer. The constructor builds it with two STUN servers and registers callbacks
 * that turn local descriptions and candidates into JSON signals, record the connected state and
 * take in the viewer's data channel. Inbound signals are parsed and applied on the relay thread,
 * and each failure is logged through a shared or own rate limiter. The channel is shared between
 * the peer's thread and send under channel_mutex_, and the destructor closes the peer before the
 * channel.
 */
#include "transport/p2p_session.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <exception>

#include "transport/wire/log_escape.h"

namespace {

// Two public STUN servers. webrtcbin uses the first (see WebRtcPeer::Configuration).
const char* const kStunServers[] = {"stun:stun.l.google.com:19302",
                                    "stun:stun1.l.google.com:19302"};

}  // namespace

// Counts refused signals against the session's own limiter.
P2PSession::P2PSession(SignalSender send_signal)
    : P2PSession(std::move(send_signal), own_error_lines_) {}

P2PSession::P2PSession(SignalSender send_signal, LogRateLimiter& error_lines)
    : send_signal_(std::move(send_signal)), error_lines_(error_lines) {
    setup_peer_connection();
}

P2PSession::~P2PSession() {
    // The peer connection goes first: once `close` returns none of its callbacks, which refer
    // to this session, runs or will run, and no new channel can arrive. Only then is the
    // channel let go.
    if (pc_) {
        // Errors while closing are swallowed, since a destructor that throws would end the
        // process.
        try {
            pc_->close();
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(channel_mutex_);
        if (channel_) {
            try {
                channel_->close();
            } catch (...) {
            }
        }
        channel_.reset();
    }
    pc_.reset();
    // Dropping the sender releases what it captured, once no callback can still call it.
    send_signal_ = nullptr;
    channel_lines_.report_left_out({}, spdlog::level::info);
    own_error_lines_.report_left_out({}, spdlog::level::err);
}

void P2PSession::setup_peer_connection() {
    WebRtcPeer::Configuration configuration;
    configuration.stun_servers.assign(std::begin(kStunServers), std::end(kStunServers));
    pc_ = std::make_shared<WebRtcPeer>(configuration);
    // Each callback captures this, which is why the destructor closes the peer connection before
    // anything else is released.
    pc_->on_local_description([this](const std::string& type, const std::string& sdp) {
        try {
            nlohmann::json description;
            description["type"] = type;
            description["sdp"] = sdp;
            // dump() with no indent gives compact text. A throw from the JSON library or from the
            // sender is logged rather than let out into the peer's thread.
            send_json(description.dump());
        } catch (const std::exception& e) {
            spdlog::error("P2P description not sent: {}", e.what());
        }
    });
    pc_->on_local_candidate([this](const std::string& candidate, const std::string& mid) {
        try {
            nlohmann::json message;
            message["type"] = "candidate";
            message["candidate"] = candidate;
            message["sdpMid"] = mid;
            send_json(message.dump());
        } catch (const std::exception& e) {
            spdlog::error("P2P candidate not sent: {}", e.what());
        }
    });
    pc_->on_state_change([this](int state) {
        // This flag is only ever set, never cleared. A session that once connected keeps counting
        // as connected for the manager's bound, even after the connection drops.
        if (state == WebRtcPeer::kConnected) {
            connected_ = true;
        }
        spdlog::info("P2P PC state: {}", state);
    });
    pc_->on_gathering_state_change(
        [](int state) { spdlog::debug("P2P gathering state: {}", state); });
    pc_->on_data_channel(
        [this](std::shared_ptr<WebRtcPeer::Channel> channel) { accept_channel(channel); });
}

void P2PSession::send_json(const std::string& text) {
    if (send_signal_) {
        send_signal_(text);
    }
}

bool P2PSession::admit_channel_line() {
    // A viewer can open and close channels as fast as it likes.
    return channel_lines_.admit_line({}, spdlog::level::info);
}

void P2PSession::accept_channel(std::shared_ptr<WebRtcPeer::Channel> channel) {
    std::lock_guard lock(channel_mutex_);
    // Done under channel_mutex_, so send never sees a channel half-replaced.
    channel_ = std::move(channel);
    // The viewer names its channel: the label must not be able to forge a line.
    if (admit_channel_line()) {
        spdlog::info("P2P data channel received: {}",
                     escape_for_log(channel_->label(), kShownBytes));
    }
    channel_->on_open([this] {
        if (admit_channel_line()) {
            spdlog::info("P2P data channel OPEN - bypassing relay for video!");
        }
    });
    channel_->on_closed([this] {
        if (admit_channel_line()) {
            spdlog::info("P2P data channel closed");
        }
    });
}

void P2PSession::handle_signal(const std::string& text) {
    try {
        // parse throws on a payload it cannot read, and that reason is logged the same way as a
        // failure to apply.
        handle_signal(P2PSignal::parse(text));
    } catch (const std::exception& e) {
        log_signal_error(error_lines_, e.what());
    }
}

void P2PSession::handle_signal(const P2PSignal& signal) {
    try {
        if (signal.type == P2PSignal::Type::Offer) {
            // Offer and answer both set the remote description. Any other type changes nothing.
            pc_->set_remote_description(signal.sdp, "offer");
        } else if (signal.type == P2PSignal::Type::Answer) {
            pc_->set_remote_description(signal.sdp, "answer");
        } else if (signal.type == P2PSignal::Type::Candidate) {
            pc_->add_remote_candidate(signal.candidate, signal.mid);
        }
    } catch (const std::exception& e) {
        log_signal_error(error_lines_, e.what());
    }
}

void P2PSession::log_signal_error(LogRateLimiter& lines, std::string_view reason) {
    // A viewer can send refused signals at any rate, and the reason may quote them.
    lines.write(spdlog::level::err, "P2P signal handling error: {}",
                escape_for_log(reason, kShownBytes));
}

bool P2PSession::send(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(channel_mutex_);
    // Before the viewer's channel arrives, or once it is no longer open, false is returned without
    // sending.
    if (!channel_ || !channel_->is_open()) {
        return false;
    }
    try {
        channel_->send(bytes);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("P2P send error: {}", e.what());
        return false;
    }
}
