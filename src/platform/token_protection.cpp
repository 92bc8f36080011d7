#include "platform/token_protection.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <random>
#include <string_view>

#include "os/keychain/keychain.h"

namespace {

constexpr std::string_view kMarkerPrefix = "keychain:";
// Items are this name, a point and a random suffix; the bare name is the one item that
// earlier versions used for every token.
constexpr std::string_view kTokenItem = "com.vantrel.agent.auth-token";

bool is_token_item(const std::string& item) {
    return item == kTokenItem || (item.size() > kTokenItem.size() + 1 &&
                                  item.starts_with(kTokenItem) && item[kTokenItem.size()] == '.');
}

std::string new_token_item() {
    std::random_device source;
    std::uniform_int_distribution<uint32_t> digit(0, 15);
    std::string item = std::string(kTokenItem) + ".";
    for (int i = 0; i < 16; ++i) {
        item += "0123456789abcdef"[digit(source)];
    }
    return item;
}

// The token item that a stored value names, or the empty text.
std::string token_item_of(const std::string& stored) {
    if (!stored.starts_with(kMarkerPrefix)) {
        return {};
    }
    std::string item = stored.substr(kMarkerPrefix.size());
    return is_token_item(item) ? item : std::string();
}

}  // namespace

std::string TokenProtection::protect(const std::string& secret) {
    if (secret.empty()) {
        return {};
    }
    // A new item each time: the item that a file on disk names keeps its secret until that
    // file has been replaced, so a save that fails half-way leaves the old pair intact.
    std::string item = new_token_item();
    if (!os::keychain::store(item, secret)) {
        return {};  // the storage has logged why; the caller sees that nothing was kept
    }
    return std::string(kMarkerPrefix) + item;
}

std::string TokenProtection::unprotect(const std::string& stored) {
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

void TokenProtection::discard(const std::string& stored) {
    std::string item = token_item_of(stored);
    if (item.empty()) {
        return;
    }
    os::keychain::remove_items([&](const std::string& name) { return name == item; });
}

void TokenProtection::discard_others(const std::string& kept) {
    std::string kept_item = token_item_of(kept);
    os::keychain::remove_items(
        [&](const std::string& name) { return is_token_item(name) && name != kept_item; });
}
