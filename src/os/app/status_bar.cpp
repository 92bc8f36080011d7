#include "os/app/status_bar.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

#include "os/app/application.h"
#include "os/app/interface_display.h"
#include "os/x11/ui.h"

namespace os::app {

namespace {

constexpr int kBarHeight = 24;
constexpr int kItemPadding = 8;
constexpr int kItemGap = 4;
constexpr int kRowHeight = 22;
constexpr int kSeparatorHeight = 9;
constexpr int kMenuPadding = 4;
constexpr int kMenuMinWidth = 180;
constexpr x11::Rgb kItemFace{40, 40, 40};
constexpr x11::Rgb kItemOpen{70, 110, 200};
constexpr x11::Rgb kItemText{245, 245, 245};
constexpr x11::Rgb kMenuFace{248, 248, 248};
constexpr x11::Rgb kMenuText{28, 28, 28};
constexpr x11::Rgb kMenuDim{120, 120, 120};
constexpr x11::Rgb kMenuHighlight{47, 111, 222};
constexpr x11::Rgb kMenuHighlightText{255, 255, 255};
constexpr x11::Rgb kSeparator{205, 205, 205};
constexpr x11::Rgb kTipFace{255, 250, 205};
constexpr x11::Rgb kTipText{28, 28, 28};

constexpr long kPointerEvents =
    ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask;

std::string key_label(const std::string& key) {
    std::string label = key;
    for (auto& c : label) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return label;
}

struct ItemView {
    StatusItem* item;
    std::unique_ptr<x11::OwnedWindow> window;
    int x = 0;
    int width = 0;
};

// An open menu: a borderless window of rows below its status item.
class MenuPopup {
  public:
    MenuPopup(x11::Connection& connection, const x11::Font& font, std::shared_ptr<Menu> menu,
              StatusItem* owner, int item_x)
        : connection_(connection), font_(font), menu_(std::move(menu)), owner_(owner) {
        int width = kMenuMinWidth;
        int height = 2 * kMenuPadding;
        for (const auto& item : menu_->items()) {
            int keys = item->key_equivalent().empty()
                           ? 0
                           : font_.text_width(key_label(item->key_equivalent())) + 24;
            width = std::max(width, font_.text_width(item->title()) + keys + 40);
            height += item->is_separator() ? kSeparatorHeight : kRowHeight;
        }
        width_ = width;
        int screen_width = x11::screen_size(connection_).width;
        x11::WindowSpec spec;
        spec.x = std::max(0, std::min(item_x, screen_width - width));
        spec.y = kBarHeight;
        spec.width = width;
        spec.height = height;
        spec.background = kMenuFace;
        spec.event_mask = ExposureMask | kPointerEvents | KeyPressMask;
        spec.override_redirect = true;
        spec.name = "menu";
        window_ = std::make_unique<x11::OwnedWindow>(connection_, spec);
        int y = kMenuPadding;
        for (const auto& item : menu_->items()) {
            x11::WindowSpec row;
            row.parent = window_->id();
            row.x = 0;
            row.y = y;
            row.width = width;
            row.height = item->is_separator() ? kSeparatorHeight : kRowHeight;
            row.background = kMenuFace;
            row.event_mask = ExposureMask | kPointerEvents;
            row.name = item->title();
            rows_.push_back(std::make_unique<x11::OwnedWindow>(connection_, row));
            y += row.height;
        }
        Display* display = connection_.get();
        XMapSubwindows(display, window_->id());
        XMapRaised(display, window_->id());
        // A menu takes the pointer and the keyboard while it is open, so a click elsewhere
        // closes it and its key equivalents reach it.
        XGrabPointer(display, window_->id(), True, kPointerEvents, GrabModeAsync, GrabModeAsync, 0,
                     0, CurrentTime);
        XGrabKeyboard(display, window_->id(), True, GrabModeAsync, GrabModeAsync, CurrentTime);
        XFlush(display);
    }

    ~MenuPopup() {
        if (!connection_.lost()) {
            XUngrabPointer(connection_.get(), CurrentTime);
            XUngrabKeyboard(connection_.get(), CurrentTime);
        }
        rows_.clear();
        window_.reset();
    }

    StatusItem* owner() const { return owner_; }
    bool owns(Window window) const { return window == window_->id() || row_of(window); }

    // Handles an event of one of the menu's windows, or a pointer or key event while the
    // menu is open. Returns the item chosen, if any; sets `close` when the menu is to close.
    std::shared_ptr<MenuItem> handle(const XEvent& event, bool& close) {
        switch (event.type) {
            case Expose:
                if (auto row = row_of(event.xexpose.window); row && event.xexpose.count == 0) {
                    draw_row(*row);
                }
                break;
            case EnterNotify:
                set_highlight(row_of(event.xcrossing.window));
                break;
            case LeaveNotify:
                if (row_of(event.xcrossing.window) == highlighted_) {
                    set_highlight(std::nullopt);
                }
                break;
            case ButtonPress:
                if (!owns(event.xbutton.window) || !inside_menu(event.xbutton)) {
                    close = true;
                }
                break;
            case ButtonRelease:
                if (auto row = row_of(event.xbutton.window); row && inside_row(event.xbutton)) {
                    return choose(*row, close);
                }
                break;
            case KeyPress:
                return on_key(event.xkey, close);
            default:
                break;
        }
        return nullptr;
    }

  private:
    std::shared_ptr<MenuItem> on_key(const XKeyEvent& key, bool& close) {
        XKeyEvent copy = key;
        KeySym sym = 0;
        char text[8] = {};
        int length = XLookupString(&copy, text, sizeof text - 1, &sym, nullptr);
        if (sym == XK_Escape) {
            close = true;
            return nullptr;
        }
        std::string typed(text, static_cast<size_t>(std::max(length, 0)));
        const auto& items = menu_->items();
        for (size_t i = 0; i < items.size(); ++i) {
            if (!typed.empty() && items[i]->key_equivalent() == typed) {
                return choose(i, close);
            }
        }
        return nullptr;
    }

    std::shared_ptr<MenuItem> choose(size_t row, bool& close) {
        const auto& item = menu_->items()[row];
        if (item->is_separator()) {
            return nullptr;
        }
        close = true;
        return item;
    }

    std::optional<size_t> row_of(Window window) const {
        for (size_t i = 0; i < rows_.size(); ++i) {
            if (rows_[i]->id() == window) {
                return i;
            }
        }
        return std::nullopt;
    }

    bool inside_row(const XButtonEvent& event) const {
        return event.x >= 0 && event.y >= 0 && event.x < width_ &&
               event.y < (menu_->items()[*row_of(event.window)]->is_separator() ? kSeparatorHeight
                                                                                : kRowHeight);
    }

    bool inside_menu(const XButtonEvent& event) const {
        if (event.window != window_->id()) {
            return true;  // a row of the menu
        }
        XWindowAttributes attributes{};
        XGetWindowAttributes(connection_.get(), window_->id(), &attributes);
        return event.x >= 0 && event.y >= 0 && event.x < attributes.width &&
               event.y < attributes.height;
    }

    void set_highlight(std::optional<size_t> row) {
        if (row && menu_->items()[*row]->is_separator()) {
            row.reset();
        }
        auto previous = highlighted_;
        highlighted_ = row;
        if (previous) {
            draw_row(*previous);
        }
        if (row) {
            draw_row(*row);
        }
    }

    void draw_row(size_t index) {
        const auto& item = menu_->items()[index];
        x11::Painter painter(connection_, rows_[index]->id());
        if (item->is_separator()) {
            painter.fill(0, 0, width_, kSeparatorHeight, kMenuFace);
            painter.fill(8, kSeparatorHeight / 2, width_ - 16, 1, kSeparator);
            return;
        }
        bool lit = highlighted_ == index;
        painter.fill(0, 0, width_, kRowHeight, lit ? kMenuHighlight : kMenuFace);
        int baseline = (kRowHeight - font_.height()) / 2 + font_.ascent();
        painter.text(font_, 20, baseline, item->title(), lit ? kMenuHighlightText : kMenuText);
        if (!item->key_equivalent().empty()) {
            std::string label = key_label(item->key_equivalent());
            painter.text(font_, width_ - 12 - font_.text_width(label), baseline, label,
                         lit ? kMenuHighlightText : kMenuDim);
        }
    }

    x11::Connection& connection_;
    const x11::Font& font_;
    std::shared_ptr<Menu> menu_;  // the menu as it was when it opened
    StatusItem* owner_;
    int width_ = 0;
    std::unique_ptr<x11::OwnedWindow> window_;
    std::vector<std::unique_ptr<x11::OwnedWindow>> rows_;
    std::optional<size_t> highlighted_;
};

// A tooltip below a status item, named after its text.
class TooltipView {
  public:
    TooltipView(x11::Connection& connection, const x11::Font& font, std::string text, int item_x)
        : connection_(connection), font_(font), text_(std::move(text)) {
        int width = font_.text_width(text_) + 12;
        int screen_width = x11::screen_size(connection_).width;
        x11::WindowSpec spec;
        spec.x = std::max(0, std::min(item_x, screen_width - width));
        spec.y = kBarHeight + 2;
        spec.width = width;
        spec.height = font_.height() + 8;
        spec.background = kTipFace;
        spec.event_mask = ExposureMask;
        spec.override_redirect = true;
        spec.name = text_;
        window_ = std::make_unique<x11::OwnedWindow>(connection_, spec);
        XMapRaised(connection_.get(), window_->id());
        XFlush(connection_.get());
    }

    bool owns(Window window) const { return window == window_->id(); }

    void draw() {
        x11::Painter painter(connection_, window_->id());
        painter.text(font_, 6, 4 + font_.ascent(), text_, kTipText);
    }

  private:
    x11::Connection& connection_;
    const x11::Font& font_;
    std::string text_;
    std::unique_ptr<x11::OwnedWindow> window_;
};

}  // namespace

struct StatusItem::Bar final : InterfaceDisplay::Client {
    std::vector<StatusItem*> items;  // in the bar, oldest first

    // The display side, while the bar has items on a display; members are released in the
    // reverse order, tooltip and menu before the item windows.
    InterfaceDisplay* display = nullptr;
    std::vector<ItemView> views;
    std::unique_ptr<MenuPopup> menu;
    std::unique_ptr<TooltipView> tooltip;
    StatusItem* tooltip_owner = nullptr;

    ~Bar() override { close_display(); }

    void add(StatusItem* item) {
        items.push_back(item);
        if (display == nullptr && !open_display()) {
            return;
        }
        // Items made while there was no display get their windows now as well.
        for (StatusItem* each : items) {
            if (view_of(each) == nullptr) {
                views.push_back({each, nullptr});
            }
        }
        layout();
    }

    void remove(StatusItem* item) {
        auto it = std::find(items.begin(), items.end(), item);
        if (it == items.end()) {
            return;
        }
        items.erase(it);
        if (menu != nullptr && menu->owner() == item) {
            menu.reset();
        }
        hide_tooltip();
        views.erase(std::remove_if(views.begin(), views.end(),
                                   [&](const ItemView& v) { return v.item == item; }),
                    views.end());
        if (items.empty()) {
            close_display();
        } else if (display != nullptr) {
            layout();
        }
    }

    bool contains(const StatusItem* item) const {
        return std::find(items.begin(), items.end(), item) != items.end();
    }

    bool shown(const StatusItem* item) const { return view_of(item) != nullptr; }

    void changed(StatusItem* item) {
        ItemView* view = view_of(item);
        if (view == nullptr) {
            return;
        }
        layout();
        draw(*view);
        if (tooltip != nullptr && tooltip_owner == item) {
            show_tooltip(*view);  // the pointer still rests on the item: show the new text
        }
    }

    bool owns(x11::WindowId window) const override {
        return const_cast<Bar*>(this)->view_of_window(window) != nullptr ||
               (menu != nullptr && menu->owns(window)) ||
               (tooltip != nullptr && tooltip->owns(window));
    }

    void handle_event(const XEvent& event) override {
        if (auto chosen = handle(event)) {
            // The action may change the bar, even take its last item away: nothing of the bar
            // is touched after it.
            perform(*chosen);
        }
    }

    void modal_session_will_begin() override {
        if (menu != nullptr) {
            close_menu();
        }
        hide_tooltip();
    }

    void display_lost() override {
        spdlog::warn("The X display of the status bar was lost; its items are not shown");
        display = nullptr;  // no longer registered with it
        close_display();
    }

  private:
    static void perform(MenuItem& chosen) {
        try {
            chosen.perform();
        } catch (const std::exception& e) {
            spdlog::error("Menu action {} failed: {}", chosen.action(), e.what());
        } catch (...) {
            spdlog::error("Menu action {} failed", chosen.action());
        }
    }

    bool open_display() {
        display = InterfaceDisplay::current();
        if (display == nullptr || !display->has_fonts()) {
            spdlog::warn(display == nullptr ? "No X display: the status item is not shown"
                                            : "No font: the status item is not shown");
            display = nullptr;
            return false;
        }
        display->add_client(*this);
        return true;
    }

    void close_display() {
        tooltip.reset();
        tooltip_owner = nullptr;
        menu.reset();
        views.clear();
        if (display != nullptr) {
            display->remove_client(*this);
            XFlush(display->connection().get());
            display = nullptr;
        }
    }

    x11::Connection& connection() { return display->connection(); }
    const x11::Font& font() const { return display->menu_font(); }

    ItemView* view_of(const StatusItem* item) {
        for (auto& view : views) {
            if (view.item == item) {
                return &view;
            }
        }
        return nullptr;
    }
    const ItemView* view_of(const StatusItem* item) const {
        return const_cast<Bar*>(this)->view_of(item);
    }

    // Places the items from the top right-hand corner leftwards, creating windows as needed.
    void layout() {
        int right = x11::screen_size(connection()).width;
        for (auto& view : views) {
            const std::string& title = view.item->button().title();
            view.width = view.item->length() >= 0 ? static_cast<int>(view.item->length())
                                                  : font().text_width(title) + 2 * kItemPadding;
            view.width = std::max(view.width, 1);
            view.x = right - view.width;
            right = view.x - kItemGap;
            if (view.window == nullptr) {
                x11::WindowSpec spec;
                spec.x = view.x;
                spec.width = view.width;
                spec.height = kBarHeight;
                spec.background = kItemFace;
                spec.event_mask = ExposureMask | kPointerEvents;
                spec.override_redirect = true;
                spec.name = title;
                view.window = std::make_unique<x11::OwnedWindow>(connection(), spec);
                XMapRaised(connection().get(), view.window->id());
            } else {
                // Geometry first: whoever finds the item by its new name sees it in place.
                view.window->move_resize(view.x, 0, view.width, kBarHeight);
                view.window->set_name(title);
            }
        }
        XFlush(connection().get());
    }

    void draw(const ItemView& view) {
        x11::Painter painter(connection(), view.window->id());
        bool open = menu != nullptr && menu->owner() == view.item;
        painter.fill(0, 0, view.width, kBarHeight, open ? kItemOpen : kItemFace);
        const std::string& title = view.item->button().title();
        int x = (view.width - font().text_width(title)) / 2;
        int baseline = (kBarHeight - font().height()) / 2 + font().ascent();
        painter.text(font(), x, baseline, title, kItemText);
    }

    ItemView* view_of_window(Window window) {
        for (auto& view : views) {
            if (view.window != nullptr && view.window->id() == window) {
                return &view;
            }
        }
        return nullptr;
    }

    void show_tooltip(const ItemView& view) {
        tooltip.reset();
        tooltip_owner = nullptr;
        const std::string& text = view.item->button().tool_tip();
        if (menu == nullptr && !text.empty()) {
            tooltip = std::make_unique<TooltipView>(connection(), font(), text, view.x);
            tooltip_owner = view.item;
        }
    }

    void hide_tooltip() {
        tooltip.reset();
        tooltip_owner = nullptr;
        if (display != nullptr) {
            XFlush(connection().get());
        }
    }

    void open_menu(ItemView& view) {
        hide_tooltip();
        auto item_menu = view.item->menu();
        if (item_menu == nullptr) {
            return;
        }
        menu = std::make_unique<MenuPopup>(connection(), font(), item_menu, view.item, view.x);
        draw(view);
    }

    void close_menu() {
        StatusItem* owner = menu->owner();
        menu.reset();
        if (ItemView* view = view_of(owner)) {
            draw(*view);
        }
        XFlush(connection().get());
    }

    // Returns the menu item chosen by this event, if any.
    std::shared_ptr<MenuItem> handle(const XEvent& event) {
        Window window = event.xany.window;
        ItemView* view = view_of_window(window);
        if (menu != nullptr) {
            bool for_menu = menu->owns(window) || event.type == KeyPress ||
                            (event.type == ButtonPress && view == nullptr);
            if (for_menu) {
                bool close = false;
                auto chosen = menu->handle(event, close);
                if (close) {
                    close_menu();
                }
                return chosen;
            }
            if (event.type == ButtonPress && view != nullptr) {
                bool same = menu->owner() == view->item;
                close_menu();
                if (!same) {
                    open_menu(*view);
                }
                return nullptr;
            }
        }
        if (view != nullptr) {
            on_item_event(*view, event);
        } else if (tooltip != nullptr && tooltip->owns(window) && event.type == Expose) {
            tooltip->draw();
        }
        return nullptr;
    }

    void on_item_event(ItemView& view, const XEvent& event) {
        switch (event.type) {
            case Expose:
                if (event.xexpose.count == 0) {
                    draw(view);
                }
                break;
            case ButtonPress:
                if (event.xbutton.button == Button1) {
                    open_menu(view);
                }
                break;
            case EnterNotify:
                show_tooltip(view);
                break;
            case LeaveNotify:
                hide_tooltip();
                break;
            default:
                break;
        }
    }
};

void StatusBarButton::set_title(std::string title) {
    title_ = std::move(title);
    item_.changed();
}

void StatusBarButton::set_tool_tip(std::string text) {
    tool_tip_ = std::move(text);
    item_.changed();
}

StatusItem::StatusItem(std::weak_ptr<Bar> bar, double length)
    : bar_(std::move(bar)), length_(length) {}

StatusItem::~StatusItem() {
    if (auto bar = bar_.lock()) {
        bar->remove(this);
    }
}

void StatusItem::set_menu(std::shared_ptr<Menu> menu) {
    menu_ = std::move(menu);
}

bool StatusItem::shown() const {
    auto bar = bar_.lock();
    return bar != nullptr && bar->shown(this);
}

void StatusItem::changed() {
    if (auto bar = bar_.lock()) {
        bar->changed(this);
    }
}

StatusBar& StatusBar::system() {
    static StatusBar bar;
    return bar;
}

StatusBar::StatusBar() : bar_(std::make_shared<StatusItem::Bar>()) {}

std::shared_ptr<StatusItem> StatusBar::status_item_with_length(double length) {
    std::shared_ptr<StatusItem> item(new StatusItem(bar_, length));
    bar_->add(item.get());
    return item;
}

void StatusBar::remove_status_item(const std::shared_ptr<StatusItem>& item) {
    if (item != nullptr) {
        bar_->remove(item.get());
        item->bar_.reset();
    }
}

std::vector<std::shared_ptr<StatusItem>> StatusBar::items() const {
    std::vector<std::shared_ptr<StatusItem>> out;
    for (StatusItem* item : bar_->items) {
        if (auto owned = item->weak_from_this().lock()) {
            out.push_back(std::move(owned));
        }
    }
    return out;
}

}  // namespace os::app
