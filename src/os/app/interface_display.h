#pragma once

// The one X connection of the process's interface. Dialogs, status items, their menus and
// tooltips all draw on it and receive their events through it, on the main thread only; the
// application loop (os/app/application.h) serves it.
//
// It is opened at first use, with the interface's fonts, and never closed: a connection that
// has used Xft and is then closed leaves libXrender a per-display record on freed memory, which
// a later connection at the same address picks up. When its server has gone, or $DISPLAY now
// names another display, a new connection takes its place and the old one is kept, unused,
// until the process ends.

#include <memory>
#include <string>
#include <vector>

#include "os/app/application.h"
#include "os/x11/connection.h"
#include "os/x11/ui.h"

union _XEvent;  // Xlib's XEvent

namespace os::app {

class InterfaceDisplay final : public EventSource {
  public:
    // What owns some of the interface's windows and handles their events.
    class Client {
      public:
        virtual ~Client() = default;
        virtual bool owns(x11::WindowId window) const = 0;
        virtual void handle_event(const _XEvent& event) = 0;
        // A modal window is about to run: an open menu closes, releasing its grab, so that the
        // person can answer the modal window.
        virtual void modal_session_will_begin() {}
        // The connection broke (or was replaced); the client is no longer registered and must
        // not use this display again.
        virtual void display_lost() = 0;
    };

    // The display to show the interface on; none when no X display can be opened.
    static InterfaceDisplay* current();

    InterfaceDisplay(const InterfaceDisplay&) = delete;
    InterfaceDisplay& operator=(const InterfaceDisplay&) = delete;

    x11::Connection& connection() { return *connection_; }
    // False when no font could be matched: nothing can be drawn then.
    bool has_fonts() const { return title_font_ && text_font_ && menu_font_; }
    const x11::Font& title_font() const { return *title_font_; }  // a dialog's message
    const x11::Font& text_font() const { return *text_font_; }    // a dialog's other texts
    const x11::Font& menu_font() const { return *menu_font_; }    // status items and menus

    // The client must stay registered no longer than it lives; either call is safe while
    // events are being handled.
    void add_client(Client& client);
    void remove_client(Client& client);

    // While a modal client runs, pointer and key events for other clients' windows are
    // dropped (their windows are still drawn). Every other client is told first.
    void begin_modal(Client& client);
    void end_modal(Client& client);

    int fd() const override { return connection_->fd(); }
    int dispatch_events() override;

  private:
    InterfaceDisplay(std::unique_ptr<x11::Connection> connection, std::string name);

    bool usable();
    void retire();
    void deliver(const _XEvent& event);
    Client* owner_of(x11::WindowId window) const;

    std::unique_ptr<x11::Connection> connection_;
    std::string name_;  // $DISPLAY when it was opened
    std::unique_ptr<x11::Font> title_font_;
    std::unique_ptr<x11::Font> text_font_;
    std::unique_ptr<x11::Font> menu_font_;
    std::vector<Client*> clients_;
    std::vector<Client*> modal_;  // innermost last
    bool retired_ = false;
};

}  // namespace os::app
