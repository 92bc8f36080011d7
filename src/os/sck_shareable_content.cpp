/*
 * Lists the monitors of the X server named by DISPLAY on a layer thread and passes them to the
 * caller's handler as ShareableContent.
 */
#include "os/sck_shareable_content.h"

#include <cstdlib>

#include "os/sck_completion.h"
#include "os/x11_connection.h"
#include "os/x11_monitors.h"

namespace os::sck {

namespace {

// An unset or empty DISPLAY fails without trying to connect; the connection is only for reading
// the monitors and is closed before the handler runs.
void query(const ShareableContent::CompletionHandler& handler) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') {
        handler(nullptr, Error(ErrorCode::no_display, "no X display is set (DISPLAY is empty)"));
        return;
    }
    auto connection = x11::Connection::open(name);
    if (!connection) {
        handler(nullptr,
                Error(ErrorCode::no_display, std::string("cannot open X display ") + name));
        return;
    }
    std::vector<Display> displays;
    for (auto& monitor : x11::read_monitors(connection->get())) {
        displays.emplace_back(std::move(monitor), name);
    }
    connection.reset();
    handler(std::make_shared<ShareableContent>(std::move(displays)), std::nullopt);
}

}  // namespace

void ShareableContent::get_shareable_content(CompletionHandler handler) {
    run_on_layer_thread([handler = std::move(handler)] { query(handler); });
}

}  // namespace os::sck
