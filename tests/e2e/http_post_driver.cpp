// One request of the setup wizard's HTTP client:
//   http_post_driver <url> <body> <bearer_token>
// prints "OK" and the response body, exit code 0, or "FAILED" and the failure's text, exit
// code 1. With VTL_REPORT_PEAK_MEMORY set, the peak resident memory of this program alone (not
// of the process it was forked from) follows on standard error: "VmHWM: <n> kB".
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "core/net_system.h"
#include "platform/setup_wizard.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: http_post_driver <url> <body> <bearer_token>\n";
        return 2;
    }
    init_net_system();
    int result = 0;
    try {
        std::string body = SetupWizard::http_post_json(argv[1], argv[2], argv[3]);
        std::cout << "OK\n" << body;
    } catch (const std::runtime_error& e) {
        std::cout << "FAILED\n" << e.what();
        result = 1;
    }
    std::cout.flush();
    uninit_net_system();
    if (std::getenv("VTL_REPORT_PEAK_MEMORY") != nullptr) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:")) {
                std::cerr << line << "\n";
            }
        }
    }
    return result;
}
