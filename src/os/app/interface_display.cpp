/*
 * Keeps the interface's X connection. `current` returns the newest connection while it is usable;
 * otherwise it retires that one and opens another from $DISPLAY. Each connection registers itself
 * with the application loop as an event source. `dispatch_events` drains Xlib's queue and hands
 * each event to the client owning its window, dropping input for clients other than the innermost
 * modal one. `retire` unregisters the connection and tells every client it is gone.
 */
#include "os/app/interface_display.h"

#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>

namespace os::app {

namespace {

// Every connection the interface has had, the current one last. Never destroyed: see the
// header for why none of them is closed.
std::vector<std::unique_ptr<InterfaceDisplay>>& kept_displays() {
    // Allocated and never freed, so no destructor runs at exit that would destroy the kept
    // displays and their connections.
    static auto& displays = *new std::vector<std::unique_ptr<InterfaceDisplay>>();
    return displays;
}

std::string display_variable() {
    const char* name = std::getenv("DISPLAY");
    // An unset DISPLAY reads as empty: `current` then opens nothing, and `usable` treats an open
    // connection as stale.
    return name != nullptr ? name : "";
}

// EnterNotify counts as input, so a window behind a modal one gets no hover changes; other events
// still reach it and keep it drawn.
bool is_input(int type) {
    return type == KeyPress || type == KeyRelease || type == ButtonPress || type == ButtonRelease ||
           type == MotionNotify || type == EnterNotify;
}

}  // namespace

InterfaceDisplay* InterfaceDisplay::current() {
    auto& displays = kept_displays();
    if (!displays.empty()) {
        // A stale connection is retired, not destroyed; it stays in the vector and a new one is
        // appended after it.
        if (displays.back()->usable()) {
            return displays.back().get();
        }
        displays.back()->retire();
    }
    std::string name = display_variable();
    if (name.empty()) {
        return nullptr;
    }
    auto connection = x11::Connection::open(name);
    if (connection == nullptr) {
        return nullptr;
    }
    // Built with `new` because the constructor is private.
    displays.push_back(std::unique_ptr<InterfaceDisplay>(
        new InterfaceDisplay(std::move(connection), std::move(name))));
    return displays.back().get();
}

InterfaceDisplay::InterfaceDisplay(std::unique_ptr<x11::Connection> connection, std::string name)
    : connection_(std::move(connection)),
      name_(std::move(name)),
      title_font_(x11::Font::open(*connection_, "sans:bold:pixelsize=14")),
      text_font_(x11::Font::open(*connection_, "sans:pixelsize=12")),
      menu_font_(x11::Font::open(*connection_, "sans:pixelsize=13")) {
    Application::shared().add_event_source(*this);
}

void InterfaceDisplay::add_client(Client& client) {
    if (std::find(clients_.begin(), clients_.end(), &client) == clients_.end()) {
        clients_.push_back(&client);
    }
}

void InterfaceDisplay::remove_client(Client& client) {
    clients_.erase(std::remove(clients_.begin(), clients_.end(), &client), clients_.end());
    modal_.erase(std::remove(modal_.begin(), modal_.end(), &client), modal_.end());
}

void InterfaceDisplay::begin_modal(Client& client) {
    // Iterates a copy and rechecks membership, since a client told here may remove itself or
    // another client.
    auto others = clients_;
    for (Client* other : others) {
        bool still_here = std::find(clients_.begin(), clients_.end(), other) != clients_.end();
        if (other != &client && still_here) {
            other->modal_session_will_begin();
        }
    }
    modal_.push_back(&client);
    // Sends the requests the told clients made to the server now, before the modal loop starts
    // waiting on the descriptor.
    XFlush(connection_->get());
}

void InterfaceDisplay::end_modal(Client& client) {
    modal_.erase(std::remove(modal_.begin(), modal_.end(), &client), modal_.end());
}

int InterfaceDisplay::dispatch_events() {
    int handled = 0;
    Display* display = connection_->get();
    // XPending also reads what the socket holds into Xlib's queue; the loop stops as soon as a
    // handler retires this display or the connection breaks.
    while (!retired_ && !connection_->lost() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        ++handled;
        deliver(event);
    }
    // A lost connection counts as one handled event, so the caller's wait returns instead of
    // polling a dead descriptor.
    if (!retired_ && connection_->lost()) {
        retire();
        ++handled;
    }
    return handled;
}

bool InterfaceDisplay::usable() {
    // A changed $DISPLAY makes the connection unusable even if its server is still up.
    if (retired_ || name_ != display_variable()) {
        return false;
    }
    // A server that has gone leaves the socket hung up at its end. Reading it to its end makes
    // Xlib find that out (the events still in it are of no use), and writes nothing to a closed
    // socket.
    pollfd p{connection_->fd(), POLLIN, 0};
    bool hung_up = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
    Display* display = connection_->get();
    while (hung_up && !connection_->lost() && XPending(display) > 0) {
        XEvent ignored;
        XNextEvent(display, &ignored);
    }
    return !connection_->lost();
}

void InterfaceDisplay::retire() {
    if (retired_) {
        return;
    }
    // Set first, so a client whose `display_lost` leads back here or into `dispatch_events` finds
    // this display already retired.
    retired_ = true;
    Application::shared().remove_event_source(*this);
    auto clients = clients_;
    // Emptied before notifying, so a client calling `remove_client` from `display_lost` changes
    // nothing being iterated.
    clients_.clear();
    modal_.clear();
    for (Client* client : clients) {
        client->display_lost();
    }
}

void InterfaceDisplay::deliver(const XEvent& event) {
    Client* client = owner_of(event.xany.window);
    if (client == nullptr) {
        return;
    }
    // Only the innermost modal client gets input; when no modal client runs, every client does.
    if (!modal_.empty() && client != modal_.back() && is_input(event.type)) {
        return;
    }
    client->handle_event(event);
}

// The first client that owns the window wins; an event for a window nobody owns is dropped in
// `deliver`.
InterfaceDisplay::Client* InterfaceDisplay::owner_of(x11::WindowId window) const {
    for (Client* client : clients_) {
        if (client->owns(window)) {
            return client;
        }
    }
    return nullptr;
}

}  // namespace os::app
