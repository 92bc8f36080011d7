#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <utility>

// Wraps a callback that a library thread or a queue invokes, so no exception leaves it: an
// exception is logged and that one event is dropped; the callback then yields `fallback`
// (a refusal, for the approval callback).
template <typename Result, typename F>
auto guarded(const char* name, Result fallback, F f) {
    return [name, fallback, f = std::move(f)](auto&&... args) -> Result {
        try {
            return f(std::forward<decltype(args)>(args)...);
        } catch (const std::exception& e) {
            spdlog::error("Exception in {}: {}", name, e.what());
        } catch (...) {
            spdlog::error("Exception in {}: unknown exception", name);
        }
        return fallback;
    };
}

template <typename F>
auto guarded(const char* name, F f) {
    return [name, f = std::move(f)](auto&&... args) {
        try {
            f(std::forward<decltype(args)>(args)...);
        } catch (const std::exception& e) {
            spdlog::error("Exception in {}: {}", name, e.what());
        } catch (...) {
            spdlog::error("Exception in {}: unknown exception", name);
        }
    };
}
