#include "os/host/process_info.h"

#include <sys/utsname.h>

#include <fstream>

namespace os::process_info {

OperatingSystemVersion parse_kernel_release(std::string_view release) {
    int numbers[3] = {0, 0, 0};
    size_t pos = 0;
    for (int& number : numbers) {
        size_t start = pos;
        while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' &&
               number < 100'000'000) {
            number = number * 10 + (release[pos] - '0');
            ++pos;
        }
        // The numbers are dot-separated; anything else ends them ("-18-amd64", "+", "rc1").
        if (pos == start || pos >= release.size() || release[pos] != '.') {
            break;
        }
        ++pos;
    }
    return {numbers[0], numbers[1], numbers[2]};
}

OperatingSystemVersion operating_system_version() {
    utsname name{};
    if (uname(&name) != 0) {
        return {};
    }
    return parse_kernel_release(name.release);
}

std::string operating_system_release() {
    std::ifstream in("/etc/debian_version");
    std::string line;
    std::getline(in, line);
    constexpr std::string_view kBlanks = " \t\r";
    size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return {};
    }
    return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace os::process_info
