// The Settings tab's list of global shortcuts drawn against a real HUD window on a private X
// server: it says which hotkeys hold their keys now, not at start-up.

#include <gtest/gtest.h>

#include "tests/support/x11_test_client.h"
#include "tests/support/xvfb_server.h"
#include "tests/ui/draw_test_support.h"

namespace morvelin::draw_test {
namespace {

TEST(DrawShortcuts, ListFollowsAHotkeyALayoutChangeMovesOntoATakenKey) {
    halvenor::test::XvfbServer xvfb;
    const ScopedEnv display("DISPLAY", xvfb.display().c_str());
    halvenor::test::X11TestClient other(xvfb.display());
    // Another program holds Ctrl+Shift on the key where Dvorak has L.
    ASSERT_TRUE(other.grabKey(XK_p, ControlMask | ShiftMask));
    OverlayWindow window;
    ASSERT_EQ(window.create("Halvenor"), "");
    ASSERT_TRUE(
        window.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    Hud hud(HudOptions{.overlay = &window});
    Frames frames(hud.ui());
    std::string frame = frames.openTab("Settings");
    ASSERT_TRUE(has(frame, "toggle listening")) << frame;
    EXPECT_FALSE(has(frame, "(taken by another app)")) << frame;

    ASSERT_EQ(
        halvenor::test::runCommand({"setxkbmap", "-display", xvfb.display(), "dvorak"}).exitCode,
        0);
    ASSERT_TRUE(waitUntil(
        [&] {
            window.pumpMessages();
            return !window.hotkeyRegistered(ImGuiUI::kHotkeyListen);
        },
        5s));
    frame = frames.draw();
    EXPECT_TRUE(has(frame, "toggle listening  (taken by another app)")) << frame;
    EXPECT_EQ(halvenor::test::countOf(frame, "(taken by another app)"), 1u) << frame;
}

}  // namespace
}  // namespace morvelin::draw_test
