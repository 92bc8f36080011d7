/*
 * Reads the kernel release from uname and takes up to three leading dot-separated numbers from it.
 */
#include "os/process_info.h"

#include <sys/utsname.h>

namespace os::process_info {

OperatingSystemVersion parse_kernel_release(std::string_view release) {
    int numbers[3] = {0, 0, 0};
    size_t pos = 0;
    // For "5.10.0-18-amd64" the loop yields 5, 10 and 0; for "6.1" it stops after the 1, leaving
    // the third number 0.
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

}  // namespace os::process_info
