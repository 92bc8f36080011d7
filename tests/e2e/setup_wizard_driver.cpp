// Runs the setup wizard as the agent's "--setup" switch does, with the network set up around
// it; its result is the exit code.
#include "core/net_system.h"
#include "platform/setup_wizard.h"

int main() {
    init_net_system();
    int result = SetupWizard::run();
    uninit_net_system();
    return result;
}
