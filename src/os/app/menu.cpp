#include "os/app/menu.h"

namespace os::app {

MenuItem::MenuItem(std::string title, std::string action, std::string key_equivalent)
    : title_(std::move(title)),
      action_(std::move(action)),
      key_equivalent_(std::move(key_equivalent)) {}

std::shared_ptr<MenuItem> MenuItem::separator_item() {
    auto item = std::make_shared<MenuItem>("", "", "");
    item->separator_ = true;
    return item;
}

void MenuItem::perform() {
    // Held for the call: the action may drop the last other reference to its target.
    std::shared_ptr<MenuTarget> target = target_.lock();
    if (target != nullptr && !action_.empty() && !separator_) {
        target->perform_action(action_, *this);
    }
}

}  // namespace os::app
