#pragma once

// Menus and their items, as the status bar (os/app/status_bar.h) shows them. Main thread only.
//
// An item names its action (a selector such as "quit:") and the target that performs it; the
// item does not keep its target alive. Choosing an item calls the target's `perform_action`
// on the main thread, after the menu has closed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os::app {

class MenuItem;

// An object that receives menu actions.
class MenuTarget {
  public:
    virtual ~MenuTarget() = default;
    // `action` is the chosen item's action; `sender` is that item.
    virtual void perform_action(std::string_view action, MenuItem& sender) = 0;
};

class MenuItem {
  public:
    // `key_equivalent` is the key that chooses the item while its menu is open (with the
    // platform's command modifier on a real menu bar); empty for none.
    MenuItem(std::string title, std::string action, std::string key_equivalent);
    static std::shared_ptr<MenuItem> separator_item();

    void set_target(std::weak_ptr<MenuTarget> target) { target_ = std::move(target); }
    std::shared_ptr<MenuTarget> target() const { return target_.lock(); }

    const std::string& title() const { return title_; }
    const std::string& action() const { return action_; }
    const std::string& key_equivalent() const { return key_equivalent_; }
    bool is_separator() const { return separator_; }

    // Sends the action to the target, if both are set and the target still exists.
    void perform();

  private:
    std::string title_;
    std::string action_;
    std::string key_equivalent_;
    bool separator_ = false;
    std::weak_ptr<MenuTarget> target_;
};

class Menu {
  public:
    void add_item(std::shared_ptr<MenuItem> item) { items_.push_back(std::move(item)); }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

  private:
    std::vector<std::shared_ptr<MenuItem>> items_;
};

}  // namespace os::app
