#include "os/cg/capture_access.h"

#include "os/x11/connection.h"

namespace os::cg {

bool preflight_screen_capture_access() {
    return x11::Connection::open() != nullptr;
}

bool request_screen_capture_access() {
    return preflight_screen_capture_access();
}

}  // namespace os::cg
