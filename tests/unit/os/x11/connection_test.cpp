/*
 * Tests the X connection wrapper: with DISPLAY unset it opens nothing, an ErrorTrap records the
 * protocol errors of requests made while it lives, an error outside any trap is not fatal and does
 * not mark the connection lost, and a killed server is reported through lost() instead of ending
 * the process.
 */
#include "os/x11/connection.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/xvfb.h"

// Xlib.h after GoogleTest: its macros (None, Bool) would break GoogleTest's own headers.
#include <X11/Xlib.h>

namespace {

TEST(X11Connection, NoDisplayGivesNone) {
    // Both the default display and the named ":987" must give null here.
    test::ScopedEnv display("DISPLAY", std::nullopt);
    EXPECT_EQ(os::x11::Connection::open(), nullptr);
    EXPECT_EQ(os::x11::Connection::open(":987"), nullptr);
}

TEST(X11Connection, ProtocolErrorIsTrappedNotFatal) {
    test::Xvfb server;
    auto connection = os::x11::Connection::open(server.display());
    ASSERT_NE(connection, nullptr);
    Display* display = connection->get();
    {
        os::x11::ErrorTrap trap(display);
        XMapWindow(display, 0x7fffff);  // no such window
        EXPECT_TRUE(trap.failed());
        EXPECT_EQ(trap.error_code(), BadWindow);
    }
    {
        os::x11::ErrorTrap trap(display);
        XNoOp(display);
        EXPECT_FALSE(trap.failed());
    }
    XMapWindow(display, 0x7fffff);  // untrapped: logged, the process goes on
    XSync(display, False);
    // A protocol error is not a lost server.
    EXPECT_FALSE(connection->lost());
}

TEST(X11Connection, LostServerIsReportedNotFatal) {
    test::Xvfb server;
    auto connection = os::x11::Connection::open(server.display());
    ASSERT_NE(connection, nullptr);
    server.kill();
    // This request is what meets the dead server, so lost() is checked only after it.
    XSync(connection->get(), False);
    EXPECT_TRUE(connection->lost());
    XSync(connection->get(), False);  // later requests do nothing
    // Closing a connection whose server is gone must not end the process either.
    connection.reset();
}

}  // namespace
