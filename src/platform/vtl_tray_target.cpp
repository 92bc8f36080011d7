/*
 * Maps each menu action name to its TrayCommand code and passes that code to the stored handler
 * copy; any other name leads to no call.
 */
#include "platform/vtl_tray_target.h"

void VTLTrayTarget::open_dashboard(os::app::MenuItem&) {
    send(TrayCommand::OpenDashboard);
}

void VTLTrayTarget::open_log(os::app::MenuItem&) {
    send(TrayCommand::OpenLog);
}

void VTLTrayTarget::quit(os::app::MenuItem&) {
    send(TrayCommand::Quit);
}

void VTLTrayTarget::perform_action(std::string_view action, os::app::MenuItem& sender) {
    if (action == "openDashboard:") {
        open_dashboard(sender);
    } else if (action == "openLog:") {
        open_log(sender);
    } else if (action == "quit:") {
        quit(sender);
    }
}

void VTLTrayTarget::send(int32_t command) {
    // Held for the call: the handler may lead to this target being replaced.
    std::shared_ptr<const TrayCommandHandler> handler = cb_;
    // Checks both the pointer and the function it holds, since either may be empty.
    if (handler != nullptr && *handler) {
        (*handler)(command);
    }
}
