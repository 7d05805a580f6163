// The HUD's global hotkeys: showing and hiding it, click-through and the program's own, a key
// another program holds, and the hotkeys following the keyboard as its layout or its NumLock
// modifier changes.

#include "platform/overlay_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/XKBlib.h>
#include <fmt/format.h>

#include "tests/platform/hud_x_window.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/window_fixture.h"

namespace morvelin {
namespace {

using halvenor::test::waitUntil;
using namespace std::chrono_literals;
using platform_test::OverlayWindowTest;
using platform_test::pumpFor;
using platform_test::pumpUntil;
using platform_test::xWindow;

TEST_F(OverlayWindowTest, ClickThroughHotkeyLetsClicksReachTheWindowBelow) {
    const Window below = client_.createWindow(0, 0, 1920, 1080);
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    ASSERT_TRUE(hud.clickThroughHotkeyRegistered());
    std::atomic<int> hudClicks{0};
    hud.setMessageHook([&](const SDL_Event& event) {
        if (event.type == SDL_MOUSEBUTTONDOWN)
            ++hudClicks;
        return false;
    });
    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    EXPECT_EQ(client_.opacityByte(window), 247);

    xdotool({"mousemove", "960", "400", "click", "1"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return hudClicks == 1; }));
    EXPECT_EQ(client_.buttonPresses(below), 0);

    xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.clickThrough(); }));
    EXPECT_EQ(client_.opacityByte(window), 140);
    xdotool({"click", "1"});
    EXPECT_TRUE(waitUntil([&] { return client_.buttonPresses(below) == 1; }, 5s));
    hud.pumpMessages();
    EXPECT_EQ(hudClicks, 1);

    xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(pumpUntil(hud, [&] { return !hud.clickThrough(); }));
    EXPECT_EQ(client_.opacityByte(window), 247);
    xdotool({"click", "1"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return hudClicks == 2; }));
    EXPECT_EQ(client_.buttonPresses(below), 0);
}

TEST_F(OverlayWindowTest, ClickThroughIsRefusedWhileItsHotkeyIsTaken) {
    ASSERT_TRUE(client_.grabKey(XK_space, ControlMask | ShiftMask));
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    EXPECT_FALSE(hud.clickThroughHotkeyRegistered());
    hud.setClickThrough(true);
    EXPECT_FALSE(hud.clickThrough());
    hud.setClickThrough(false);
    EXPECT_FALSE(hud.clickThrough());
}

TEST_F(OverlayWindowTest, VisibilityHotkeyHidesAndShowsAndIgnoresAutoRepeat) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    ASSERT_TRUE(
        hud.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    EXPECT_TRUE(hud.visibilityHotkeyRegistered());
    int presses = 0;
    ASSERT_TRUE(hud.registerHotkey(3, OverlayWindow::ModControl | OverlayWindow::ModShift, 'A',
                                   [&] { ++presses; }));
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));

    xdotool({"key", "ctrl+alt+h"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return !hud.isVisible(); }));
    xdotool({"key", "ctrl+alt+h"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));

    // Held past the server's auto-repeat delay: still one press.
    xdotool({"keydown", "ctrl+shift+a"});
    pumpFor(hud, 900ms);
    xdotool({"keyup", "ctrl+shift+a"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return presses >= 1; }));
    EXPECT_EQ(presses, 1);
    xdotool({"key", "ctrl+shift+a"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return presses == 2; }));
}

TEST_F(OverlayWindowTest, AHotkeyLeavesNoModifierHeldInTheHud) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    int presses = 0;
    ASSERT_TRUE(hud.registerHotkey(4, OverlayWindow::ModControl | OverlayWindow::ModShift, 'S',
                                   [&] { ++presses; }));
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));
    // The pointer rests on the HUD, as when the user has just clicked it.
    const auto geometry = client_.geometry(xWindow(hud));
    xdotool({"mousemove", std::to_string(geometry.x + 100), std::to_string(geometry.y + 20)});

    xdotool({"key", "ctrl+shift+s"});
    ASSERT_TRUE(pumpUntil(hud, [&] { return presses == 1; }));
    // Let every event of the key's release arrive; then nothing may still count as held, or
    // the next click would be a Ctrl+Shift click.
    pumpFor(hud, 300ms);
    EXPECT_EQ(SDL_GetModState() & (KMOD_CTRL | KMOD_SHIFT), 0);
}

TEST_F(OverlayWindowTest, TakenHotkeyIsLoggedAndAReRegistrationDropsTheOldOne) {
    ASSERT_TRUE(client_.grabKey(XK_h, ControlMask | Mod1Mask));
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    EXPECT_FALSE(
        hud.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    EXPECT_FALSE(hud.visibilityHotkeyRegistered());
    EXPECT_NE(log().find("RegisterHotKey(id 20546) failed (0x0000000A: BadAccess"),
              std::string::npos)
        << log();

    int calls = 0;
    ASSERT_TRUE(hud.registerHotkey(2, OverlayWindow::ModControl | OverlayWindow::ModShift, 'L',
                                   [&] { ++calls; }));
    EXPECT_FALSE(client_.grabKey(XK_l, ControlMask | ShiftMask));  // ours now
    // Moving id 2 onto the taken key fails and leaves nothing behind.
    EXPECT_FALSE(hud.registerHotkey(2, OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H',
                                    [&] { ++calls; }));
    EXPECT_NE(log().find("RegisterHotKey(id 2) failed"), std::string::npos);
    EXPECT_TRUE(client_.grabKey(XK_l, ControlMask | ShiftMask));
    xdotool({"key", "ctrl+shift+l"});
    pumpFor(hud, 300ms);
    EXPECT_EQ(calls, 0);
}

// The keyboard changed under the HUD as a desktop's keyboard settings change it: another
// layout (setxkbmap), or NumLock moved to another modifier (xmodmap).
class OverlayWindowKeyboardTest : public OverlayWindowTest {
protected:
    // Runs the command on the display and pumps until the HUD has read the report of the change.
    bool changeMapping(OverlayWindow& hud, std::vector<std::string> command) {
        int xkbEventBase = -1, opcode = 0, error = 0, major = XkbMajorVersion,
            minor = XkbMinorVersion;
        XkbQueryExtension(client_.display(), &opcode, &xkbEventBase, &error, &major, &minor);
        int reports = 0;
        hud.setMessageHook([&](const SDL_Event& event) {
            if (event.type == SDL_SYSWMEVENT) {
                const int type = event.syswm.msg->msg.x11.event.type;
                reports += type == MappingNotify || type == xkbEventBase;
            }
            return false;
        });
        command.insert(command.begin() + 1, {"-display", server_.display()});
        const bool changed = halvenor::test::runCommand(command).exitCode == 0 &&
                             pumpUntil(hud, [&] { return reports > 0; });
        hud.setMessageHook({});
        return changed;
    }
    bool switchLayout(OverlayWindow& hud, const std::string& layout) {
        return changeMapping(hud, {"setxkbmap", layout});
    }
    std::size_t failures(int id) const {
        return halvenor::test::countOf(log(), fmt::format("RegisterHotKey(id {}) failed", id));
    }
};

TEST_F(OverlayWindowKeyboardTest, HotkeysMoveWithTheirKeysToANewLayoutAndBack) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    ASSERT_TRUE(
        hud.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    int listens = 0;
    ASSERT_TRUE(hud.registerHotkey(2, OverlayWindow::ModControl | OverlayWindow::ModShift, 'L',
                                   [&] { ++listens; }));
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));

    // Dvorak has H where US has J, and L where US has P.
    ASSERT_TRUE(switchLayout(hud, "dvorak"));
    EXPECT_TRUE(hud.visibilityHotkeyRegistered());
    EXPECT_TRUE(hud.hotkeyRegistered(2));
    xdotool({"key", "ctrl+alt+h"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return !hud.isVisible(); }));
    xdotool({"key", "ctrl+shift+l"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return listens == 1; }));
    // The keys they had on US carry Dvorak's N and D: neither acts, as the other hotkey's press
    // right behind each shows.
    xdotool({"key", "ctrl+shift+n", "ctrl+alt+h"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));
    EXPECT_EQ(listens, 1);
    xdotool({"key", "ctrl+alt+d", "ctrl+shift+l"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return listens == 2; }));
    EXPECT_TRUE(hud.isVisible());

    ASSERT_TRUE(switchLayout(hud, "us"));
    xdotool({"key", "ctrl+alt+h", "ctrl+shift+l"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return !hud.isVisible() && listens == 3; }));
    EXPECT_EQ(failures(OverlayWindow::VisibilityHotkeyId), 0u) << log();
}

TEST_F(OverlayWindowKeyboardTest, AHotkeyMovedOntoATakenKeyIsReportedAndBackOnceTheKeyIsFree) {
    // Another program holds Ctrl+Alt on the key where Dvorak has H.
    ASSERT_TRUE(client_.grabKey(XK_j, ControlMask | Mod1Mask));
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    ASSERT_TRUE(
        hud.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));

    ASSERT_TRUE(switchLayout(hud, "dvorak"));
    EXPECT_FALSE(hud.visibilityHotkeyRegistered());
    // Reported once, though the server reports the change once for each keyboard it has.
    EXPECT_EQ(
        halvenor::test::countOf(log(), "RegisterHotKey(id 20546) failed (0x0000000A: BadAccess"),
        1u)
        << log();

    ASSERT_TRUE(switchLayout(hud, "us"));
    EXPECT_TRUE(hud.visibilityHotkeyRegistered());
    xdotool({"key", "ctrl+alt+h"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return !hud.isVisible(); }));
    EXPECT_EQ(failures(OverlayWindow::VisibilityHotkeyId), 1u);
}

// NumLock moved from Mod2 to Mod3 and switched on: presses come with Mod3 set, and the hotkeys
// are grabbed with it. Moved back onto a combination another program holds, click-through's
// hotkey is lost, and click-through ends with it: there would be no way back.
TEST_F(OverlayWindowKeyboardTest, HotkeysFollowNumLockAndClickThroughEndsWithoutItsHotkey) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));
    ASSERT_TRUE(changeMapping(hud, {"xmodmap", "-e", "clear mod2", "-e", "add mod3 = Num_Lock"}));
    xdotool({"key", "Num_Lock", "ctrl+shift+space"});
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.clickThrough(); }));

    ASSERT_TRUE(client_.grabKey(XK_space, ControlMask | ShiftMask | Mod2Mask));
    ASSERT_TRUE(changeMapping(hud, {"xmodmap", "-e", "clear mod3", "-e", "add mod2 = Num_Lock"}));
    EXPECT_FALSE(hud.clickThroughHotkeyRegistered());
    EXPECT_FALSE(hud.clickThrough());
    EXPECT_EQ(failures(OverlayWindow::ClickThroughHotkeyId), 1u) << log();
    hud.setClickThrough(true);
    EXPECT_FALSE(hud.clickThrough());
}

// Once something on the HUD's connection selects XKB's own reports of a new keymap, Xlib no
// longer turns them into MappingNotify; they move the hotkeys all the same.
TEST_F(OverlayWindowKeyboardTest, HotkeysFollowTheLayoutWhereXkbReportsItItself) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    ASSERT_TRUE(
        hud.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.isVisible(); }));
    constexpr unsigned kReports = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(platform_test::xDisplay(hud), XkbUseCoreKbd, kReports, kReports);

    ASSERT_TRUE(switchLayout(hud, "dvorak"));
    xdotool({"key", "ctrl+alt+h"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return !hud.isVisible(); }));
}

}  // namespace
}  // namespace morvelin
