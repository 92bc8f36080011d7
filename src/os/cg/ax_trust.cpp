#include "os/cg/ax_trust.h"

#include "os/cg/xtest_event_tap.h"

namespace os::ax {

bool is_process_trusted() {
    return cg::XTestEventTap::display_has_xtest();
}

bool is_process_trusted_with_options(const TrustedCheckOptions&) {
    return is_process_trusted();
}

}  // namespace os::ax
