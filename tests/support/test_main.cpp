// Entry of every unit-test program: Xlib is made thread-safe before any other X call, and
// HOME points at a temporary folder for the whole run so no test touches the real one.
#include <gtest/gtest.h>

#include "os/dispatch/dispatch.h"
#include "support/temp_dir.h"

// Declared here rather than through Xlib.h, whose macros (None, Bool) collide with GoogleTest.
extern "C" int XInitThreads(void);

namespace {

// Each test meets the main queue as a new process does: a loop an earlier test ran has closed
// it, and tasks queued before this test's loop starts would otherwise be dropped.
class MainQueueReopener final : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { os::dispatch::MainQueueServer::reopen(); }
};

}  // namespace

int main(int argc, char** argv) {
    XInitThreads();
    test::ScopedHome home;
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new MainQueueReopener);
    return RUN_ALL_TESTS();
}
