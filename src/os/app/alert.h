#pragma once

// A modal alert: a message, an informative text and buttons, shown in an X11 window of its
// own on the interface's display (os/app/interface_display.h) at the centre of the screen. A menu
// that is open when the alert runs closes first.
//
// The buttons are laid out from the right in the order they were added: the first, rightmost
// one is the default (Return or Enter presses it), Escape presses the last one, and closing the
// window through a window manager counts as Escape. A key answers on its release, and only one
// pressed while the alert has the keyboard: a key held when it appeared, and its repeats, do
// nothing. Each button is a child window named after
// its title, so assistive tools can find it.

#include <string>
#include <vector>

namespace os::app {

class Alert {
  public:
    void set_message_text(std::string text) { message_ = std::move(text); }
    void set_informative_text(std::string text) { informative_ = std::move(text); }
    void add_button(std::string title) { buttons_.push_back(std::move(title)); }

    // Main thread only. Shows the alert and runs it modally (os/app/application.h); returns
    // `alert_first_button_return` + the index of the pressed button, or `modal_response_abort`
    // when the modal run was aborted, when the application loop was stopped, or when there is
    // no X display to show it on (logged as a warning). An alert without buttons gets "OK".
    int run_modal();

  private:
    std::string message_;
    std::string informative_;
    std::vector<std::string> buttons_;
};

}  // namespace os::app
