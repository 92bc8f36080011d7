#include "core/process_entry.h"

#include <csignal>
#include <cstring>

#include "core/agent_runtime.h"
#include "core/config.h"
#include "platform/platform_mac.h"

std::atomic<bool> g_running{true};

void signal_handler(int) {
    stop_agent();
}

void stop_agent() {
    g_running.store(false);
    Platform::request_stop();
}

namespace {

bool has_switch(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return true;
        }
    }
    return false;
}

int run_with_signal_handlers() {
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
    return Platform::run_app(run_agent);
}

}  // namespace

int agent_main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--uninstall") == 0) {
            Platform::disable_autostart();
        }
    }
    if (has_switch(argc, argv, "--background")) {
        Platform::hide_console();
        return run_with_signal_handlers();
    }
    {
        // Loaded only to see whether the machine has been set up; run_agent loads its own.
        Config config;
        config.load();
    }
    return run_with_signal_handlers();
}
