// Entry of every unit-test program: Xlib is made thread-safe before any other X call, and
// HOME points at a temporary folder for the whole run so no test touches the real one.
#include <gtest/gtest.h>

#include "os/dispatch/dispatch.h"
#include "os/x11/connection.h"
#include "support/temp_dir.h"

namespace {

// Each test meets the main queue as a new process does: a loop an earlier test ran has closed
// it, and tasks queued before this test's loop starts would otherwise be dropped.
class MainQueueReopener final : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { os::dispatch::MainQueueServer::reopen(); }
};

}  // namespace

int main(int argc, char** argv) {
    // Through the stand-in, not Xlib itself: that also links the X connection into every test
    // program, and with it the ThreadSanitizer suppressions for the libraries it cannot see
    // (GLib, GStreamer), which a program that never opens a display would otherwise lack.
    os::x11::init_threads();
    test::ScopedHome home;
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new MainQueueReopener);
    return RUN_ALL_TESTS();
}
