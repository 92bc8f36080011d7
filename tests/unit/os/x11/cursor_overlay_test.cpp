#include "os/x11/cursor_overlay.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "os/x11/area.h"
#include "os/x11/connection.h"
#include "support/x_screen.h"
#include "support/xvfb.h"

// Xlib.h after GoogleTest: its macros (None, Bool) would break GoogleTest's own headers.
#include <X11/Xlib.h>

namespace {

using os::x11::CursorOverlay;
using Motion = CursorOverlay::MotionEvents;

struct MotionCase {
    const char* name;
    Motion motion;
    // A device's motion makes the pointer pending by itself, without a look.
    bool moves_are_events;
    // After a refresh that found it moved, the pointer is still pending: asked for again with
    // the next frame.
    bool followed;
};

void PrintTo(const MotionCase& c, std::ostream* out) {
    *out << c.name;
}

// An overlay over the whole screen of a private server, its events read as the capture reads
// them.
class OverlayMotion : public testing::TestWithParam<MotionCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(connection_);
        std::string error;
        overlay_ = CursorOverlay::create(*connection_, DefaultRootWindow(connection_->get()),
                                         &error, GetParam().motion);
        ASSERT_TRUE(overlay_) << error;
    }

    // Reads everything the server has sent so far.
    void drain() {
        Display* display = connection_->get();
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            overlay_->handle_event(event);
        }
    }

    // Refreshes as frames would while the pointer is pending, at most `limit` times; how many.
    int refresh_until_quiet(const os::x11::Area& area, int limit = 5) {
        int refreshes = 0;
        for (; refreshes < limit && overlay_->pending(); ++refreshes) {
            overlay_->refresh(area);
            drain();
        }
        return refreshes;
    }

    test::Xvfb server_;
    test::XScreen screen_{server_.display()};
    std::unique_ptr<os::x11::Connection> connection_ = os::x11::Connection::open(server_.display());
    std::unique_ptr<CursorOverlay> overlay_;
    const os::x11::Area screen_area_{0, 0, 1920, 1080};
};

// The capture's still screen asks nothing of the server while the pointer is not pending, so a
// pointer that stays pending for good would have it ask for the position without pause.
TEST_P(OverlayMotion, GoesQuietWhileNothingMovesAndSeesEveryMove) {
    const MotionCase& c = GetParam();
    screen_.move_pointer(300, 300);
    drain();
    EXPECT_LE(refresh_until_quiet(screen_area_), 2);
    EXPECT_FALSE(overlay_->pending()) << "pending with nothing moving";
    EXPECT_FALSE(overlay_->look_for_warp()) << "found moved where nothing moved";
    EXPECT_FALSE(overlay_->pending());

    screen_.move_pointer(900, 500);
    drain();
    EXPECT_EQ(overlay_->pending(), c.moves_are_events);
    EXPECT_TRUE(overlay_->look_for_warp()) << "the move was not found";
    EXPECT_TRUE(overlay_->pending());
    EXPECT_TRUE(overlay_->refresh(screen_area_)) << "the move is not in the picture";
    drain();
    EXPECT_EQ(overlay_->pending(), c.followed);

    // Still moving: the next frame shows it at its new place.
    screen_.move_pointer(1000, 600);
    drain();
    EXPECT_TRUE(overlay_->pending()) << "a pointer that goes on moving is lost";
    EXPECT_TRUE(overlay_->refresh(screen_area_)) << "the next move is not in the picture";
    drain();
    EXPECT_LE(refresh_until_quiet(screen_area_), 2);
    EXPECT_FALSE(overlay_->pending()) << "pending once the pointer stopped";
}

// A pointer that moves beside the captured area brings no frame: were it pending after each
// refresh, the capture would refresh again at once, and again, for as long as it moves.
TEST_P(OverlayMotion, MotionBesideTheAreaLeavesItQuiet) {
    const os::x11::Area corner{0, 0, 200, 200};
    screen_.move_pointer(1500, 900);
    drain();
    EXPECT_LE(refresh_until_quiet(corner), 2);
    for (int x : {1600, 1700}) {
        screen_.move_pointer(x, 950);
        drain();
        EXPECT_TRUE(overlay_->look_for_warp()) << "the move to " << x << " was not found";
        EXPECT_FALSE(overlay_->refresh(corner)) << "a move beside the area is in its picture";
        drain();
        EXPECT_FALSE(overlay_->pending()) << "pending after a move beside the area";
    }
}

INSTANTIATE_TEST_SUITE_P(
    CursorOverlay, OverlayMotion,
    testing::Values(MotionCase{"WithXInput2", Motion::where_available, true, false},
                    MotionCase{"WithoutXInput2", Motion::never, false, true}),
    [](const testing::TestParamInfo<MotionCase>& info) { return std::string(info.param.name); });

}  // namespace
