/*
 * Turns strings into the null-terminated pointer lists that exec and posix_spawn take, and builds
 * a child's environment from this process's own.
 */
#include "support/child_args.h"

#include <cstring>

extern char** environ;

namespace test {

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> environment_with_display(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // With an empty display every entry is kept; otherwise each existing DISPLAY= entry is
        // dropped, so the one appended below is the only one.
        if (display.empty() || std::strncmp(*e, "DISPLAY=", 8) != 0) {
            env.emplace_back(*e);
        }
    }
    if (!display.empty()) {
        env.push_back("DISPLAY=" + display);
    }
    return env;
}

}  // namespace test
