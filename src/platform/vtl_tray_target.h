#pragma once

// The receiver of the menu-bar item's actions. Main thread only.

#include <memory>
#include <string_view>

#include "os/app/menu.h"
#include "platform/tray_icon.h"

class VTLTrayTarget final : public os::app::MenuTarget {
  public:
    // The menu actions: each calls the handler with its command code, when one is set.
    void open_dashboard(os::app::MenuItem& sender);
    void open_log(os::app::MenuItem& sender);
    void quit(os::app::MenuItem& sender);

    // The handler copy that the actions call. The target keeps it alive, so a menu action can
    // never reach a handler that has gone.
    const std::shared_ptr<const TrayCommandHandler>& cb() const { return cb_; }
    void set_cb(std::shared_ptr<const TrayCommandHandler> cb) { cb_ = std::move(cb); }

    // "openDashboard:", "openLog:" and "quit:"; any other action does nothing.
    void perform_action(std::string_view action, os::app::MenuItem& sender) override;

  private:
    void send(int32_t command);

    std::shared_ptr<const TrayCommandHandler> cb_;
};
