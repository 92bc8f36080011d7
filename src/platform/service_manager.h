#pragma once

// The agent as a per-user launchd job (LaunchAgent): started at login and again whenever it
// ends, until it is uninstalled. The job runs this executable with the single switch
// "--service".

#include "platform/platform_mac.h"

class ServiceManager {
  public:
    // Handles the first "--install" or "--uninstall" among the arguments after the program
    // name and returns true; false, having done nothing, when neither is there. The
    // operation's own result goes to `succeeded` when it is given. Main thread, before the
    // application loop.
    static bool is_service_mode(int argc, char** argv, bool* succeeded = nullptr);

    // Writes the job's property list to ~/Library/LaunchAgents/com.vantrel.agent.plist and
    // loads it with `launchctl load -w`; true when both succeeded.
    static bool install();
    // `launchctl unload -w`, then removal of the property list; true when the unload
    // succeeded. When it fails, the property list is left in place.
    static bool uninstall();

    // Runs the agent function (the process entry's run_agent, handed down, since this layer
    // sits below the agent core) in the application loop until it ends; its exit code is not
    // used. Always true.
    static bool run_as_service(const AgentFunction& agent);
};
