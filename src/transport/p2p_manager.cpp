/*
 * Keeps the viewer sessions in a map keyed by session id, each with the time it took its place,
 * all under one mutex. Every inbound signal first sweeps out sessions past the connect bound, then
 * checks for room, parses the payload and creates a session on a first offer. Closing hands the
 * session to closer_ and erases its entry, so the room check counts it through closer_.pending().
 */
#include "transport/p2p_manager.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "transport/wire/log_escape.h"

P2PManager::P2PManager(Clock::duration connect_bound, std::function<Clock::time_point()> now)
    : connect_bound_(connect_bound), now_(std::move(now)) {}

P2PManager::~P2PManager() {
    {
        std::lock_guard lock(mutex_);
        // Sessions still in the map are destroyed here, on this thread, under the lock.
        // closer_.finish() is then called for those handed over earlier.
        sessions_.clear();
    }
    closer_.finish();
    error_lines_.report_left_out({}, spdlog::level::err);
    unconnected_lines_.report_left_out({}, spdlog::level::info);
}

void P2PManager::set_signal_callback(P2PSignalHandler callback) {
    signal_callback_ = std::move(callback);
}

void P2PManager::handle_signal(const std::string& session_id, const std::string& payload) {
    std::lock_guard lock(mutex_);
    close_unconnected();
    auto it = sessions_.find(session_id);
    // Only a new id is refused. With 6 sessions and 2 still closing, 6 + 2 reaches 8 and a ninth
    // viewer is turned away, while the existing 6 keep signalling.
    if (it == sessions_.end() && sessions_.size() + closer_.pending() >= kMaxPeerConnections) {
        P2PSession::log_signal_error(error_lines_, "Too many peer connections (at most " +
                                                       std::to_string(kMaxPeerConnections) + ")");
        return;
    }
    P2PSignal signal;
    try {
        signal = P2PSignal::parse(payload);
    } catch (const std::exception& e) {
        P2PSession::log_signal_error(error_lines_, e.what());
        return;
    }
    if (it == sessions_.end()) {
        // A candidate or answer for an id with no session has nothing to apply to, so it is
        // dropped without a line.
        if (signal.type != P2PSignal::Type::Offer) {
            return;
        }
        it = take_place(session_id);
    }
    it->second.session->handle_signal(signal);
}

P2PManager::Places::iterator P2PManager::take_place(const std::string& session_id) {
    auto session = std::make_unique<P2PSession>(send_signal_for_session(session_id), error_lines_);
    return sessions_.emplace(session_id, Place{std::move(session), now_()}).first;
}

void P2PManager::close_unconnected() {
    const auto now = now_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Taken before close erases the entry, which would otherwise leave the iterator dangling.
        const auto next = std::next(it);
        if (!it->second.session->connected() && now - it->second.since >= connect_bound_) {
            // A viewer that offers and never connects could hold its place for ever.
            const auto bound = std::chrono::duration_cast<std::chrono::seconds>(connect_bound_);
            unconnected_lines_.write(spdlog::level::info,
                                     "P2P session {} not connected within {} s: closed",
                                     escape_for_log(it->first), bound.count());
            close(it);
        }
        it = next;
    }
}

void P2PManager::remove_session(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it != sessions_.end()) {
        close(it);
    }
}

void P2PManager::close(Places::iterator it) {
    // Handed over under the lock, so that the count of peer connections never misses it.
    closer_.close(std::move(it->second.session));
    sessions_.erase(it);
}

bool P2PManager::try_send(const std::string& session_id, const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it != sessions_.end() && it->second.session->send(bytes);
}

P2PSession::SignalSender P2PManager::send_signal_for_session(const std::string& session_id) {
    // Takes no lock: it runs on the peer connection's thread, which may be answering while the
    // relay thread holds the mutex.
    return [this, session_id](const std::string& json) {
        // Read without the lock. It is set once before any signal arrives, so the sessions only
        // ever see that one value.
        if (signal_callback_) {
            signal_callback_(session_id, json);
        }
    };
}
