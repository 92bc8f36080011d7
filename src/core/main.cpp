#include "core/process_entry.h"
#include "os/x11/connection.h"

int main(int argc, char** argv) {
    // Before any other X call of any thread.
    os::x11::init_threads();
    return agent_main(argc, argv);
}
