// Entry of every unit-test program: Xlib is made thread-safe before any other X call, and
// HOME points at a temporary folder for the whole run so no test touches the real one.
#include <gtest/gtest.h>

#include "support/temp_dir.h"

// Declared here rather than through Xlib.h, whose macros (None, Bool) collide with GoogleTest.
extern "C" int XInitThreads(void);

int main(int argc, char** argv) {
    XInitThreads();
    test::ScopedHome home;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
