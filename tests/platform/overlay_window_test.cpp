#include "platform/overlay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/XKBlib.h>
#include <fmt/format.h>

#include "base/session_log.h"
#include "tests/platform/hud_x_window.h"
#include "tests/support/text.h"
#include "tests/support/window_fixture.h"

namespace morvelin {
namespace {

using halvenor::test::PrivateDisplayTest;
using halvenor::test::waitUntil;
using halvenor::test::X11TestClient;
using namespace std::chrono_literals;
using platform_test::pumpFor;
using platform_test::pumpUntil;
using platform_test::xWindow;

// Each test runs in its own process with its own X server and log folder.
class OverlayWindowTest : public PrivateDisplayTest<> {
protected:
    explicit OverlayWindowTest(int width = 1920, int height = 1080)
        : PrivateDisplayTest(width, height) {}
};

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
    ASSERT_EQ(hud.create("Halvenor"), "");
    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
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

// A window manager played by the test: it manages the HUD (WM_STATE) and answers every
// request for its states by writing them without the above layer.
TEST_F(OverlayWindowTest, ALayerRefusedOnEveryRequestIsAskedForAFewTimesNotForever) {
    Display* wm = client_.display();
    XSelectInput(wm, client_.root(), SubstructureNotifyMask);
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    client_.markManaged(window);
    const auto refuse = [&](bool above) {
        std::vector<long> states = {
            static_cast<long>(XInternAtom(wm, "_NET_WM_STATE_SKIP_TASKBAR", False)),
            static_cast<long>(XInternAtom(wm, "_NET_WM_STATE_SKIP_PAGER", False))};
        if (above)
            states.push_back(static_cast<long>(XInternAtom(wm, "_NET_WM_STATE_ABOVE", False)));
        client_.setItems(window, "_NET_WM_STATE", XA_ATOM, states);
    };
    int requests = 0;
    const auto answer = [&](bool above) {
        while (XPending(wm)) {
            XEvent event;
            XNextEvent(wm, &event);
            if (event.type == ClientMessage && event.xclient.window == window &&
                event.xclient.message_type == XInternAtom(wm, "_NET_WM_STATE", False)) {
                ++requests;
                refuse(above);
            }
        }
    };
    refuse(false);
    pumpFor(hud, 1s, [&] {
        XSync(wm, False);
        answer(false);
    });
    EXPECT_EQ(requests, 4);
    EXPECT_TRUE(hud.aboveOthers());

    // Once it agrees, a later drop is asked for again.
    requests = 0;
    refuse(true);
    pumpFor(hud, 200ms, [&] {
        XSync(wm, False);
        answer(true);
    });
    refuse(false);
    EXPECT_TRUE(pumpUntil(hud, [&] {
        XSync(wm, False);
        answer(true);
        return client_.hasState(window, "_NET_WM_STATE_ABOVE");
    }));
    EXPECT_EQ(requests, 1);
}

// A window manager played by the test that has no pager, as awesome and fluxbox have none: it
// lists the above layer and the taskbar in _NET_SUPPORTED but not the pager, grants what it
// lists and writes the window's states anew on every request. The pager is not asked of it, so
// that when another program later takes the HUD out of the above layer, the HUD still has its
// requests to ask to be back.
TEST_F(OverlayWindowTest, AStateTheWindowManagerDoesNotSupportIsNotAskedOfIt) {
    Display* wm = client_.display();
    const auto atom = [&](const char* name) {
        return static_cast<long>(XInternAtom(wm, name, False));
    };
    client_.setItems(
        client_.root(), "_NET_SUPPORTED", XA_ATOM,
        {atom("_NET_WM_STATE"), atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_SKIP_TASKBAR")});
    XSelectInput(wm, client_.root(), SubstructureNotifyMask);
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    std::vector<long> states = {atom("_NET_WM_STATE_SKIP_TASKBAR")};
    const auto write = [&] { client_.setItems(window, "_NET_WM_STATE", XA_ATOM, states); };
    int aboveAsked = 0, pagerAsked = 0;
    const auto answer = [&] {
        XSync(wm, False);
        while (XPending(wm)) {
            XEvent event;
            XNextEvent(wm, &event);
            if (event.type != ClientMessage || event.xclient.window != window ||
                event.xclient.message_type != static_cast<Atom>(atom("_NET_WM_STATE")))
                continue;
            const long state = event.xclient.data.l[1];
            aboveAsked += state == atom("_NET_WM_STATE_ABOVE");
            pagerAsked += state == atom("_NET_WM_STATE_SKIP_PAGER");
            if (state != atom("_NET_WM_STATE_SKIP_PAGER") && event.xclient.data.l[0] == 1 &&
                std::find(states.begin(), states.end(), state) == states.end())
                states.push_back(state);
            write();
        }
    };
    client_.markManaged(window);
    write();
    pumpFor(hud, 1s, answer);
    EXPECT_TRUE(client_.hasState(window, "_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(pagerAsked, 0);

    // Another program takes the HUD out of the above layer.
    aboveAsked = 0;
    std::erase(states, atom("_NET_WM_STATE_ABOVE"));
    write();
    EXPECT_TRUE(pumpUntil(hud, [&] {
        answer();
        return client_.hasState(window, "_NET_WM_STATE_ABOVE");
    }));
    EXPECT_EQ(aboveAsked, 1);
    EXPECT_EQ(pagerAsked, 0);
}

// A window manager played by the test that lets a hidden window go the way i3 does: it leaves
// WM_STATE on it, saying WithdrawnState, and erases _NET_WM_STATE. The window is the HUD's again,
// so the HUD writes its states back for the window manager to read when it next takes the
// window over: out of the taskbar and the pager, in the above layer.
TEST_F(OverlayWindowTest, StatesErasedFromTheWithdrawnWindowAreWrittenBackForItsNextShow) {
    Display* wm = client_.display();
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    const auto asATool = [&] {
        return client_.hasState(window, "_NET_WM_STATE_ABOVE") &&
               client_.hasState(window, "_NET_WM_STATE_SKIP_TASKBAR") &&
               client_.hasState(window, "_NET_WM_STATE_SKIP_PAGER");
    };
    client_.markManaged(window);
    ASSERT_TRUE(pumpUntil(hud, asATool));

    hud.setVisible(false);
    ASSERT_FALSE(client_.viewable(window));
    client_.markManaged(window, WithdrawnState);
    XDeleteProperty(wm, window, XInternAtom(wm, "_NET_WM_STATE", False));
    XSync(wm, False);
    EXPECT_TRUE(pumpUntil(hud, asATool));

    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    EXPECT_TRUE(asATool());
}

// A window manager played by the test that starts while the HUD is up and takes it over as
// kwin does: it unmaps the window, reparents it into a frame and maps it again. Here the HUD
// reads the unmap before the reparent has come (SDL then reports the window minimised) and the
// map before it handles that report. Being taken over is no minimise: the HUD stays up, and
// hides once a window manager says it has minimised it (IconicState).
TEST_F(OverlayWindowTest, BeingTakenOverWhileShownIsNoMinimise) {
    Display* wm = client_.display();
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    ASSERT_TRUE(
        hud.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    const Window frame = XCreateSimpleWindow(wm, client_.root(), 100, 100, 1400, 500, 0, 0, 0);
    // Emptied once it has run.
    std::function<void()> takeOver = [&] {
        XReparentWindow(wm, window, frame, 0, 0);
        XMapWindow(wm, window);
        XMapWindow(wm, frame);
        client_.markManaged(window);
    };
    // Runs inside SDL's reading of the unmap: the rest of the take-over reaches the HUD's
    // connection before SDL reads on.
    const SDL_EventFilter onHidden = [](void* data, SDL_Event* event) {
        auto& takeOver = *static_cast<std::function<void()>*>(data);
        if (takeOver && event->type == SDL_WINDOWEVENT &&
            event->window.event == SDL_WINDOWEVENT_HIDDEN) {
            takeOver();
            takeOver = nullptr;
        }
        return 1;
    };
    SDL_AddEventWatch(onHidden, &takeOver);
    XUnmapWindow(wm, window);
    XSync(wm, False);
    EXPECT_TRUE(pumpUntil(hud, [&] { return !takeOver; }));
    SDL_DelEventWatch(onHidden, &takeOver);
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.isVisible() && !hud.isMinimized(); }));
    pumpFor(hud, 300ms);
    EXPECT_TRUE(client_.viewable(window)) << "the HUD hid itself";
    EXPECT_TRUE(hud.isVisible());

    // Minimised: the window manager says IconicState, then unmaps it (the frame with it).
    client_.markManaged(window, IconicState);
    XUnmapWindow(wm, frame);
    XUnmapWindow(wm, window);
    XSync(wm, False);
    EXPECT_TRUE(pumpUntil(hud, [&] { return !hud.isVisible(); }));
    // The hide let the window go (a synthetic unmap to the root): the hotkey brings it back.
    client_.markManaged(window, WithdrawnState);
    XReparentWindow(wm, window, client_.root(), 0, 0);
    XSync(wm, False);
    xdotool({"key", "ctrl+alt+h"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.isVisible() && client_.viewable(window); }));
}

// Without a window manager nobody places the window: the HUD does not watch for it, and events on
// its window (500 property changes, as other programs make) cost no requests to the X server.
TEST_F(OverlayWindowTest, WithoutAWindowManagerEventsOnTheHudCostNoRequests) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    const Window window = xWindow(hud);
    Display* other = client_.display();
    const Atom noted = XInternAtom(other, "HALVENOR_TEST_NOTE", False);
    int notes = 0;
    hud.setMessageHook([&](const SDL_Event& event) {
        if (event.type == SDL_SYSWMEVENT) {
            const XEvent& x = event.syswm.msg->msg.x11.event;
            notes += x.type == PropertyNotify && x.xproperty.atom == noted;
        }
        return false;
    });
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    pumpFor(hud, 200ms);
    Display* display = platform_test::xDisplay(hud);
    const unsigned long before = NextRequest(display);
    for (long i = 0; i < 500; ++i)
        XChangeProperty(other, window, noted, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&i), 1);
    XSync(other, False);
    ASSERT_TRUE(pumpUntil(hud, [&] { return notes == 500; }));
    EXPECT_LT(NextRequest(display) - before, 50u);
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

// Under a reparenting window manager (openbox), where the HUD sits inside a frame window.
class OverlayWindowUnderWindowManager : public OverlayWindowTest {
protected:
    OverlayWindowUnderWindowManager() { server_.startWindowManager(); }
};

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

TEST_F(OverlayWindowUnderWindowManager, MinimisingHidesWhileTheShowHotkeyExists) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    ASSERT_TRUE(
        hud.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    // Only a window the window manager has taken over can be minimised, and only where it
    // minimises a tool window at all (mutter does not allow it, i3 leaves it on screen).
    ASSERT_TRUE(platform_test::showUnderTheWindowManager(hud, client_));
    const Window window = xWindow(hud);
    // Moved where the HUD did not ask to be, as an Alt+drag does (where the window manager
    // moves it: metacity keeps it where it is): a minimise keeps that place, as a hide does.
    xdotool({"windowmove", std::to_string(window), "500", "300"});
    ASSERT_TRUE(platform_test::pumpUntilTheWindowManagerCaughtUp(hud, client_));
    const auto moved = client_.outerCorner(window);
    const std::string refused =
        halvenor::test::minimiseOrSayWhyNot(client_, window, [&] { hud.pumpMessages(); });
    if (!refused.empty())
        GTEST_SKIP() << refused;
    // Hidden by the HUD itself, not only unmapped by the window manager.
    EXPECT_TRUE(pumpUntil(
        hud, [&] { return !hud.isVisible(); }, 20s));
    xdotool({"key", "ctrl+alt+h"});
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.isVisible() && !hud.isMinimized(); }));
    EXPECT_TRUE(pumpUntil(
        hud, [&] { return client_.onTopAndAbove(window); }, 20s));
    EXPECT_TRUE(client_.viewable(window));
    // Once the window manager has carried out all the HUD asked on the way.
    pumpFor(hud, 300ms);
    ASSERT_TRUE(platform_test::pumpUntilTheWindowManagerCaughtUp(hud, client_));
    EXPECT_EQ(client_.outerCorner(window), moved);
}

// A window manager played by the test that sits on the HUD's moves and resizes until told to
// answer: the HUD neither waits for it nor floods it, and ends where it last asked to be.
TEST_F(OverlayWindowTest, MovesAndResizesNeitherWaitForAnswersNorPileUp) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    hud.show();
    const Window window = xWindow(hud);
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    Display* wm = client_.display();
    XSelectInput(wm, client_.root(), SubstructureRedirectMask);
    XSync(wm, False);
    std::vector<XConfigureRequestEvent> held;
    const auto take = [&] {
        XSync(wm, False);
        while (XPending(wm)) {
            XEvent event;
            XNextEvent(wm, &event);
            if (event.type == ConfigureRequest && event.xconfigurerequest.window == window)
                held.push_back(event.xconfigurerequest);
        }
    };
    const auto grant = [&] {
        for (const XConfigureRequestEvent& request : held)
            XMoveResizeWindow(wm, window, request.x, request.y, request.width, request.height);
        held.clear();
        XSync(wm, False);
    };
    const X11TestClient::Geometry start = client_.geometry(window);
    const int width = start.width;
    const int height = start.height;

    // A drag of 40 frames while the window manager answers nothing.
    std::chrono::steady_clock::duration inCalls{};
    int requests = 0;
    const auto dragStart = std::chrono::steady_clock::now();
    for (int frame = 1; frame <= 40; ++frame) {
        const auto before = std::chrono::steady_clock::now();
        hud.moveTo(100 + 5 * frame, 40 + 2 * frame);
        inCalls += std::chrono::steady_clock::now() - before;
        EXPECT_EQ(hud.position().x, 100 + 5 * frame);
        EXPECT_EQ(hud.position().y, 40 + 2 * frame);
        pumpUntil(
            hud, [] { return false; }, 16ms);
        take();
        requests += static_cast<int>(held.size());
        held.clear();
    }
    const auto dragTime = std::chrono::steady_clock::now() - dragStart;
    EXPECT_LT(inCalls, 100ms);  // SDL's own move waits up to 100 ms each
    // Unanswered for 640 ms or more: asked again with the newest wish, once every 100 ms.
    EXPECT_GE(requests, 2);
    EXPECT_LE(requests, 1 + static_cast<int>(dragTime / 100ms));
    EXPECT_EQ(client_.geometry(window), start);

    // Answered: the HUD ends where it last asked to be, at the size it has.
    hud.moveTo(320, 130);
    EXPECT_TRUE(pumpUntil(hud, [&] {
        take();
        grant();
        return client_.geometry(window) == X11TestClient::Geometry{320, 130, width, height};
    }));
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.windowRect().left == 320; }));

    // A resize: the frame is laid out at the window's size until the window has the new one.
    hud.setHeight(500);
    EXPECT_EQ(hud.windowRect().bottom - hud.windowRect().top, height);
    ASSERT_TRUE(pumpUntil(hud, [&] {
        take();
        return !held.empty();
    }));
    EXPECT_EQ(held.back().height, 500);
    grant();
    std::uint32_t takenWidth = 0, takenHeight = 0;
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.takePendingResize(takenWidth, takenHeight); }));
    EXPECT_EQ(takenHeight, 500u);
    EXPECT_EQ(hud.windowRect().bottom - hud.windowRect().top, 500);

    // A move the window manager refuses (it answers, leaving the window where it was): the
    // HUD's position is where the window is, and the same move is not asked again.
    hud.moveTo(600, 300);
    ASSERT_TRUE(pumpUntil(hud, [&] {
        take();
        return !held.empty();
    }));
    held.clear();
    XEvent answer{};
    answer.xconfigure.type = ConfigureNotify;
    answer.xconfigure.event = window;
    answer.xconfigure.window = window;
    answer.xconfigure.x = 320;
    answer.xconfigure.y = 130;
    answer.xconfigure.width = width;
    answer.xconfigure.height = 500;
    XSendEvent(wm, window, False, StructureNotifyMask, &answer);
    XSync(wm, False);
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.position().x == 320; }));
    EXPECT_EQ(hud.position().y, 130);
    hud.moveTo(600, 300);  // what a drag asks again on every frame
    pumpUntil(
        hud, [] { return false; }, 300ms);
    take();
    EXPECT_TRUE(held.empty());
}

// Under openbox that handles every event it reads 30 ms late, as on a loaded desktop: it
// takes the HUD's requests after the HUD has moved on, and it erases the states of a window
// it lets go (_NET_WM_STATE) when it gets round to it.
// A window manager that cannot map a window in time that late is not waited for: the test is
// skipped, saying so (xfwm4 takes half a minute to map its first window).
class OverlayWindowUnderLateWindowManager : public OverlayWindowTest {
protected:
    void SetUp() override {
        halvenor::test::startLateWindowManager(server_, 30);
        if (IsSkipped())
            return;
        ASSERT_EQ(hud_.create("Halvenor"), "");
        window_ = xWindow(hud_);
    }

    bool has(const char* state) { return client_.hasState(window_, state); }
    // In the state, or the window manager does not support it (fluxbox has no pager, i3 keeps
    // none of the HUD's states).
    bool keeps(const char* state) { return has(state) || !client_.supports(state); }
    bool managed() {
        const auto clients = client_.stacking();
        return std::find(clients.begin(), clients.end(), window_) != clients.end();
    }
    // Shown, the window manager's topmost client, in the above layer and out of the taskbar
    // and the pager, as the HUD asks to be.
    bool onTopAsAToolWindow() {
        return client_.onTopAndAbove(window_) && keeps("_NET_WM_STATE_SKIP_TASKBAR") &&
               keeps("_NET_WM_STATE_SKIP_PAGER");
    }
    // Why a window mapped in the above layer stays there when asked out of it; empty when the
    // window manager takes it out.
    const std::string& keepsWindowsAbove() const {
        return server_.windowManager().keepsWindowsAbove();
    }
    template <typename Predicate>
    bool pumpUntil(Predicate&& predicate) {
        return platform_test::pumpUntil(hud_, predicate, 20s);
    }
    bool caughtUp() { return platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_); }

    OverlayWindow hud_;
    Window window_ = None;
};

TEST_F(OverlayWindowUnderLateWindowManager, StaysAboveWhenShownAgainAndOverAWindowActivatedLater) {
    hud_.show();
    ASSERT_TRUE(pumpUntil([&] { return onTopAsAToolWindow(); }));

    // Hidden and shown again before the window manager has handled the hide; the show does not
    // wait for the window manager.
    hud_.setVisible(false);
    EXPECT_TRUE(platform_test::showWithoutWaiting(hud_, 10s))
        << "the show waited 10 s for the window manager to map the HUD";
    EXPECT_TRUE(pumpUntil([&] { return onTopAsAToolWindow(); }));

    // Hidden long enough for the window manager to let the window go, then shown.
    hud_.setVisible(false);
    ASSERT_TRUE(pumpUntil([&] { return !managed(); }));
    hud_.show();
    EXPECT_TRUE(pumpUntil([&] { return onTopAsAToolWindow(); }));

    const Window editor = client_.createWindow(0, 0, 800, 600);
    ASSERT_TRUE(pumpUntil([&] { return client_.viewable(editor); }));
    client_.activate(editor);
    ASSERT_TRUE(pumpUntil([&] { return client_.activeWindow() == editor; }));
    ASSERT_TRUE(caughtUp());
    if (const std::string covered = halvenor::test::coveredWithoutAboveLayer(client_, window_);
        !covered.empty())
        GTEST_SKIP() << covered;
    EXPECT_TRUE(client_.stackedAbove(window_, editor));
    EXPECT_TRUE(onTopAsAToolWindow());
}

TEST_F(OverlayWindowUnderLateWindowManager, LayerAskedForWhileHiddenHoldsOnceShown) {
    hud_.show();
    ASSERT_TRUE(pumpUntil([&] { return onTopAsAToolWindow(); }));
    hud_.setAboveOthers(false);
    // Where the window manager keeps the window in the above layer, there is no step down to
    // see; what follows holds all the same.
    if (keepsWindowsAbove().empty()) {
        ASSERT_TRUE(pumpUntil([&] { return !has("_NET_WM_STATE_ABOVE"); }));
    } else {
        ASSERT_TRUE(caughtUp());
    }

    // What a dialog that ends while the HUD is hidden does: back to the above layer before
    // the window manager has handled the hide.
    hud_.setVisible(false);
    hud_.setAboveOthers(true);
    EXPECT_TRUE(hud_.aboveOthers());
    ASSERT_TRUE(pumpUntil([&] { return !managed(); }));
    ASSERT_TRUE(caughtUp());
    EXPECT_FALSE(hud_.isVisible());
    EXPECT_FALSE(client_.viewable(window_));

    hud_.show();
    EXPECT_TRUE(pumpUntil([&] { return onTopAsAToolWindow(); }));
}

TEST_F(OverlayWindowUnderLateWindowManager, ALayerDroppedIsAskedForAgainAndItsOwnStepDownIsKept) {
    if (!keepsWindowsAbove().empty())
        GTEST_SKIP() << keepsWindowsAbove();
    hud_.show();
    ASSERT_TRUE(pumpUntil([&] { return onTopAsAToolWindow(); }));

    // Another program takes the HUD out of the above layer: the HUD asks to be back.
    client_.changeState(window_, false, "_NET_WM_STATE_ABOVE");
    ASSERT_TRUE(pumpUntil([&] { return !has("_NET_WM_STATE_ABOVE"); }));
    EXPECT_TRUE(pumpUntil([&] { return onTopAsAToolWindow(); }));

    // The HUD's own step down (for another program's dialog) is not undone: a window
    // activated afterwards goes over it.
    hud_.setAboveOthers(false);
    EXPECT_FALSE(hud_.aboveOthers());
    ASSERT_TRUE(pumpUntil([&] { return !has("_NET_WM_STATE_ABOVE"); }));
    const Window editor = client_.createWindow(0, 0, 800, 600);
    ASSERT_TRUE(pumpUntil([&] { return client_.viewable(editor); }));
    client_.activate(editor);
    ASSERT_TRUE(pumpUntil([&] { return client_.activeWindow() == editor; }));
    ASSERT_TRUE(caughtUp());
    EXPECT_FALSE(has("_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(client_.stackedAbove(editor, window_));
    EXPECT_TRUE(has("_NET_WM_STATE_SKIP_TASKBAR"));
}

}  // namespace
}  // namespace morvelin
