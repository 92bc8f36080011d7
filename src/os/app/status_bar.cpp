/*
 * Keeps the status bar's state in one Bar object, shared by the StatusBar singleton and held
 * weakly by each StatusItem, which reports title, tooltip and removal changes to it. The Bar
 * registers as a client of the interface display when an item is first added, and unregisters when
 * the last item goes or the display is lost. While registered, it owns one window per item, at
 * most one open MenuPopup and at most one tooltip. Display events pass through handle, which sends
 * them to the menu or to an item; a chosen menu item is performed only after handle has returned.
 */
#include "os/app/status_bar.h"

#include <X11/Xlib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>

#include "os/app/application.h"
#include "os/app/interface_display.h"
#include "os/app/menu_popup.h"
#include "os/x11/ui.h"

namespace os::app {

namespace {

constexpr int kBarHeight = 24;
constexpr int kItemPadding = 8;
constexpr int kItemGap = 4;
constexpr x11::Rgb kItemFace{40, 40, 40};
constexpr x11::Rgb kItemOpen{70, 110, 200};
constexpr x11::Rgb kItemText{245, 245, 245};
constexpr x11::Rgb kTipFace{255, 250, 205};
constexpr x11::Rgb kTipText{28, 28, 28};

constexpr long kPointerEvents =
    ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask;

// window stays null until layout creates it; x and width are recomputed on every layout.
struct ItemView {
    StatusItem* item;
    std::unique_ptr<x11::OwnedWindow> window;
    int x = 0;
    int width = 0;
};

// A tooltip below a status item, named after its text.
class TooltipView {
  public:
    TooltipView(x11::Connection& connection, const x11::Font& font, std::string text, int item_x)
        : connection_(connection), font_(font), text_(std::move(text)) {
        // 6 px of margin on each side of the text; the tooltip is clamped like a menu so it stays
        // on screen, and sits 2 px below the bar.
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

    // The item is recorded even when no display can be opened, and each later add tries again.
    // Once one succeeds, every recorded item without a view gets one, and layout makes its window.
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
        // The removed item's menu closes, and any tooltip goes whoever owns it; removing the last
        // item gives up the display altogether.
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
        // Layout runs on every change because a new title can change this item's width, and so the
        // place of every item to its left.
        layout();
        draw(*view);
        if (tooltip != nullptr && tooltip_owner == item) {
            show_tooltip(*view);  // the pointer still rests on the item: show the new text
        }
    }

    bool owns(x11::WindowId window) const override {
        // const_cast only lets the const check reuse the non-const lookup; nothing is changed.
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
        // close_menu reads the menu's owner, so it is called only while a menu is open.
        if (menu != nullptr) {
            close_menu();
        }
        hide_tooltip();
    }

    void display_lost() override {
        spdlog::warn("The X display of the status bar was lost; its items are not shown");
        // Cleared before close_display so that it neither unregisters from nor flushes the lost
        // display. The items stay in the bar, and the next add tries for a display again.
        display = nullptr;  // no longer registered with it
        close_display();
    }

  private:
    static void perform(MenuItem& chosen) {
        // Catches everything, so an action's exception is logged with the action's name and never
        // leaves handle_event.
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
        // Fonts are required because layout, drawing and menus all measure text with the display's
        // menu font.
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
        // Tooltip and menu go before the item views, and all windows before the client is removed;
        // pending requests are then flushed.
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
        // Items are placed right to left from the screen's right edge: on a 1920 px screen, a
        // title 60 px wide gives a 76 px item at 1844, and the next item ends at 1840 after the 4
        // px gap.
        int right = x11::screen_size(connection()).width;
        for (auto& view : views) {
            const std::string& title = view.item->button().title();
            // A fixed length is truncated to whole pixels and raised to at least 1, so 30.7 gives
            // 30 and 0 gives 1. A negative length, such as variable_status_item_length, follows
            // the title.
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
        // An item whose menu is open is painted in the open colour, which is why open_menu and
        // close_menu redraw it.
        bool open = menu != nullptr && menu->owner() == view.item;
        painter.fill(0, 0, view.width, kBarHeight, open ? kItemOpen : kItemFace);
        const std::string& title = view.item->button().title();
        // Centres the title horizontally; a title wider than the item gets a negative x and is cut
        // off on both sides.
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
        // Any tooltip is replaced, and none is shown while a menu is open or when the text is
        // empty.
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
        // A click on an item without a menu does nothing. A menu opens at the item's left edge,
        // just below the bar.
        if (item_menu == nullptr) {
            return;
        }
        menu = std::make_unique<MenuPopup>(connection(), font(), item_menu, view.item, view.x,
                                           kBarHeight);
        draw(view);
    }

    void close_menu() {
        // The owner is read before the popup is destroyed, so its item can be redrawn without the
        // open colour.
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
            // With a menu open, the menu gets events of its own windows, every key press, and any
            // press that hits no item; the grabs deliver these here.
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
            // A press on an item while a menu is open toggles: on the same item it only closes the
            // menu, and on another it opens that item's menu instead.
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
    // Notifies the bar, which lays the items out again, redraws this one and refreshes its tooltip
    // if shown.
    item_.changed();
}

void StatusBarButton::set_tool_tip(std::string text) {
    tool_tip_ = std::move(text);
    item_.changed();
}

StatusItem::StatusItem(std::weak_ptr<Bar> bar, double length)
    : bar_(std::move(bar)), length_(length) {}

StatusItem::~StatusItem() {
    // An item taken out with remove_status_item, or one outliving the bar, no longer reaches it
    // here.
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
    // A function-local static, so the bar and its Bar state are made on first use.
    static StatusBar bar;
    return bar;
}

StatusBar::StatusBar() : bar_(std::make_shared<StatusItem::Bar>()) {}

std::shared_ptr<StatusItem> StatusBar::status_item_with_length(double length) {
    // Built with new because the constructor is private; owning it through shared_ptr is what lets
    // weak_from_this in items() lock it.
    std::shared_ptr<StatusItem> item(new StatusItem(bar_, length));
    bar_->add(item.get());
    return item;
}

void StatusBar::remove_status_item(const std::shared_ptr<StatusItem>& item) {
    if (item != nullptr) {
        bar_->remove(item.get());
        // Dropping the weak link means later title changes and the item's destructor no longer
        // touch the bar.
        item->bar_.reset();
    }
}

std::vector<std::shared_ptr<StatusItem>> StatusBar::items() const {
    std::vector<std::shared_ptr<StatusItem>> out;
    for (StatusItem* item : bar_->items) {
        // An item whose last owner has let go, such as one still in its destructor, cannot be
        // locked and is skipped.
        if (auto owned = item->weak_from_this().lock()) {
            out.push_back(std::move(owned));
        }
    }
    return out;
}

}  // namespace os::app
