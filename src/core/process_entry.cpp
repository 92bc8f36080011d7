#include "core/process_entry.h"

#include <csignal>
#include <cstring>
#include <optional>

#include "core/agent_runtime.h"
#include "core/config.h"
#include "core/descriptor_limit.h"
#include "core/net_system.h"
#include "platform/platform_mac.h"
#include "platform/service_manager.h"
#include "platform/setup_wizard.h"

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

int run_setup_wizard() {
    init_net_system();
    int result = SetupWizard::run();
    uninit_net_system();
    return result;
}

int run_with_signal_handlers() {
    std::signal(SIGINT, signal_handler);
    std::signal(SIGTERM, signal_handler);
    return Platform::run_app(run_agent);
}

// The first-run check: without a stored token the machine has not been set up, so the wizard
// comes first. The configuration is only looked at here; run_agent loads its own.
std::optional<int> first_run_setup() {
    Config config;
    config.load();
    if (!config.auth_token.empty()) {
        return std::nullopt;
    }
    int result = run_setup_wizard();
    if (result != 0) {
        return result;
    }
    return std::nullopt;
}

}  // namespace

int agent_main(int argc, char** argv) {
    // Before anything opens a descriptor; a failure leaves the limit as it was, which the
    // agent's own bounds are made to live within.
    raise_descriptor_limit();
    if (has_switch(argc, argv, "--setup")) {
        return run_setup_wizard();
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--uninstall") == 0) {
            Platform::disable_autostart();
        }
    }
    bool succeeded = true;
    if (ServiceManager::is_service_mode(argc, argv, &succeeded)) {
        // A script that installs or removes the service must be able to see that it failed.
        return succeeded ? 0 : 1;
    }
    if (has_switch(argc, argv, "--service")) {
        // No signal handlers: SIGINT and SIGTERM end the service at once, and the service
        // manager starts it again.
        ServiceManager::run_as_service(run_agent);
        return 0;
    }
    if (has_switch(argc, argv, "--background")) {
        Platform::hide_console();
        return run_with_signal_handlers();
    }
    if (auto failed = first_run_setup()) {
        return *failed;
    }
    return run_with_signal_handlers();
}
