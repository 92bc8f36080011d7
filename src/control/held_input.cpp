#include "control/held_input.h"

void HeldInput::press(const std::string& session_id, Item item) {
    holders_[item].insert(session_id);
}

void HeldInput::release(Item item) {
    holders_.erase(item);
}

std::vector<HeldInput::Item> HeldInput::end_session(const std::string& session_id) {
    std::vector<Item> alone;
    for (auto it = holders_.begin(); it != holders_.end();) {
        if (it->second.erase(session_id) != 0 && it->second.empty()) {
            alone.push_back(it->first);
            it = holders_.erase(it);
        } else {
            ++it;
        }
    }
    return alone;
}

std::vector<HeldInput::Item> HeldInput::take_all() {
    std::vector<Item> all;
    for (const auto& entry : holders_) {
        all.push_back(entry.first);
    }
    holders_.clear();
    return all;
}
