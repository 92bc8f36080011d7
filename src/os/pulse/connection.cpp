/*
 * Wraps a libpulse context on a threaded main loop. `connect` registers on_state and starts the
 * loop, and on_state turns context states into `report` calls that set the guarded state and wake
 * waiters. `wait_ready` and `default_sink_name` block on the shared condition variable until a
 * loop-thread callback has stored what they wait for. The loop's own lock is taken only around
 * calls into the context.
 */
#include "os/pulse/connection.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/thread-mainloop.h>

namespace os::pulse {

namespace {

struct OperationDeleter {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationDeleter>;

}  // namespace

void Connection::LoopDeleter::operator()(pa_threaded_mainloop* loop) const {
    pa_threaded_mainloop_free(loop);  // stops its thread first when it still runs
}

void Connection::ContextDeleter::operator()(pa_context* context) const {
    // Cleared first so that the disconnect's state change does not reach on_state.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

Connection::Connection(const std::string& client_name) : loop_(pa_threaded_mainloop_new()) {
    if (loop_) {
        context_.reset(
            pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), client_name.c_str()));
    }
}

Connection::~Connection() {
    close();
    // With the loop's thread gone nothing else touches the context.
    context_.reset();
}

void Connection::close() {
    // `started_` makes close a no-op when the loop never ran or was already stopped, so the
    // destructor can call it again.
    if (loop_ && started_) {
        pa_threaded_mainloop_stop(loop_.get());
        started_ = false;
    }
}

bool Connection::connect(StateHandler handler, std::string* error) {
    if (!loop_ || !context_) {
        *error = "no memory for a sound-server connection";
        return false;
    }
    handler_ = std::move(handler);
    // `this` goes to the loop thread as user data, so the Connection must outlive that thread,
    // which the destructor's close ensures.
    pa_context_set_state_callback(context_.get(), &Connection::on_state, this);
    // Never start a server: without one the agent goes on without sound.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        *error = last_error();
        return false;
    }
    if (pa_threaded_mainloop_start(loop_.get()) < 0) {
        *error = "the sound-server connection's thread cannot be started";
        return false;
    }
    started_ = true;
    return true;
}

void Connection::on_state(pa_context* context, void* self) {
    auto* connection = static_cast<Connection*>(self);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            connection->report(State::ready, "");
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            connection->report(State::failed, connection->last_error());
            break;
        default:
            break;
    }
}

void Connection::report(State state, const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A failure is final: later states are dropped, so the handler hears of at most one
        // failure and wait_ready keeps its reason.
        if (state_ == State::failed) {
            return;
        }
        state_ = state;
        reason_ = reason;
    }
    // The mutex is released before notifying and calling the handler, so the handler runs without
    // it held.
    changed_.notify_all();
    if (handler_) {
        handler_(state, reason);
    }
}

bool Connection::wait_ready(std::chrono::nanoseconds timeout, std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Either ready or failed ends the wait.
    if (!changed_.wait_for(lock, timeout, [&] { return state_ != State::connecting; })) {
        *error = "the sound server did not answer in time";
        return false;
    }
    if (state_ == State::failed) {
        *error = reason_;
        return false;
    }
    return true;
}

std::optional<std::string> Connection::default_sink_name(std::chrono::nanoseconds timeout,
                                                         std::string* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before asking, so that an answer to an earlier request is not taken for this
        // one.
        default_sink_.reset();
    }
    {
        // The loop's lock is held only while the request is sent; waiting with it held would keep
        // the loop thread from running on_server_info.
        Lock lock(*this);
        Operation operation(
            pa_context_get_server_info(context_.get(), &Connection::on_server_info, this));
        if (!operation) {
            *error = last_error();
            return std::nullopt;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return default_sink_.has_value(); })) {
        *error = "the sound server did not describe itself in time";
        return std::nullopt;
    }
    return default_sink_;
}

void Connection::on_server_info(pa_context*, const pa_server_info* info, void* self) {
    auto* connection = static_cast<Connection*>(self);
    {
        std::lock_guard<std::mutex> lock(connection->mutex_);
        // A missing answer stores an empty name, so the waiter still wakes.
        const char* name = info != nullptr ? info->default_sink_name : nullptr;
        connection->default_sink_ = name != nullptr ? name : "";
    }
    connection->changed_.notify_all();
}

std::string Connection::last_error() const {
    return context_ ? pa_strerror(pa_context_errno(context_.get())) : "no connection";
}

Connection::Lock::Lock(const Connection& connection) : loop_(connection.loop_.get()) {
    pa_threaded_mainloop_lock(loop_);
}

Connection::Lock::~Lock() {
    pa_threaded_mainloop_unlock(loop_);
}

}  // namespace os::pulse
