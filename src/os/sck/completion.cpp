/*
 * Gives each task a fresh, named, detached thread that nothing joins.
 */
#include "os/sck/completion.h"

#include <pthread.h>

#include <thread>

namespace os::sck {

void run_on_layer_thread(std::function<void()> task) {
    std::thread thread([task = std::move(task)]() mutable {
        task();
        // Frees what the task captured here, before the thread ends.
        task = nullptr;
    });
    pthread_setname_np(thread.native_handle(), "sck.completion");
    thread.detach();
}

}  // namespace os::sck
