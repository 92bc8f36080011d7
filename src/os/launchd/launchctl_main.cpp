#include <string>
#include <vector>

#include "os/launchd/launchctl_command.h"

// The stand-in `launchctl` program, installed beside the agent.
int main(int argc, char** argv) {
    return os::launchd::launchctl_command(std::vector<std::string>(argv + 1, argv + argc));
}
