/*
 * Shows a Menu as an override-redirect window with one child window per item, stacked below a
 * padding strip, and turns X events into a chosen item. The constructor sizes and maps everything
 * and grabs the pointer and the keyboard. handle then routes each event to highlighting,
 * redrawing, choosing or closing. A choice comes back as the item itself with `close` set, so the
 * caller both performs it and destroys the popup. After construction, the highlighted row index is
 * the only state that changes.
 */
#include "os/app/menu_popup.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "os/x11/connection.h"

namespace os::app {

namespace {

constexpr int kRowHeight = 22;
constexpr int kSeparatorHeight = 9;
constexpr int kMenuPadding = 4;
constexpr int kMenuMinWidth = 180;
constexpr x11::Rgb kMenuFace{248, 248, 248};
constexpr x11::Rgb kMenuText{28, 28, 28};
constexpr x11::Rgb kMenuDim{120, 120, 120};
constexpr x11::Rgb kMenuHighlight{47, 111, 222};
constexpr x11::Rgb kMenuHighlightText{255, 255, 255};
constexpr x11::Rgb kSeparator{205, 205, 205};

constexpr long kPointerEvents =
    ButtonPressMask | ButtonReleaseMask | EnterWindowMask | LeaveWindowMask;

// Uppercases byte by byte for display only; on_key compares with the key equivalent as stored, so
// an item keyed "q" is drawn as "Q" but chosen by a typed lowercase q.
std::string key_label(const std::string& key) {
    std::string label = key;
    for (auto& c : label) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return label;
}

}  // namespace

MenuPopup::MenuPopup(x11::Connection& connection, const x11::Font& font, std::shared_ptr<Menu> menu,
                     StatusItem* owner, int x, int y)
    : connection_(connection), font_(font), menu_(std::move(menu)), owner_(owner) {
    // Width is the widest row's need, with a 180 px floor: a 100 px title with key "q" whose label
    // is 8 px wide needs 100 + (8 + 24) + 40 = 172, so 180 wins. Height adds 9 per separator and
    // 22 per other row to the 8 px of padding, so two items and a separator give 61.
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
    // Slides the menu left to keep it on screen: at x 1850 on a 1920 px screen with width 180 it
    // opens at 1740; a menu wider than the screen is pinned at 0.
    spec.x = std::max(0, std::min(x, screen_width - width));
    spec.y = y;
    spec.width = width;
    spec.height = height;
    spec.background = kMenuFace;
    spec.event_mask = ExposureMask | kPointerEvents | KeyPressMask;
    spec.override_redirect = true;
    spec.name = "menu";
    window_ = std::make_unique<x11::OwnedWindow>(connection_, spec);
    int row_y = kMenuPadding;
    for (const auto& item : menu_->items()) {
        x11::WindowSpec row;
        row.parent = window_->id();
        row.x = 0;
        row.y = row_y;
        row.width = width;
        row.height = item->is_separator() ? kSeparatorHeight : kRowHeight;
        row.background = kMenuFace;
        row.event_mask = ExposureMask | kPointerEvents;
        row.name = item->title();
        rows_.push_back(std::make_unique<x11::OwnedWindow>(connection_, row));
        row_y += row.height;
    }
    Display* display = connection_.get();
    XMapSubwindows(display, window_->id());
    XMapRaised(display, window_->id());
    // A menu takes the pointer and the keyboard while it is open, so a click elsewhere
    // closes it and its key equivalents reach it.
    XGrabPointer(display, window_->id(), True, kPointerEvents, GrabModeAsync, GrabModeAsync, 0, 0,
                 CurrentTime);
    XGrabKeyboard(display, window_->id(), True, GrabModeAsync, GrabModeAsync, CurrentTime);
    XFlush(display);
}

// Ungrabbing needs a live connection; the rows are destroyed before the window that parents them.
MenuPopup::~MenuPopup() {
    if (!connection_.lost()) {
        XUngrabPointer(connection_.get(), CurrentTime);
        XUngrabKeyboard(connection_.get(), CurrentTime);
    }
    rows_.clear();
    window_.reset();
}

std::shared_ptr<MenuItem> MenuPopup::handle(const XEvent& event, bool& close) {
    switch (event.type) {
        case Expose:
            // A count of 0 marks the last Expose of a series, and draw_row repaints the whole row,
            // so one paint per series is enough.
            if (auto row = row_of(event.xexpose.window); row && event.xexpose.count == 0) {
                draw_row(*row);
            }
            break;
        case EnterNotify:
            set_highlight(row_of(event.xcrossing.window));
            break;
        case LeaveNotify:
            // Only leaving the lit row clears the highlight, so a leave of some other row cannot
            // undo the highlight a newer enter set.
            if (row_of(event.xcrossing.window) == highlighted_) {
                set_highlight(std::nullopt);
            }
            break;
        case ButtonPress:
            // With the grab taken owner-events, a press outside the application's windows is
            // reported on the menu window in menu coordinates and so closes the menu; a press on a
            // row does nothing by itself.
            if (!owns(event.xbutton.window) || !inside_menu(event)) {
                close = true;
            }
            break;
        case ButtonRelease:
            // Choosing happens on release, and only if the release point lies within the row it
            // was reported on.
            if (auto row = row_of(event.xbutton.window); row && inside_row(event)) {
                return choose(*row, close);
            }
            break;
        case KeyPress:
            return on_key(event, close);
        default:
            break;
    }
    return nullptr;
}

std::shared_ptr<MenuItem> MenuPopup::on_key(const XEvent& event, bool& close) {
    // XLookupString takes a non-const event, hence the copy; one byte of the buffer is kept spare.
    XKeyEvent copy = event.xkey;
    KeySym sym = 0;
    char text[8] = {};
    int length = XLookupString(&copy, text, sizeof text - 1, &sym, nullptr);
    if (sym == XK_Escape) {
        close = true;
        return nullptr;
    }
    std::string typed(text, static_cast<size_t>(std::max(length, 0)));
    const auto& items = menu_->items();
    // The first item whose key equivalent equals the typed text wins; a key that yields no text
    // never matches, not even an empty key equivalent.
    for (size_t i = 0; i < items.size(); ++i) {
        if (!typed.empty() && items[i]->key_equivalent() == typed) {
            return choose(i, close);
        }
    }
    return nullptr;
}

std::shared_ptr<MenuItem> MenuPopup::choose(size_t row, bool& close) {
    const auto& item = menu_->items()[row];
    // A separator is never chosen and leaves `close` alone, so the menu stays open.
    if (item->is_separator()) {
        return nullptr;
    }
    close = true;
    return item;
}

std::optional<size_t> MenuPopup::row_of(x11::WindowId window) const {
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i]->id() == window) {
            return i;
        }
    }
    return std::nullopt;
}

bool MenuPopup::inside_row(const XEvent& event) const {
    const XButtonEvent& button = event.xbutton;
    // handle calls this only after row_of has matched, so the dereference has a row; the bounds
    // are that row's own width and height.
    return button.x >= 0 && button.y >= 0 && button.x < width_ &&
           button.y < (menu_->items()[*row_of(button.window)]->is_separator() ? kSeparatorHeight
                                                                              : kRowHeight);
}

bool MenuPopup::inside_menu(const XEvent& event) const {
    const XButtonEvent& button = event.xbutton;
    if (button.window != window_->id()) {
        return true;  // a row of the menu
    }
    // The size is read from the server; a press in the padding strip counts as inside and keeps
    // the menu open.
    XWindowAttributes attributes{};
    XGetWindowAttributes(connection_.get(), window_->id(), &attributes);
    return button.x >= 0 && button.y >= 0 && button.x < attributes.width &&
           button.y < attributes.height;
}

void MenuPopup::set_highlight(std::optional<size_t> row) {
    // A separator cannot be lit, so pointing at one clears any highlight. The old row is repainted
    // after the index changes, so it draws unlit.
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

void MenuPopup::draw_row(size_t index) {
    const auto& item = menu_->items()[index];
    x11::Painter painter(connection_, rows_[index]->id());
    if (item->is_separator()) {
        painter.fill(0, 0, width_, kSeparatorHeight, kMenuFace);
        painter.fill(8, kSeparatorHeight / 2, width_ - 16, 1, kSeparator);
        return;
    }
    bool lit = highlighted_ == index;
    painter.fill(0, 0, width_, kRowHeight, lit ? kMenuHighlight : kMenuFace);
    // Centres the text vertically: with a 14 px font of ascent 11, the baseline is (22 - 14) / 2 +
    // 11 = 15.
    int baseline = (kRowHeight - font_.height()) / 2 + font_.ascent();
    painter.text(font_, 20, baseline, item->title(), lit ? kMenuHighlightText : kMenuText);
    if (!item->key_equivalent().empty()) {
        std::string label = key_label(item->key_equivalent());
        // The key label is right-aligned with a 12 px margin, and is dimmed unless the row is lit.
        painter.text(font_, width_ - 12 - font_.text_width(label), baseline, label,
                     lit ? kMenuHighlightText : kMenuDim);
    }
}

}  // namespace os::app
