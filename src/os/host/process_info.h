#pragma once

// Facts about the running process and system.

#include <string>
#include <string_view>

namespace os::process_info {

struct OperatingSystemVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// On this stand-in: the running kernel's release (uname), such as 6.1.0 for "6.1.0-18-amd64".
OperatingSystemVersion operating_system_version();

// The leading "major.minor.patch" numbers of a kernel release text; missing ones are 0.
OperatingSystemVersion parse_kernel_release(std::string_view release);

// On this stand-in: the distribution's release, the first line of /etc/debian_version (such as
// "12.11"), without surrounding blanks; empty when it cannot be read.
std::string operating_system_release();

}  // namespace os::process_info
