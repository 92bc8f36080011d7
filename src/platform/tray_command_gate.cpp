/*
 * The handler runs under the recursive mutex, so close waits out another thread's command but not
 * one on its own thread.
 */
#include "platform/tray_command_gate.h"

void TrayCommandGate::pass(int32_t command) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (open_ && handler_) {
        handler_(command);
    }
}

void TrayCommandGate::close() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    open_ = false;
}
