// Where the HUD goes: moves and resizes that never wait on the window manager nor pile up on it,
// and each show, which maps the window anew for the window manager to place as it sees fit,
// ending where the HUD was (the top centre of the work area until it is dragged), however the
// window manager places new windows.

#include "platform/overlay_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11_handles.h"
#include "tests/platform/hud_x_window.h"
#include "tests/platform/played_window_manager.h"
#include "tests/support/window_fixture.h"

namespace morvelin {
namespace {

using halvenor::test::PrivateDisplayTest;
using halvenor::test::X11TestClient;
using namespace std::chrono_literals;
using platform_test::hasWmState;
using platform_test::OverlayWindowTest;
using platform_test::pumpUntil;
using platform_test::xWindow;
using Point = OverlayWindow::Point;

// A window manager played by the test that sits on the HUD's moves and resizes until told to
// answer: the HUD neither waits for it nor floods it, and ends where it last asked to be.
TEST_F(OverlayWindowTest, MovesAndResizesNeitherWaitForAnswersNorPileUp) {
    OverlayWindow hud;
    const Window window = createAndShow(hud);
    ASSERT_NE(window, None);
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

// The HUD's window beside a window manager that places it anew on every show.
class HudPlacement : public PrivateDisplayTest<> {
protected:
    // Where the window manager has the HUD: the outer corner of its frame.
    Point corner() {
        const auto [x, y] = client_.outerCorner(window_);
        return {x, y};
    }

    // Creates the HUD, hidden, and notes its window.
    void createHud() {
        EXPECT_EQ(hud_.create("Halvenor"), "");
        window_ = xWindow(hud_);
    }

    // Hides the HUD and waits until the window manager of the fixture has let it go; shows it
    // and says whether it ended at `place`.
    virtual void hide() = 0;
    virtual bool showAt(const Point& place) = 0;

    // Ten hides and shows, each ending where the HUD was.
    void hideAndShowTenTimes(const Point& place) {
        for (int round = 1; round <= 10; ++round) {
            hide();
            ASSERT_FALSE(HasFatalFailure()) << "hide " << round;
            ASSERT_TRUE(showAt(place)) << "show " << round << " ended at " << corner().x << ","
                                       << corner().y << ", not " << place.x << "," << place.y;
            EXPECT_EQ(corner(), place) << "show " << round;
        }
    }

    OverlayWindow hud_;
    Window window_ = None;
};

// Beside the window manager HALVENOR_TEST_WM names.
class HudPlacementUnderWindowManager : public HudPlacement {
protected:
    HudPlacementUnderWindowManager() {
        server_.startWindowManager();
        createHud();
        // As tall as the program makes it: window managers keep a window that fits the screen
        // on it, and the drag below is to stay on it.
        hud_.setHeight(400);
    }

    // Shows the HUD and returns once the window manager has it at `place` and has handled all
    // it was sent meanwhile, whatever it did to it on the way.
    bool showAt(const Point& place) override {
        return showTaken() &&
               pumpUntil(
                   hud_, [&] { return corner() == place; }, 10s) &&
               platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_);
    }

    // Shows the HUD and returns once the window manager has it on screen and has taken it over.
    bool showTaken() {
        hud_.show();
        return pumpUntil(
            hud_, [&] { return client_.viewable(window_) && hasWmState(client_, window_); }, 20s);
    }

    void hide() override {
        hud_.setVisible(false);
        ASSERT_TRUE(pumpUntil(
            hud_, [&] { return !client_.viewable(window_); }, 20s));
        ASSERT_TRUE(platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_));
    }

    // Shows the HUD, and `soon` after the window manager has taken it, moves it with `move`.
    // Returns, once the window manager has handled all that, where it put the HUD last before
    // anything put it back where it was shown; empty where it did not move it at all. Its moves
    // are read off the outermost window around the HUD on a connection of their own, whatever the
    // HUD did next.
    std::optional<Point> moveSoonAfterAShow(std::chrono::milliseconds soon,
                                            const std::function<void()>& move) {
        if (!showTaken() || !platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_)) {
            ADD_FAILURE() << "the window manager did not take the shown HUD";
            return std::nullopt;
        }
        const Point shown = corner();
        const Window outer = client_.topLevelOf(window_);
        const XDisplayPtr watch(XOpenDisplay(server_.display().c_str()));
        XSelectInput(watch.get(), outer, StructureNotifyMask);
        XSync(watch.get(), False);
        platform_test::pumpFor(hud_, soon);
        move();
        EXPECT_TRUE(platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_));
        std::optional<Point> movedTo;
        XSync(watch.get(), False);
        while (XPending(watch.get())) {
            XEvent event;
            XNextEvent(watch.get(), &event);
            const Point at{event.xconfigure.x, event.xconfigure.y};
            if (event.type == ConfigureNotify && event.xconfigure.window == outer && at != shown)
                movedTo = at;
        }
        return movedTo;
    }

    // Still at `place` once the HUD has had longer than a show's placing ever takes to move it
    // back.
    bool stays(const Point& place) {
        platform_test::pumpFor(hud_, 1500ms);
        return platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_) && corner() == place;
    }
};

// Moved by another program (a move request, as `xdotool windowmove` makes) or by the user
// through the window manager, soon after a show: the move is the HUD's new place, which the
// next show comes back to. Before it, ten shows come back to the top centre, though a window
// already on the desktop (the call, say) would have a window manager that places new windows
// where they overlap nothing put the HUD beside it.
TEST_F(HudPlacementUnderWindowManager, AMoveRequestSoonAfterAShowIsKeptAndTheNextShowComesBack) {
    const Window call = client_.createWindow(0, 0, 1400, 700);
    ASSERT_TRUE(pumpUntil(
        hud_, [&] { return client_.viewable(call); }, 20s));
    const OverlayWindow::Rect created = hud_.windowRect();
    Point place{created.left, created.top};
    ASSERT_EQ(place, (Point{269, 0}));
    ASSERT_TRUE(showAt(place)) << "first shown at " << corner().x << "," << corner().y;
    hideAndShowTenTimes(place);

    for (const auto soon : {300ms, 700ms}) {
        hide();
        const Point target{place.x + 230, place.y + 300};
        const std::optional<Point> moved = moveSoonAfterAShow(soon, [&] {
            xdotool({"windowmove", std::to_string(window_), std::to_string(target.x),
                     std::to_string(target.y)});
        });
        if (!moved)
            GTEST_SKIP() << "the window manager left the HUD where it was on a move request";
        place = *moved;
        EXPECT_TRUE(stays(place)) << soon.count() << " ms after a show: moved to " << place.x << ","
                                  << place.y << ", then back to " << corner().x << ","
                                  << corner().y;
        hide();
        ASSERT_TRUE(showAt(place)) << "shown at " << corner().x << "," << corner().y << ", not "
                                   << place.x << "," << place.y;
    }
}

// The user's Alt+drag, where the window manager moves windows so (openbox does).
TEST_F(HudPlacementUnderWindowManager, AnAltDragSoonAfterAShowIsKeptAndTheNextShowComesBack) {
    const Point topCentre{269, 0};
    ASSERT_TRUE(showAt(topCentre));
    hide();
    const std::optional<Point> moved = moveSoonAfterAShow(300ms, [&] {
        const int x = topCentre.x + 300, y = topCentre.y + 200;
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        xdotool({"keydown", "alt", "mousedown", "1"});
        for (int step = 1; step <= 6; ++step)
            xdotool({"mousemove", std::to_string(x + 20 * step), std::to_string(y + 15 * step)});
        xdotool({"mouseup", "1", "keyup", "alt"});
    });
    if (!moved)
        GTEST_SKIP() << "the window manager moves no window on an Alt+drag";
    const Point dragged = *moved;
    EXPECT_TRUE(stays(dragged)) << "dragged to " << dragged.x << "," << dragged.y
                                << ", then back to " << corner().x << "," << corner().y;
    hide();
    EXPECT_TRUE(showAt(dragged)) << "shown at " << corner().x << "," << corner().y << ", not "
                                 << dragged.x << "," << dragged.y;
}

// A window manager played by the test: it takes the shown HUD over where it likes, and carries
// out each move the HUD asks for as `move` says, telling the HUD where the window is.
class HudPlacementPlayedWindowManager : public HudPlacement {
protected:
    HudPlacementPlayedWindowManager() {
        client_.claimWindowManagerSelection();
        createHud();
    }

    Display* wm() { return client_.display(); }

    void moveAndTell(const Point& to) {
        if (corner() != to) {
            XMoveWindow(wm(), window_, to.x, to.y);  // the X server tells the HUD
        } else {
            XEvent notify{};
            notify.xconfigure.type = ConfigureNotify;
            notify.xconfigure.event = window_;
            notify.xconfigure.window = window_;
            notify.xconfigure.x = to.x;
            notify.xconfigure.y = to.y;
            notify.xconfigure.width = client_.geometry(window_).width;
            notify.xconfigure.height = client_.geometry(window_).height;
            XSendEvent(wm(), window_, False, StructureNotifyMask, &notify);
        }
        XSync(wm(), False);
    }

    // Shows the HUD (the map is not redirected), takes it over at `takenAt` and then carries
    // out what the HUD asks for a while.
    void showAndServe(const Point& takenAt, const std::function<Point(Point)>& move) {
        asks.clear();
        hud_.show();
        ASSERT_TRUE(pumpUntil(hud_, [&] { return client_.viewable(window_); }));
        XSelectInput(wm(), client_.root(), SubstructureRedirectMask);
        moveAndTell(takenAt);
        client_.markManaged(window_);
        platform_test::pumpFor(hud_, 1500ms, [&] {
            XSync(wm(), False);
            while (XPending(wm())) {
                XEvent event;
                XNextEvent(wm(), &event);
                if (event.type == ConfigureRequest && event.xconfigurerequest.window == window_) {
                    const Point asked{event.xconfigurerequest.x, event.xconfigurerequest.y};
                    asks.push_back(asked);
                    moveAndTell(move(asked));
                }
            }
        });
        XSelectInput(wm(), client_.root(), NoEventMask);
        XSync(wm(), False);
    }

    void hide() override {
        hud_.setVisible(false);
        XDeleteProperty(wm(), window_, XInternAtom(wm(), "WM_STATE", False));
        XSync(wm(), False);
    }
    // Taken over at the place, every ask granted.
    bool showAt(const Point& place) override {
        showAndServe(place, [](Point asked) { return asked; });
        return corner() == place;
    }

    std::vector<Point> asks;
};

TEST_F(HudPlacementPlayedWindowManager, AWindowManagerThatKeepsTheHudElsewhereIsAskedAFewTimes) {
    const Point elsewhere{20, 500};
    const auto refuse = [&](Point) { return elsewhere; };
    showAndServe(elsewhere, refuse);
    // Asked once for the top centre, and kept where it is: not asked again.
    EXPECT_EQ(asks, (std::vector<Point>{Point{269, 0}}));
    EXPECT_EQ(corner(), elsewhere);

    // Where the window manager kept it is where it comes back, without a fight: the one ask of
    // the show is for where it is.
    hide();
    showAndServe(elsewhere, refuse);
    EXPECT_EQ(asks, (std::vector<Point>{elsewhere}));
    EXPECT_EQ(corner(), elsewhere);
}

TEST_F(HudPlacementPlayedWindowManager, APositionTakenWithAnOffsetIsMadeUpFor) {
    // The window manager puts what it is asked for a border's width further (1, 1), and maps
    // each show 18 pixels lower than the window was.
    const auto withBorder = [](Point asked) { return Point{asked.x + 1, asked.y + 1}; };
    showAndServe({269, 18}, withBorder);
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0], (Point{269, 0}));
    EXPECT_EQ(asks[1], (Point{268, -1}));
    EXPECT_EQ(corner(), (Point{269, 0}));

    hide();
    showAndServe({269, 18}, withBorder);
    EXPECT_EQ(corner(), (Point{269, 0}));
}

// The window manager maps the HUD at its place and places it by its own rules a moment later,
// answering the first ask with that (awesome does, under load), then grants what it is asked:
// far off is no border to make up for, and the place itself is asked for again.
TEST_F(HudPlacementPlayedWindowManager, APlacingOfItsOwnAfterTheMapIsAskedBackFrom) {
    const Point topCentre{269, 0};
    bool placed = false;
    showAndServe(topCentre, [&](Point asked) {
        return std::exchange(placed, true) ? asked : Point{0, 678};
    });
    EXPECT_EQ(asks, (std::vector<Point>{topCentre, topCentre}));
    EXPECT_EQ(corner(), topCentre);
}

// A window manager that frames each window one decoration lower than it was, as i3 does: unless
// the HUD asks for its place again, each show lands 18 pixels lower than the last.
class HudPlacementDrifting : public HudPlacement {
protected:
    HudPlacementDrifting() : windowManager_(server_.display(), {.decoration = 18}) {
        createHud();
        hud_.setHeight(400);
    }

    // Shown, taken over and at `place`, and still there a moment later.
    bool settlesAt(const Point& place) {
        return pumpUntil(hud_,
                         [&] {
                             return client_.viewable(window_) && hasWmState(client_, window_) &&
                                    corner() == place;
                         }) &&
               !pumpUntil(
                   hud_, [&] { return corner() != place; }, 300ms);
    }

    void hide() override {
        hud_.setVisible(false);
        ASSERT_TRUE(pumpUntil(
            hud_, [&] { return !client_.viewable(window_) && !hasWmState(client_, window_); }));
    }
    bool showAt(const Point& place) override {
        hud_.show();
        return settlesAt(place);
    }

    platform_test::PlayedWindowManager windowManager_;
};

TEST_F(HudPlacementDrifting, ComesBackWhereItWasAfterHidesAndAfterADrag) {
    const Point topCentre{269, 0};
    hud_.show();
    ASSERT_TRUE(settlesAt(topCentre));
    hideAndShowTenTimes(topCentre);

    const Point dragged{400, 150};
    hud_.moveTo(dragged.x, dragged.y);
    ASSERT_TRUE(settlesAt(dragged));
    hideAndShowTenTimes(dragged);
}

}  // namespace
}  // namespace morvelin
