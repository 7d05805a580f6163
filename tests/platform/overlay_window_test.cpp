// Creating the HUD's window: where it goes on the work area and how its size follows the
// screen's DPI, that it never takes the focus, its opacities, capture protection, setters called
// from other threads, and resizes until the window closes.

#include "platform/overlay_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <SDL.h>

#include "tests/platform/hud_x_window.h"
#include "tests/support/window_fixture.h"

namespace morvelin {
namespace {

using halvenor::test::waitUntil;
using namespace std::chrono_literals;
using platform_test::OverlayWindowTest;
using platform_test::OverlayWindowUnderWindowManager;
using platform_test::pumpUntil;
using platform_test::xWindow;

class OverlayWindowAtHighDpi : public OverlayWindowTest {
protected:
    OverlayWindowAtHighDpi() : OverlayWindowTest(2560, 1440) {}
};

TEST_F(OverlayWindowTest, SitsAcrossTheTopOfTheWorkArea) {
    client_.setRootCardinals("_NET_WORKAREA", {0, 0, 1920, 1040});
    // The test plays a window manager that holds every move and resize it is asked for: the
    // HUD is created where it goes, so none of them asks for a change (which would wait on the
    // window manager).
    Display* wm = client_.display();
    XSelectInput(wm, client_.root(), SubstructureRedirectMask);
    XSync(wm, False);
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    XSync(wm, False);
    const auto has = client_.geometry(xWindow(hud));
    while (XPending(wm)) {
        XEvent event;
        XNextEvent(wm, &event);
        if (event.type != ConfigureRequest)
            continue;
        const XConfigureRequestEvent& asked = event.xconfigurerequest;
        EXPECT_TRUE(!(asked.value_mask & CWX) || asked.x == has.x);
        EXPECT_TRUE(!(asked.value_mask & CWY) || asked.y == has.y);
        EXPECT_TRUE(!(asked.value_mask & CWWidth) || asked.width == has.width);
        EXPECT_TRUE(!(asked.value_mask & CWHeight) || asked.height == has.height);
    }
    XSelectInput(wm, client_.root(), NoEventMask);
    XSync(wm, False);
    EXPECT_FLOAT_EQ(hud.dpiScale(), 1.0f);
    const auto rect = hud.windowRect();
    EXPECT_EQ(rect.left, 269);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right - rect.left, 1382);
    EXPECT_EQ(rect.bottom - rect.top, 1008);
    EXPECT_EQ(hud.workAreaBottom(), 1040);

    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(waitUntil([&] { return client_.viewable(window); }, 5s));
    const auto geometry = client_.geometry(window);
    EXPECT_EQ(geometry.x, 269);
    EXPECT_EQ(geometry.y, 0);
    EXPECT_EQ(geometry.width, 1382);
    EXPECT_EQ(geometry.height, 1008);
    EXPECT_EQ(client_.windowsOfClass("MorvelinDeskOverlay"), std::vector<Window>{window});
}

TEST_F(OverlayWindowAtHighDpi, ScalesMarginsAndMinimumHeightWithXftDpi) {
    client_.setRootCardinals("_NET_WORKAREA", {0, 0, 2560, 1400});
    client_.setResources("Xft.dpi:\t144\n");
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    EXPECT_FLOAT_EQ(hud.dpiScale(), 1.5f);
    const auto rect = hud.windowRect();
    EXPECT_EQ(rect.left, 358);
    EXPECT_EQ(rect.right - rect.left, 1843);
    EXPECT_EQ(rect.bottom - rect.top, 1352);
}

TEST_F(OverlayWindowTest, ShowingNeverTakesTheFocusAndInteractiveModeHandsItBack) {
    const Window editor = client_.createWindow(0, 600, 400, 300);
    client_.setFocus(editor);
    OverlayWindow hud;
    const Window window = createAndShow(hud);
    ASSERT_NE(window, None);
    EXPECT_EQ(client_.focus(), editor);

    hud.setInteractive(true);
    EXPECT_TRUE(waitUntil([&] { return client_.focus() == window; }, 2s));
    // Hiding ends interactive mode and the editor gets its focus back.
    hud.setVisible(false);
    EXPECT_FALSE(hud.interactive());
    EXPECT_FALSE(hud.isVisible());
    EXPECT_EQ(client_.focus(), editor);

    // A second instance's request shows the HUD again, still without the focus.
    hud.postShowRequest();
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));
    EXPECT_TRUE(client_.viewable(window));
    EXPECT_EQ(client_.focus(), editor);
}

TEST_F(OverlayWindowTest, OpacitiesAreClampedAndRoundedToAByte) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    const Window window = xWindow(hud);
    hud.setOpacity(0.2f, 0.05f);
    EXPECT_FLOAT_EQ(hud.opacity(), 0.3f);
    EXPECT_FLOAT_EQ(hud.clickThroughOpacity(), 0.1f);
    EXPECT_EQ(client_.opacityByte(window), 77);  // 0.3 * 255 = 76.5, halves away from zero
    hud.setClickThrough(true);
    ASSERT_TRUE(hud.clickThrough());
    EXPECT_EQ(client_.opacityByte(window), 26);  // 25.5
    hud.setOpacity(1.5f, 2.0f);
    EXPECT_FLOAT_EQ(hud.opacity(), 1.0f);
    EXPECT_FLOAT_EQ(hud.clickThroughOpacity(), 1.0f);
}

TEST_F(OverlayWindowTest, CaptureProtectionIsReportedUnavailableFromAnyThread) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    EXPECT_FALSE(hud.captureProtected());
    EXPECT_EQ(hud.lastError(), "capture exclusion is not supported on X11");
    EXPECT_NE(
        log().find(
            "SetWindowDisplayAffinity(0x11) failed: capture exclusion is not supported on X11"),
        std::string::npos);

    EXPECT_TRUE(hud.setCaptureProtection(false));
    EXPECT_EQ(hud.lastError(), "");
    EXPECT_NE(log().find("capture protection off (display affinity 0x0)"), std::string::npos);

    // From another thread the call waits until the UI thread has answered.
    auto answer = std::async(std::launch::async, [&] { return hud.setCaptureProtection(true); });
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    ASSERT_TRUE(pumpUntil(hud, [&] { return answer.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(hud.lastError(), "capture exclusion is not supported on X11");
}

TEST_F(OverlayWindowTest, SettersFromOtherThreadsRunOnTheUiThread) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    std::thread([&] { hud.show(); }).join();
    EXPECT_FALSE(hud.isVisible());  // nothing happens until the UI thread pumps
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));
    std::thread([&] { hud.setClickThrough(true); }).join();
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.clickThrough(); }));
    std::thread([&] { hud.setVisible(false); }).join();
    ASSERT_TRUE(pumpUntil(hud, [&] { return !hud.isVisible(); }));
}

TEST_F(OverlayWindowTest, ResizesArePendingUntilTakenAndCloseEndsThePump) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    hud.show();
    std::uint32_t width = 0, height = 0;
    hud.setHeight(500);
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.takePendingResize(width, height); }));
    EXPECT_EQ(width, 1382u);
    EXPECT_EQ(height, 500u);
    EXPECT_FALSE(hud.takePendingResize(width, height));
    hud.moveTo(100, 40);
    EXPECT_EQ(hud.position().x, 100);
    EXPECT_EQ(hud.position().y, 40);

    hud.requestClose();
    bool ended = waitUntil([&] { return !hud.pumpMessages(); }, 5s);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(hud.exists());
    EXPECT_FALSE(hud.clickThroughHotkeyRegistered());
    // Its hotkeys are free again for other programs.
    EXPECT_TRUE(client_.grabKey(XK_space, ControlMask | ShiftMask));
    EXPECT_FALSE(hud.setCaptureProtection(false));
}

TEST_F(OverlayWindowUnderWindowManager, NeverTakesTheFocusAndLetsClicksThrough) {
    const Window below = client_.createWindow(0, 0, 1920, 1080);
    ASSERT_TRUE(waitUntil([&] { return client_.viewable(below); }, 5s));
    client_.setFocus(below);
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    std::atomic<int> hudClicks{0};
    hud.setMessageHook([&](const SDL_Event& event) {
        if (event.type == SDL_MOUSEBUTTONDOWN)
            ++hudClicks;
        return false;
    });
    ASSERT_TRUE(platform_test::showUnderTheWindowManager(hud, client_));
    const Window window = xWindow(hud);
    EXPECT_EQ(client_.focus(), below);
    const std::string covered = halvenor::test::coveredWithoutAboveLayer(client_, window);
    if (!covered.empty()) {
        // No click reaches the HUD under the window below; click-through still leaves the
        // outermost window around it taking no input.
        hud.setClickThrough(true);
        EXPECT_TRUE(pumpUntil(
            hud, [&] { return client_.inputShapeEmpty(client_.topLevelOf(window)); }, 20s));
        GTEST_SKIP() << covered;
    }

    const auto at = client_.geometry(window);
    const std::string x = std::to_string(at.x + at.width / 2);
    const std::string y = std::to_string(at.y + at.height / 2);
    xdotool({"mousemove", x, y, "click", "1"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return hudClicks == 1; }));
    client_.buttonPresses(below);

    // Clicks pass once the outermost window around the HUD (the window manager's frame, the
    // HUD itself where there is none) takes no input.
    hud.setClickThrough(true);
    const Window outermost = client_.topLevelOf(window);
    ASSERT_TRUE(pumpUntil(
        hud, [&] { return client_.inputShapeEmpty(outermost); }, 20s));
    xdotool({"click", "1"});
    EXPECT_TRUE(waitUntil([&] { return client_.buttonPresses(below) == 1; }, 5s));
    hud.pumpMessages();
    EXPECT_EQ(hudClicks, 1);
}

}  // namespace
}  // namespace morvelin
