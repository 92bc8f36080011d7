#pragma once

// An open menu: a borderless window of rows at a given place, below the status item it opened
// from. While it is open it takes the pointer and the keyboard, so a click elsewhere closes it
// and its key equivalents reach it. Main thread only; the connection and the font must outlive
// it.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "os/app/menu.h"
#include "os/x11/ui.h"

union _XEvent;  // Xlib's XEvent

namespace os::app {

class StatusItem;

class MenuPopup {
  public:
    // Shows `menu` as it is now with its top left-hand corner at `x` (moved left as far as
    // needed to fit on the screen) and `y`.
    MenuPopup(x11::Connection& connection, const x11::Font& font, std::shared_ptr<Menu> menu,
              StatusItem* owner, int x, int y);
    ~MenuPopup();
    MenuPopup(const MenuPopup&) = delete;
    MenuPopup& operator=(const MenuPopup&) = delete;

    StatusItem* owner() const { return owner_; }
    bool owns(x11::WindowId window) const { return window == window_->id() || row_of(window); }

    // Handles an event of one of the menu's windows, or a pointer or key event while the
    // menu is open. Returns the item chosen, if any; sets `close` when the menu is to close.
    std::shared_ptr<MenuItem> handle(const _XEvent& event, bool& close);

  private:
    std::shared_ptr<MenuItem> on_key(const _XEvent& event, bool& close);
    std::shared_ptr<MenuItem> choose(size_t row, bool& close);
    std::optional<size_t> row_of(x11::WindowId window) const;
    // For a button event.
    bool inside_row(const _XEvent& event) const;
    bool inside_menu(const _XEvent& event) const;
    void set_highlight(std::optional<size_t> row);
    void draw_row(size_t index);

    x11::Connection& connection_;
    const x11::Font& font_;
    std::shared_ptr<Menu> menu_;  // the menu as it was when it opened
    StatusItem* owner_;
    int width_ = 0;
    std::unique_ptr<x11::OwnedWindow> window_;
    std::vector<std::unique_ptr<x11::OwnedWindow>> rows_;
    std::optional<size_t> highlighted_;
};

}  // namespace os::app
