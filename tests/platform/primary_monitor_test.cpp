// Two monitors side by side (Xephyr with two Xinerama heads): the HUD and the screenshot
// belong to the primary monitor, although the X screen spans both, and so does the
// _NET_WORKAREA of most window managers.

#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/overlay_window.h"
#include "platform/primary_monitor_x11.h"
#include "platform/screen_capture.h"
#include "tests/platform/hud_x_window.h"
#include "tests/support/text.h"
#include "tests/support/two_head_x_server.h"
#include "tests/support/window_fixture.h"

namespace morvelin {
namespace {

using halvenor::test::decodeBase64;
using halvenor::test::PrivateDisplayTest;
using halvenor::test::TwoHeadXServer;
using halvenor::test::waitUntil;
using namespace std::chrono_literals;
using platform_test::xWindow;

class TwoMonitors : public PrivateDisplayTest<TwoHeadXServer> {
protected:
    // An override-redirect window of one colour over one monitor.
    void paint(int x, unsigned long rgb) {
        ASSERT_NE(client_.showCover(x, 0, 1600, 1200, rgb), None);
    }
};

TEST_F(TwoMonitors, TheServerReallySpansBothHeads) {
    Display* d = client_.display();
    ASSERT_EQ(DisplayWidth(d, DefaultScreen(d)), 3200);
    ASSERT_EQ(DisplayHeight(d, DefaultScreen(d)), 1200);
}

TEST_F(TwoMonitors, HudOpensOnThePrimaryMonitorUnderAWindowManager) {
    server_.startWindowManager();
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    const auto rect = hud.windowRect();
    EXPECT_EQ(rect.left, 224);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right - rect.left, 1152);
    EXPECT_EQ(rect.bottom - rect.top, 1200 - 32);
    EXPECT_EQ(hud.workAreaBottom(), 1200);

    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(waitUntil(
        [&] {
            hud.pumpMessages();
            return client_.viewable(window);
        },
        20s));
    ASSERT_TRUE(platform_test::pumpUntilTheWindowManagerCaughtUp(hud, client_));
    // Centred with whatever frame the window manager puts around it.
    EXPECT_EQ(client_.outerCorner(window), std::make_pair(224, 0));
    const auto geometry = client_.geometry(window);
    EXPECT_EQ(geometry.width, 1152);
    EXPECT_LE(geometry.x + geometry.width, 1600) << "straddles the second monitor";
}

// Two monitors side by side, a panel along the top of the first.
const std::vector<MonitorArea> kDesk = {
    {{0, 0, 1600, 1200}, {0, 30, 1600, 1170}, true},
    {{1600, 0, 1280, 1024}, {1600, 0, 1280, 1024}, false},
};

TEST(WithinReach, AHudWhoseTopBarCanBeGrabbedStaysWhereTheUserPutIt) {
    // Dragged partly past the right edge: 200 pixels of its top bar are still on the second
    // monitor, as is the first monitor's part of one across both.
    EXPECT_EQ(withinReach({2680, 100, 1000, 400}, 40, 200, kDesk), std::nullopt);
    EXPECT_EQ(withinReach({1300, 500, 1000, 400}, 40, 200, kDesk), std::nullopt);
    // Hanging below the second monitor's bottom, next to the first's.
    EXPECT_EQ(withinReach({1700, 980, 1000, 400}, 40, 200, kDesk), std::nullopt);
}

TEST(WithinReach, AHudOutOfReachMovesOntoTheMonitorItOverlapsMostOrToTheTopCentre) {
    const auto at = [](const std::optional<MonitorBounds>& moved) {
        return moved ? std::make_pair(moved->x, moved->y) : std::make_pair(-1, -1);
    };
    // Under the first monitor's panel: down onto its work area, no further.
    EXPECT_EQ(at(withinReach({300, 10, 1000, 400}, 40, 200, kDesk)), std::make_pair(300, 30));
    // 150 pixels of its top bar left on the second monitor: wholly onto it.
    EXPECT_EQ(at(withinReach({2730, 100, 1000, 400}, 40, 200, kDesk)), std::make_pair(1880, 100));
    // Its top bar below the bottom of both: onto the one it overlaps most.
    EXPECT_EQ(at(withinReach({100, 1190, 1000, 400}, 40, 200, kDesk)), std::make_pair(100, 800));
    // On a monitor that is gone: the top centre of the primary work area.
    EXPECT_EQ(at(withinReach({3000, 300, 1000, 400}, 40, 200, kDesk)), std::make_pair(300, 30));
}

// The second monitor unplugged: the screen shrinks with RandR to one head of 1400x1050, as a
// laptop's does when its external monitor goes.
class MonitorLost : public TwoMonitors {
protected:
    void SetUp() override {
        server_.startWindowManager();
        ASSERT_EQ(hud_.create("Halvenor"), "");
        window_ = xWindow(hud_);
        hud_.setHeight(400);
        ASSERT_TRUE(platform_test::showUnderTheWindowManager(hud_, client_));
        // Dragged onto the second monitor, where the window manager lets it go there: one that
        // knows only the monitor RandR describes keeps it on the first.
        hud_.moveTo(2000, 300);
        ASSERT_TRUE(platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_));
        pumpUntil([&] { return client_.geometry(window_).x >= 1600; }, 1s);
        if (client_.geometry(window_).x < 1600)
            GTEST_SKIP() << "the window manager put the HUD at " << where()
                         << " when it asked for 2000,300 on the second monitor";
    }

    template <typename Predicate>
    bool pumpUntil(Predicate&& predicate, std::chrono::milliseconds timeout = 20s) {
        return platform_test::pumpUntil(hud_, predicate, timeout);
    }

    void unplugTheSecondMonitor() {
        halvenor::test::runCommand(
            {"xrandr", "-display", server_.display(), "--output", "default", "--mode", "1400x1050"},
            10s);
        ASSERT_TRUE(waitUntil([&] { return screenSize() == std::make_pair(1400, 1050); }, 10s));
    }

    std::pair<int, int> screenSize() {
        Window root = None;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        XGetGeometry(client_.display(), client_.root(), &root, &x, &y, &width, &height, &border,
                     &depth);
        return {static_cast<int>(width), static_cast<int>(height)};
    }

    // Shown, and its top bar on the screen: 40 pixels of its height and 200 of its width.
    bool withinReach() {
        const auto [width, height] = screenSize();
        const auto at = client_.geometry(window_);
        const int onScreen = std::min(at.x + at.width, width) - std::max(at.x, 0);
        return client_.viewable(window_) && onScreen >= 200 && at.y >= 0 && at.y + 40 <= height;
    }

    std::string where() {
        const auto at = client_.geometry(window_);
        return std::to_string(at.x) + "," + std::to_string(at.y);
    }

    OverlayWindow hud_;
    Window window_ = None;
};

TEST_F(MonitorLost, AHudHiddenOnItComesBackOnTheScreenUnderAWindowManager) {
    hud_.setVisible(false);
    ASSERT_TRUE(pumpUntil([&] { return !client_.viewable(window_); }));
    // The change goes unreported to the HUD while it is hidden (its reports on the root window
    // held back), as it goes on pumping: the show looks at the monitors as they are.
    hud_.setMessageHook([&](const SDL_Event& event) {
        return event.type == SDL_DISPLAYEVENT ||
               (event.type == SDL_SYSWMEVENT &&
                event.syswm.msg->msg.x11.event.xany.window == client_.root());
    });
    unplugTheSecondMonitor();
    platform_test::pumpFor(hud_, 500ms);
    hud_.setMessageHook({});
    hud_.show();
    // On none of the monitors there are now, it goes to the top centre of the primary one (a
    // window manager's own keeping of windows on the screen puts it elsewhere).
    const auto topCentre = [&] {
        const auto [x, y] = client_.outerCorner(window_);
        return withinReach() && std::abs(x - (1400 - client_.geometry(window_).width) / 2) <= 4 &&
               y <= 4;
    };
    EXPECT_TRUE(pumpUntil(topCentre)) << "shown at " << where();
    EXPECT_TRUE(hud_.isVisible());
}

TEST_F(MonitorLost, AHudShownOnItComesBackOnTheScreenUnderAWindowManager) {
    unplugTheSecondMonitor();
    EXPECT_TRUE(pumpUntil([&] { return withinReach(); })) << "left at " << where();
}

TEST_F(TwoMonitors, WorkAreaIsThePrimaryMonitorLessWhatPanelsReserve) {
    // A panel along the bottom of both monitors: the desktop-wide work area ends at 1160.
    client_.setRootCardinals("_NET_WORKAREA", {0, 0, 3200, 1160});
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    const auto rect = hud.windowRect();
    EXPECT_EQ(rect.left, 224);
    EXPECT_EQ(rect.right - rect.left, 1152);
    EXPECT_EQ(rect.bottom - rect.top, 1128);
    EXPECT_EQ(hud.workAreaBottom(), 1160);
}

TEST_F(TwoMonitors, ScreenshotIsThePrimaryMonitorOnly) {
    paint(0, 0xC02010);     // primary: red
    paint(1600, 0x1040E0);  // second monitor: blue
    const auto result = captureScreenshot({0, 320});
    ASSERT_TRUE(result.shot) << result.error;
    EXPECT_EQ(result.shot->thumbWidth, 320);
    EXPECT_EQ(result.shot->thumbHeight, 240);

    const auto png = decodeBase64(result.shot->pngBase64);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    ASSERT_EQ(image.width, 1600u);
    ASSERT_EQ(image.height, 1200u);
    for (std::size_t i = 0; i < rgb.size(); i += 3 * 997) {
        ASSERT_EQ(rgb[i], 0xC0) << "pixel " << i / 3;
        ASSERT_EQ(rgb[i + 1], 0x20);
        ASSERT_EQ(rgb[i + 2], 0x10);
    }
}

}  // namespace
}  // namespace morvelin
