#pragma once

// The system status bar and its items. Main thread only.
//
// This stand-in has no system menu bar: each item is a small borderless X11 window at the top
// edge of the screen, the first item at the right-hand corner and later ones to its left. The
// item shows its button's title; a click opens its menu below it (chosen with a click, or with
// an item's key equivalent typed while the menu is open; Escape or a click elsewhere closes
// it); resting the pointer on the item shows its tooltip.
//
// The items are shown on the interface's display (os/app/interface_display.h), from the first
// item made until the last has gone; a menu open when a modal dialog starts closes. Without a
// display the items exist but are not shown (a warning says so). An exception from a menu
// action is logged and goes no further.

#include <memory>
#include <string>
#include <vector>

#include "os/app/menu.h"

namespace os::app {

// The item's width follows its title.
inline constexpr double variable_status_item_length = -1;

class StatusItem;

// The visible part of a status item.
class StatusBarButton {
  public:
    void set_title(std::string title);
    const std::string& title() const { return title_; }
    void set_tool_tip(std::string text);
    const std::string& tool_tip() const { return tool_tip_; }

  private:
    friend class StatusItem;
    explicit StatusBarButton(StatusItem& item) : item_(item) {}

    StatusItem& item_;
    std::string title_;
    std::string tool_tip_;
};

class StatusBar;

class StatusItem : public std::enable_shared_from_this<StatusItem> {
  public:
    ~StatusItem();  // an item dropped by its last owner leaves the bar
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    StatusBarButton& button() { return button_; }
    const StatusBarButton& button() const { return button_; }
    // The menu shown when the item is clicked.
    void set_menu(std::shared_ptr<Menu> menu);
    const std::shared_ptr<Menu>& menu() const { return menu_; }
    double length() const { return length_; }
    // True while the item is in the bar and on a display.
    bool shown() const;

    struct Bar;  // the bar's state, shared with its items

  private:
    friend class StatusBar;
    friend class StatusBarButton;
    StatusItem(std::weak_ptr<Bar> bar, double length);
    void changed();

    std::weak_ptr<Bar> bar_;
    double length_;
    StatusBarButton button_{*this};
    std::shared_ptr<Menu> menu_;
};

class StatusBar {
  public:
    // The process's status bar.
    static StatusBar& system();

    // A new item in the bar; `length` in pixels, or `variable_status_item_length`.
    std::shared_ptr<StatusItem> status_item_with_length(double length);
    // Takes the item out of the bar; it is not shown again.
    void remove_status_item(const std::shared_ptr<StatusItem>& item);
    // The items in the bar, oldest first.
    std::vector<std::shared_ptr<StatusItem>> items() const;

  private:
    StatusBar();

    std::shared_ptr<StatusItem::Bar> bar_;
};

}  // namespace os::app
