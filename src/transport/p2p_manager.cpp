#include "transport/p2p_manager.h"

#include <spdlog/spdlog.h>

P2PManager::~P2PManager() {
    {
        std::lock_guard lock(mutex_);
        sessions_.clear();
    }
    closer_.finish();
    error_lines_.report_left_out();
}

void P2PManager::set_signal_callback(P2PSignalHandler callback) {
    signal_callback_ = std::move(callback);
}

void P2PManager::handle_signal(const std::string& session_id, const std::string& payload) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
        if (sessions_.size() + closer_.pending() >= kMaxPeerConnections) {
            P2PSession::log_signal_error(
                error_lines_,
                "Too many peer connections (at most " + std::to_string(kMaxPeerConnections) + ")");
            return;
        }
        auto session =
            std::make_unique<P2PSession>(send_signal_for_session(session_id), error_lines_);
        it = sessions_.emplace(session_id, std::move(session)).first;
    }
    it->second->handle_signal(payload);
}

void P2PManager::remove_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
        return;
    }
    // Handed over under the lock, so that the count of peer connections never misses it.
    closer_.close(std::move(it->second));
    sessions_.erase(it);
}

bool P2PManager::try_send(const std::string& session_id, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it != sessions_.end() && it->second->send(bytes);
}

P2PSession::SignalSender P2PManager::send_signal_for_session(const std::string& session_id) {
    // Takes no lock: it runs on the peer connection's thread, which may be answering while the
    // relay thread holds the mutex.
    return [this, session_id](const std::string& json) {
        if (signal_callback_) {
            signal_callback_(session_id, json);
        }
    };
}
