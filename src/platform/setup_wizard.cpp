#include "platform/setup_wizard.h"

#include <stdexcept>

int SetupWizard::run() {
    return 1;
}

std::string SetupWizard::http_post_json(const std::string&, const std::string&,
                                        const std::string&) {
    throw std::runtime_error("HTTP 0");
}
