#pragma once

// Whether this process may post input to other applications. On X any client with the XTEST
// extension may: the process counts as trusted when the display named by $DISPLAY offers it.
// There is nothing to grant, so the prompt shows nothing.
//
// Each call opens a connection of its own for the query; callable from any thread.

namespace os::ax {

struct TrustedCheckOptions {
    // Ask the person to grant the permission when it is missing.
    bool prompt = false;
};

bool is_process_trusted();
bool is_process_trusted_with_options(const TrustedCheckOptions& options);

}  // namespace os::ax
