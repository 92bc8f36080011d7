/*
 * Shows a modal message dialog on the X display. `Alert::run_modal` checks that a display with
 * fonts exists, builds an AlertWindow whose text is wrapped to a fixed width and whose buttons are
 * laid out from the right, and hands it to the application's modal loop, which passes the
 * display's events to the window until it has an answer. The first button is the default (Return),
 * the last is the cancel one (Escape and the window manager's close), and a lost display answers
 * with the abort response. Keys held before the dialog took the keyboard answer nothing until
 * released.
 */
#include "os/app/alert.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bitset>
#include <memory>
#include <optional>

#include "os/app/application.h"
#include "os/app/interface_display.h"
#include "os/x11/ui.h"

namespace os::app {

namespace {

// Layout in pixels: the dialog is always 420 wide, and its height follows the wrapped text.
constexpr int kWidth = 420;
constexpr int kPadding = 20;
constexpr int kButtonHeight = 28;
constexpr int kButtonMinWidth = 84;
constexpr int kButtonSpacing = 10;
constexpr x11::Rgb kBackground{236, 236, 236};
constexpr x11::Rgb kText{28, 28, 28};
constexpr x11::Rgb kButtonFace{252, 252, 252};
constexpr x11::Rgb kButtonPressed{210, 210, 210};
constexpr x11::Rgb kButtonEdge{170, 170, 170};
constexpr x11::Rgb kDefaultFace{47, 111, 222};
constexpr x11::Rgb kDefaultPressed{30, 80, 170};
constexpr x11::Rgb kDefaultText{255, 255, 255};

// `x` is relative to the dialog; `window` is the child window that gets the button's clicks and
// exposes.
struct Button {
    std::string title;
    int x = 0;
    int width = 0;
    std::unique_ptr<x11::OwnedWindow> window;
};

// Both the modal window the application loop waits on and a client of the display that gets the
// events of the windows it owns.
class AlertWindow final : public ModalWindow, private InterfaceDisplay::Client {
  public:
    AlertWindow(InterfaceDisplay& display, const std::string& message,
                const std::string& informative, const std::vector<std::string>& buttons)
        : display_(display),
          connection_(display.connection()),
          bold_(display.title_font()),
          regular_(display.text_font()),
          message_(message) {
        // Positions, widths and windows are filled in by `create`.
        for (const auto& title : buttons) {
            buttons_.push_back({title, 0, 0, nullptr});
        }
        create(informative);
        // Registered only after `create`, so that `owns` finds the dialog and its buttons already
        // made.
        display_.add_client(*this);
    }

    ~AlertWindow() override {
        // Once the display is lost, the dialog is neither taken off the modal nor removed as a
        // client.
        if (!lost_) {
            display_.end_modal(*this);
            display_.remove_client(*this);
        }
        // Children first: destroying the dialog destroys its buttons with it, and a button
        // destroyed afterwards would be a window that no longer exists.
        for (auto& button : buttons_) {
            button.window.reset();
        }
        window_.reset();
    }

    // Modal from here on: an open menu closes first, so nothing holds the pointer or the
    // keyboard away from the dialog.
    void show() {
        display_.begin_modal(*this);
        // A held key then repeats as presses alone, which tells a repeat from a new press.
        XkbSetDetectableAutoRepeat(connection_.get(), True, nullptr);
        XMapRaised(connection_.get(), window_->id());
        XFlush(connection_.get());
    }

    int fd() const override { return display_.fd(); }
    bool answered() const override { return answer_.has_value(); }
    // Before any answer this reads as abort.
    int answer() const override { return answer_.value_or(modal_response_abort); }
    int dispatch_events() override { return display_.dispatch_events(); }

    bool owns(x11::WindowId window) const override {
        return window == window_->id() || button_of(window).has_value();
    }
    void handle_event(const XEvent& event) override { handle(event); }
    void display_lost() override {
        lost_ = true;
        if (!answer_) {
            spdlog::warn("The X display of the dialog \"{}\" was lost", message_);
            answer_ = modal_response_abort;
        }
    }

  private:
    void create(const std::string& informative) {
        // 380 pixels per line: the width less the padding on both sides.
        int text_width = kWidth - 2 * kPadding;
        message_lines_ = x11::wrap_text(bold_, message_, text_width);
        informative_lines_ = x11::wrap_text(regular_, informative, text_width);
        // Padding, message lines, an 8-pixel gap, informative lines, 20 pixels, the button row and
        // 16 below; two message lines of a 16-pixel font and no informative text give 20 + 36 + 8
        // + 0 + 20 + 28 + 16 = 128.
        int height = kPadding + line_block_height(bold_, message_lines_) + 8 +
                     line_block_height(regular_, informative_lines_) + 20 + kButtonHeight + 16;
        buttons_top_ = height - 16 - kButtonHeight;

        auto screen = x11::screen_size(connection_);
        x11::WindowSpec spec;
        // Centred across and a third of the way down, clamped to the top-left when the dialog is
        // larger than the screen.
        spec.x = std::max(0, (screen.width - kWidth) / 2);
        spec.y = std::max(0, (screen.height - height) / 3);
        spec.width = kWidth;
        spec.height = height;
        spec.background = kBackground;
        spec.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
        spec.name = message_;
        window_ = std::make_unique<x11::OwnedWindow>(connection_, spec);
        set_dialog_hints(spec);

        // Laid out right to left, so the first, default button sits at the right edge: a title 100
        // pixels wide gives a button 128 wide at x = 400 - 128 = 272, and the next one ends 10
        // pixels left of it, at 262.
        int right = kWidth - kPadding;
        for (auto& button : buttons_) {
            button.width = std::max(kButtonMinWidth, regular_.text_width(button.title) + 28);
            button.x = right - button.width;
            right = button.x - kButtonSpacing;
            x11::WindowSpec child;
            child.parent = window_->id();
            child.x = button.x;
            child.y = buttons_top_;
            child.width = button.width;
            child.height = kButtonHeight;
            child.background = &button == &buttons_.front() ? kDefaultFace : kButtonFace;
            child.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask;
            child.name = button.title;
            button.window = std::make_unique<x11::OwnedWindow>(connection_, child);
            XMapWindow(connection_.get(), button.window->id());
        }
    }

    static int line_block_height(const x11::Font& font, const std::vector<std::string>& lines) {
        // Each line takes the font height plus 2, the same step `draw_texts` moves down by.
        return static_cast<int>(lines.size()) * (font.height() + 2);
    }

    void set_dialog_hints(const x11::WindowSpec& spec) {
        Display* display = connection_.get();
        Window id = window_->id();
        XSizeHints size{};
        // Equal minimum and maximum sizes ask the window manager not to resize the dialog, whose
        // buttons are placed for this one size.
        size.flags = PPosition | PMinSize | PMaxSize;
        size.x = spec.x;
        size.y = spec.y;
        size.min_width = size.max_width = spec.width;
        size.min_height = size.max_height = spec.height;
        XSetWMNormalHints(display, id, &size);
        XWMHints wm{};
        wm.flags = InputHint;
        wm.input = True;
        XSetWMHints(display, id, &wm);
        Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
        Atom dialog = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
        // Marks the window as a dialog, asked to stay above others and to be modal, for window
        // managers that read these properties.
        XChangeProperty(display, id, type, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&dialog), 1);
        Atom state = XInternAtom(display, "_NET_WM_STATE", False);
        Atom above[] = {XInternAtom(display, "_NET_WM_STATE_ABOVE", False),
                        XInternAtom(display, "_NET_WM_STATE_MODAL", False)};
        XChangeProperty(display, id, state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(above), 2);
        // With WM_DELETE_WINDOW taken part in, the window manager's close sends a ClientMessage
        // instead of destroying the window, and `handle` turns it into the last button.
        wm_delete_ = XInternAtom(display, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display, id, &wm_delete_, 1);
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case Expose:
                // Only the last expose of a run redraws, since one draw paints the whole window.
                if (event.xexpose.count == 0) {
                    draw(event.xexpose.window);
                }
                break;
            case MapNotify:
                if (event.xmap.window == window_->id()) {
                    // Without a window manager nobody else gives the dialog the keyboard.
                    XSetInputFocus(connection_.get(), window_->id(), RevertToParent, CurrentTime);
                    note_keys_held_before();
                }
                break;
            case KeyPress:
                on_key_press(event.xkey);
                break;
            case KeyRelease:
                on_key_release(event.xkey);
                break;
            case ButtonPress:
                // Only the left button presses: its button is remembered by index and drawn
                // pressed; a press outside any button leaves none remembered.
                if (event.xbutton.button == Button1) {
                    pressed_ = button_of(event.xbutton.window);
                    draw(event.xbutton.window);
                }
                break;
            case ButtonRelease:
                on_release(event.xbutton);
                break;
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_) {
                    press(buttons_.size() - 1);
                }
                break;
            default:
                break;
        }
    }

    // Keys already down when the dialog took the keyboard were meant for something else (or
    // are a viewer's, held on the host while its release waits behind this very dialog): they
    // answer nothing, also when they repeat, until they have been let go.
    void note_keys_held_before() {
        // XQueryKeymap fills 32 bytes, one bit per keycode from 0 to 255, lowest bit first in each
        // byte: keycode 36 is bit 4 of byte 4.
        char keys[32] = {};
        XQueryKeymap(connection_.get(), keys);
        for (size_t code = 0; code < held_before_.size(); ++code) {
            held_before_[code] = ((keys[code / 8] >> (code % 8)) & 1) != 0;
        }
    }

    // Only a key both pressed and released while the dialog has the keyboard answers it, on
    // its release; a repeat of a key already down is no new press.
    void on_key_press(const XKeyEvent& event) {
        // A key down before the dialog mapped is not marked, so neither its repeats nor its
        // release answer anything.
        if (!held_before_[event.keycode]) {
            pressed_keys_[event.keycode] = true;
        }
    }

    void on_key_release(const XKeyEvent& event) {
        // The release clears the held-before mark, so the key's next press counts.
        held_before_[event.keycode] = false;
        if (!pressed_keys_[event.keycode]) {
            return;
        }
        pressed_keys_[event.keycode] = false;
        // Index 0 looks up the unshifted keysym, so held modifiers do not change which key is
        // seen.
        on_key(XLookupKeysym(const_cast<XKeyEvent*>(&event), 0));
    }

    void on_key(KeySym key) {
        // With a single button, Return and Escape both choose it.
        if (key == XK_Return || key == XK_KP_Enter) {
            press(0);
        } else if (key == XK_Escape) {
            press(buttons_.size() - 1);
        }
    }

    void on_release(const XButtonEvent& event) {
        // A release with no button pressed before it is ignored.
        if (event.button != Button1 || !pressed_) {
            return;
        }
        size_t index = *pressed_;
        // Cleared before the redraw so that the button is drawn raised again.
        pressed_.reset();
        draw(buttons_[index].window->id());
        // The release goes to the window that got the press, with coordinates relative to it; it
        // counts only while the pointer is still within the button, so dragging off cancels.
        bool inside = event.window == buttons_[index].window->id() && event.x >= 0 &&
                      event.y >= 0 && event.x < buttons_[index].width && event.y < kButtonHeight;
        if (inside) {
            press(index);
        }
    }

    void press(size_t index) {
        // Only the first answer counts; later presses before the loop sees it change nothing.
        if (!answer_) {
            // The answer is alert_first_button_return plus the button's index.
            answer_ = alert_first_button_return + static_cast<int>(index);
        }
    }

    std::optional<size_t> button_of(Window window) const {
        for (size_t i = 0; i < buttons_.size(); ++i) {
            if (buttons_[i].window->id() == window) {
                return i;
            }
        }
        return std::nullopt;
    }

    void draw(Window window) {
        if (window == window_->id()) {
            draw_texts();
        } else if (auto index = button_of(window)) {
            draw_button(*index);
        }
    }

    void draw_texts() {
        x11::Painter painter(connection_, window_->id());
        int y = kPadding;
        for (const auto& line : message_lines_) {
            painter.text(bold_, kPadding, y + bold_.ascent(), line, kText);
            y += bold_.height() + 2;
        }
        y += 8;
        for (const auto& line : informative_lines_) {
            painter.text(regular_, kPadding, y + regular_.ascent(), line, kText);
            y += regular_.height() + 2;
        }
    }

    void draw_button(size_t index) {
        const Button& button = buttons_[index];
        bool is_default = index == 0;
        bool pressed = pressed_ == index;
        x11::Painter painter(connection_, button.window->id());
        x11::Rgb face = is_default ? (pressed ? kDefaultPressed : kDefaultFace)
                                   : (pressed ? kButtonPressed : kButtonFace);
        // Ordinary buttons get a one-pixel edge; the default's edge is its face colour, so it
        // shows none.
        painter.fill(0, 0, button.width, kButtonHeight, is_default ? face : kButtonEdge);
        painter.fill(1, 1, button.width - 2, kButtonHeight - 2, face);
        // Text is centred both ways in the button.
        int text_x = (button.width - regular_.text_width(button.title)) / 2;
        int baseline = (kButtonHeight - regular_.height()) / 2 + regular_.ascent();
        painter.text(regular_, text_x, baseline, button.title, is_default ? kDefaultText : kText);
    }

    InterfaceDisplay& display_;
    x11::Connection& connection_;
    const x11::Font& bold_;
    const x11::Font& regular_;
    std::string message_;
    std::vector<std::string> message_lines_;
    std::vector<std::string> informative_lines_;
    std::vector<Button> buttons_;
    int buttons_top_ = 0;
    std::unique_ptr<x11::OwnedWindow> window_;
    Atom wm_delete_ = 0;
    std::optional<size_t> pressed_;
    std::bitset<256> held_before_;
    std::bitset<256> pressed_keys_;
    std::optional<int> answer_;
    bool lost_ = false;
};

}  // namespace

int Alert::run_modal() {
    Application& app = Application::shared();
    // A stop already asked for answers abort without showing anything.
    if (app.stop_requested()) {
        return modal_response_abort;
    }
    // A copy, so that the added OK does not change the alert's own list.
    std::vector<std::string> buttons = buttons_;
    if (buttons.empty()) {
        buttons.push_back("OK");  // an alert always offers a way to dismiss it
    }
    InterfaceDisplay* display = InterfaceDisplay::current();
    if (display == nullptr) {
        spdlog::warn("No X display to show the dialog \"{}\" on", message_);
        return modal_response_abort;
    }
    if (!display->has_fonts()) {
        spdlog::warn("No font to show the dialog \"{}\" with", message_);
        return modal_response_abort;
    }
    // Lives on this stack frame until the modal loop returns; its destructor undoes the
    // registration.
    AlertWindow window(*display, message_, informative_, buttons);
    // Shown before the loop starts, so that the dialog is mapped and modal when events are first
    // dispatched.
    window.show();
    return app.run_modal(window);
}

}  // namespace os::app
