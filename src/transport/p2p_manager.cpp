#include "transport/p2p_manager.h"

P2PManager::~P2PManager() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
}

void P2PManager::set_signal_callback(P2PSignalHandler callback) {
    signal_callback_ = std::move(callback);
}

void P2PManager::handle_signal(const std::string& session_id, const std::string& payload) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
        auto session = std::make_unique<P2PSession>(send_signal_for_session(session_id));
        it = sessions_.emplace(session_id, std::move(session)).first;
    }
    it->second->handle_signal(payload);
}

void P2PManager::remove_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session_id);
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
