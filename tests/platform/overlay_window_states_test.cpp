// The HUD's layer and its window manager states (_NET_WM_STATE): beside window managers played
// by the test that refuse the above layer, lack the pager or erase the states of a window they let
// go, and under a real one that handles every event late.

#include "platform/overlay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "tests/platform/hud_x_window.h"
#include "tests/support/window_fixture.h"
#include "tests/support/window_manager.h"

namespace morvelin {
namespace {

using namespace std::chrono_literals;
using platform_test::inClientList;
using platform_test::OverlayWindowTest;
using platform_test::pumpFor;
using platform_test::pumpUntil;
using platform_test::xWindow;

// A window manager played by the test: it manages the HUD (WM_STATE) and answers every
// request for its states by writing them without the above layer.
TEST_F(OverlayWindowTest, ALayerRefusedOnEveryRequestIsAskedForAFewTimesNotForever) {
    Display* wm = client_.display();
    XSelectInput(wm, client_.root(), SubstructureNotifyMask);
    OverlayWindow hud;
    const Window window = createAndShow(hud);
    ASSERT_NE(window, None);
    client_.markManaged(window);
    const auto refuse = [&](bool above) {
        std::vector<const char*> states = {"_NET_WM_STATE_SKIP_TASKBAR",
                                           "_NET_WM_STATE_SKIP_PAGER"};
        if (above)
            states.push_back("_NET_WM_STATE_ABOVE");
        client_.setStates(window, states);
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

// A window manager played by the test that, as mutter can under load, maps a window a while
// after it has taken it over, and keeps each window's layer itself: it reads the layer from the
// window's property when it takes the window, and afterwards writes the property only when a
// request changes the layer. The HUD steps down in between (a dialog opened at once) and goes back
// above once mapped: both are asked of the window manager, and the property never says other
// than what the window manager keeps.
TEST_F(OverlayWindowTest, ALayerChangedBeforeTheWindowManagerMapsTheHudIsAskedOfIt) {
    Display* wm = client_.display();
    const auto atom = [&](const char* name) {
        return static_cast<long>(XInternAtom(wm, name, False));
    };
    client_.claimWindowManagerSelection();
    XSelectInput(wm, client_.root(), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(wm, False);
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    const Window window = xWindow(hud);
    bool taken = false, above = false;
    const auto writeStates = [&] {
        std::vector<const char*> states = {"_NET_WM_STATE_SKIP_PAGER",
                                           "_NET_WM_STATE_SKIP_TASKBAR"};
        if (above)
            states.push_back("_NET_WM_STATE_ABOVE");
        client_.setStates(window, states);
    };
    const auto handle = [&] {
        XSync(wm, False);
        while (XPending(wm)) {
            XEvent event;
            XNextEvent(wm, &event);
            if (event.type == MapRequest && event.xmaprequest.window == window && !taken) {
                taken = true;
                above = client_.hasState(window, "_NET_WM_STATE_ABOVE");
            } else if (event.type == ClientMessage && event.xclient.window == window &&
                       event.xclient.message_type == static_cast<Atom>(atom("_NET_WM_STATE")) &&
                       event.xclient.data.l[1] == atom("_NET_WM_STATE_ABOVE") &&
                       (event.xclient.data.l[0] == 1) != above) {
                above = !above;
                writeStates();
            }
        }
    };
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] {
        handle();
        return taken;
    }));
    ASSERT_TRUE(above);

    hud.setAboveOthers(false);
    pumpFor(hud, 300ms, handle);
    EXPECT_TRUE(client_.hasState(window, "_NET_WM_STATE_ABOVE"))
        << "the HUD wrote the states of a window the window manager had taken";

    XMapWindow(wm, window);
    client_.markManaged(window);
    EXPECT_TRUE(pumpUntil(hud, [&] {
        handle();
        return client_.viewable(window) && !above;
    })) << "the step down was not asked of the window manager";
    EXPECT_FALSE(client_.hasState(window, "_NET_WM_STATE_ABOVE"));

    hud.setAboveOthers(true);
    EXPECT_TRUE(pumpUntil(hud, [&] {
        handle();
        return above && client_.hasState(window, "_NET_WM_STATE_ABOVE");
    }));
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
    const Window window = createAndShow(hud);
    ASSERT_NE(window, None);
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
    const Window window = createAndShow(hud);
    ASSERT_NE(window, None);
    const auto asATool = [&] {
        return client_.hasState(window, "_NET_WM_STATE_ABOVE") &&
               client_.hasState(window, "_NET_WM_STATE_SKIP_TASKBAR") &&
               client_.hasState(window, "_NET_WM_STATE_SKIP_PAGER");
    };
    client_.markManaged(window);
    ASSERT_TRUE(pumpUntil(hud, asATool));

    hud.setVisible(false);
    // The hide reaches the server on the HUD's connection, not this one: it is waited for.
    ASSERT_TRUE(pumpUntil(hud, [&] { return !client_.viewable(window); }));
    client_.markManaged(window, WithdrawnState);
    XDeleteProperty(wm, window, XInternAtom(wm, "_NET_WM_STATE", False));
    XSync(wm, False);
    EXPECT_TRUE(pumpUntil(hud, asATool));

    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    EXPECT_TRUE(asATool());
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
    ASSERT_TRUE(pumpUntil([&] { return !inClientList(client_, window_); }));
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
    ASSERT_TRUE(pumpUntil([&] { return !inClientList(client_, window_); }));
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
