#include "platform/platform_mac.h"

#include <spdlog/spdlog.h>

#include "os/keychain.h"

namespace {

constexpr std::string_view kMarkerPrefix = "keychain:";
constexpr std::string_view kTokenItem = "com.vantrel.agent.auth-token";

}  // namespace

std::string Platform::protect_secret(const std::string& secret) {
    if (secret.empty()) {
        return {};
    }
    if (!os::keychain::store(std::string(kTokenItem), secret)) {
        return {};  // the storage has logged why; the caller sees that nothing was kept
    }
    return std::string(kMarkerPrefix) + std::string(kTokenItem);
}

std::string Platform::unprotect_secret(const std::string& stored) {
    if (!stored.starts_with(kMarkerPrefix)) {
        return stored;
    }
    auto secret = os::keychain::find(stored.substr(kMarkerPrefix.size()));
    if (!secret) {
        spdlog::warn("The auth token is not in the secret store; the agent needs to be set up");
        return {};
    }
    return *secret;
}
