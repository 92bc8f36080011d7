#pragma once

// What viewers' events hold down on the host, and which sessions pressed each: keys (by their
// macOS key code), mouse buttons and modifier bits. Like the injector's own state it is shared
// by every session: a release from any session lets go for all of them, and the end of a
// session lets go of what it pressed and no other session pressed too.
//
// Not thread-safe: used by the injector, on its one thread at a time.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class HeldInput {
  public:
    enum class Kind : uint8_t { key, button, modifier };
    struct Item {
        Kind kind;
        uint64_t code;  // key code, button (0 left, 1 right, 2 centre) or modifier bit

        auto operator<=>(const Item&) const = default;
    };

    void press(const std::string& session_id, Item item);
    void release(Item item);
    // What the session held alone, in key, button, modifier order; forgotten here.
    std::vector<Item> end_session(const std::string& session_id);
    // Everything held, in the same order; forgotten here.
    std::vector<Item> take_all();

  private:
    std::map<Item, std::set<std::string>> holders_;
};
