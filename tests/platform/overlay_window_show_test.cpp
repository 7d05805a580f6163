// What each show of the HUD does. It maps the window anew and the window manager places it as
// it sees fit: the HUD must end where it was, and where it first goes, the top centre of the
// work area, however the window manager places new windows. And a show must never wait on the
// window manager, which may still be letting the window go from the hide before.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/overlay_window.h"
#include "tests/platform/hud_x_window.h"
#include "tests/support/window_fixture.h"

namespace morvelin {
namespace {

using halvenor::test::PrivateDisplayTest;
using namespace std::chrono_literals;
using platform_test::pumpUntil;
using platform_test::xWindow;
using Point = OverlayWindow::Point;

class HudPlacement : public PrivateDisplayTest<> {
protected:
    // Where the window manager has the HUD: the outer corner of its frame.
    Point corner() {
        const auto [x, y] = client_.outerCorner(window_);
        return {x, y};
    }

    bool managed() { return !client_.items(window_, "WM_STATE").empty(); }

    OverlayWindow hud_;
    Window window_ = None;
};

// Beside the window manager HALVENOR_TEST_WM names.
class HudPlacementUnderWindowManager : public HudPlacement {
protected:
    HudPlacementUnderWindowManager() {
        server_.startWindowManager();
        EXPECT_EQ(hud_.create("Halvenor"), "");
        window_ = xWindow(hud_);
        // As tall as the program makes it: window managers keep a window that fits the screen
        // on it, and the drag below is to stay on it.
        hud_.setHeight(400);
    }

    // Shows the HUD and returns once the window manager has it at `place` and has handled all
    // it was sent meanwhile, whatever it did to it on the way.
    bool showAt(const Point& place) {
        hud_.show();
        return pumpUntil(
                   hud_, [&] { return client_.viewable(window_) && managed(); }, 20s) &&
               pumpUntil(
                   hud_, [&] { return corner() == place; }, 10s) &&
               platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_);
    }

    void hide() {
        hud_.setVisible(false);
        ASSERT_TRUE(pumpUntil(
            hud_, [&] { return !client_.viewable(window_); }, 20s));
        ASSERT_TRUE(platform_test::pumpUntilTheWindowManagerCaughtUp(hud_, client_));
    }

    // Ten hides and shows, each ending where the HUD was.
    void hideAndShowTenTimes(const Point& place) {
        for (int round = 1; round <= 10; ++round) {
            hide();
            ASSERT_TRUE(showAt(place)) << "show " << round << " ended at " << corner().x << ","
                                       << corner().y << ", not " << place.x << "," << place.y;
            EXPECT_EQ(corner(), place) << "show " << round;
        }
    }
};

TEST_F(HudPlacementUnderWindowManager, ComesBackWhereItWasAfterHidesAndAfterADrag) {
    // A window already on the desktop (the call, say): a window manager that places new windows
    // where they overlap nothing would put the HUD beside it.
    const Window call = client_.createWindow(0, 0, 1400, 700);
    ASSERT_TRUE(pumpUntil(
        hud_, [&] { return client_.viewable(call); }, 20s));

    const OverlayWindow::Rect created = hud_.windowRect();
    const Point topCentre{created.left, created.top};
    ASSERT_EQ(topCentre, (Point{269, 0}));
    ASSERT_TRUE(showAt(topCentre)) << "first shown at " << corner().x << "," << corner().y;
    hideAndShowTenTimes(topCentre);

    // What the top bar's drag asks for: the drag's end is the HUD's place from now on.
    const Point dragged{400, 150};
    hud_.moveTo(dragged.x, dragged.y);
    ASSERT_TRUE(pumpUntil(
        hud_, [&] { return corner() == dragged; }, 20s));
    hideAndShowTenTimes(dragged);
}

// A window manager played by the test: it takes the shown HUD over where it likes, and carries
// out each move the HUD asks for as `move` says, telling the HUD where the window is.
class HudPlacementPlayedWindowManager : public HudPlacement {
protected:
    HudPlacementPlayedWindowManager() {
        EXPECT_EQ(hud_.create("Halvenor"), "");
        window_ = xWindow(hud_);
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

    // Shows the HUD (SDL waits for the map, so that is not redirected), takes it over at
    // `takenAt` and then carries out what the HUD asks for a while.
    void showAndServe(const Point& takenAt, const std::function<Point(Point)>& move) {
        asks.clear();
        hud_.show();
        ASSERT_TRUE(client_.viewable(window_));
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

    void hide() {
        hud_.setVisible(false);
        XDeleteProperty(wm(), window_, XInternAtom(wm(), "WM_STATE", False));
        XSync(wm(), False);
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

    // Where the window manager kept it is where it comes back, without a fight.
    hide();
    showAndServe(elsewhere, refuse);
    EXPECT_TRUE(asks.empty());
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

// A window manager played on a thread of the test's: it maps the windows it is asked to and takes
// them over (WM_STATE), and lets a window go `lateMs` after the window withdraws (as a window
// manager does that reads its events late). A map request for a window it still has, it drops,
// as icewm does.
class LateWindowManager {
public:
    LateWindowManager(const std::string& display, int lateMs)
        : thread_([this, display, lateMs](std::stop_token stop) { run(display, lateMs, stop); }) {
        while (!ready_.load())
            std::this_thread::yield();
    }

    std::atomic<int> mapsDropped{0};

private:
    void run(const std::string& displayName, int lateMs, std::stop_token stop) {
        Display* display = XOpenDisplay(displayName.c_str());
        const Window root = DefaultRootWindow(display);
        const Atom wmState = XInternAtom(display, "WM_STATE", False);
        XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(display, False);
        ready_.store(true);
        std::vector<Window> managed;
        std::vector<std::pair<Window, std::chrono::steady_clock::time_point>> lettingGo;
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(lettingGo, [&](const auto& going) {
                if (going.second > now)
                    return false;
                XDeleteProperty(display, going.first, wmState);
                std::erase(managed, going.first);
                return true;
            });
            XSync(display, False);
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MapRequest) {
                    const Window window = event.xmaprequest.window;
                    if (std::find(managed.begin(), managed.end(), window) != managed.end()) {
                        ++mapsDropped;
                        continue;
                    }
                    managed.push_back(window);
                    const long normal[] = {NormalState, 0};
                    XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(normal), 2);
                    XMapWindow(display, window);
                } else if (event.type == ConfigureRequest) {
                    const XConfigureRequestEvent& asked = event.xconfigurerequest;
                    XWindowChanges changes{asked.x, asked.y, asked.width, asked.height, 0, None, 0};
                    XConfigureWindow(display, asked.window,
                                     asked.value_mask & (CWX | CWY | CWWidth | CWHeight), &changes);
                } else if (event.type == UnmapNotify && event.xunmap.send_event) {
                    // A withdrawal (the client's own UnmapNotify to the root window).
                    lettingGo.emplace_back(event.xunmap.window,
                                           now + std::chrono::milliseconds(lateMs));
                }
            }
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        XCloseDisplay(display);
    }

    std::atomic<bool> ready_{false};
    std::jthread thread_;
};

class HudShownAgainAtOnce : public PrivateDisplayTest<> {
protected:
    HudShownAgainAtOnce() : windowManager_(server_.display(), 400) {
        EXPECT_EQ(hud_.create("Halvenor"), "");
        window_ = xWindow(hud_);
        hud_.show();
        EXPECT_TRUE(pumpUntil(hud_, [&] { return client_.viewable(window_); }));
    }

    LateWindowManager windowManager_;
    OverlayWindow hud_;
    Window window_ = None;
};

TEST_F(HudShownAgainAtOnce, TheShowWaitsForTheWindowManagerToLetTheWindowGoWithoutHoldingUpTheUi) {
    hud_.setVisible(false);
    const auto before = std::chrono::steady_clock::now();
    // A show that maps the window at once, which the window manager drops, waits for a map
    // that never comes: past 10 s the test maps the window itself, failing the show.
    EXPECT_TRUE(platform_test::showWithoutWaiting(hud_, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);
    EXPECT_TRUE(hud_.isVisible());
    EXPECT_TRUE(pumpUntil(hud_, [&] { return client_.viewable(window_); }));
    EXPECT_EQ(windowManager_.mapsDropped.load(), 0);

    // Hidden again while the show still waits: it never maps.
    hud_.setVisible(false);
    EXPECT_TRUE(platform_test::showWithoutWaiting(hud_, 10s));
    hud_.setVisible(false);
    EXPECT_FALSE(hud_.isVisible());
    EXPECT_TRUE(pumpUntil(hud_, [&] { return client_.items(window_, "WM_STATE").empty(); }));
    pumpUntil(
        hud_, [] { return false; }, 300ms);
    EXPECT_FALSE(client_.viewable(window_));
    // And the hotkey's next show does.
    hud_.show();
    EXPECT_TRUE(pumpUntil(hud_, [&] { return client_.viewable(window_); }));
}

}  // namespace
}  // namespace morvelin
