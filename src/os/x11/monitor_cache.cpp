#include "os/x11/monitor_cache.h"

#include <cstdlib>

namespace os::x11 {

namespace {

std::string display_variable() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

}  // namespace

MonitorCache& MonitorCache::shared() {
    static MonitorCache cache;
    return cache;
}

MonitorWatch::Layout MonitorCache::read() {
    std::lock_guard lock(mutex_);
    std::string name = display_variable();
    // A watch whose server has gone is replaced at once: the server may be back.
    if (watch_ && (watch_->ended() || name != name_)) {
        watch_.reset();
    }
    if (!watch_) {
        watch_ = MonitorWatch::open(name);
        name_ = std::move(name);
        if (!watch_) {
            return nullptr;
        }
    }
    return watch_->layout();
}

}  // namespace os::x11
