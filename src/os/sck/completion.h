#pragma once

// Runs completion handlers of the screen-capture layer on a thread of their own, so that a
// handler never runs inside the call that was given it.

#include <functional>

namespace os::sck {

// Starts `task` on a new thread that ends with it; the task owns what it captures.
void run_on_layer_thread(std::function<void()> task);

}  // namespace os::sck
