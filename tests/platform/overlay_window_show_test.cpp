// What each show of the HUD does. It maps the window anew and the window manager places it as
// it sees fit: the HUD must end where it was, and where it first goes, the top centre of the
// work area, however the window manager places new windows. And a show must never wait on the
// window manager, which may still be letting the window go from the hide before.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/overlay_window.h"
#include "tests/platform/hud_x_window.h"
#include "tests/platform/played_window_manager.h"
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
        client_.claimWindowManagerSelection();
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

// A window manager that frames each window one decoration lower than it was, as i3 does: unless
// the HUD asks for its place again, each show lands 18 pixels lower than the last.
class HudPlacementDrifting : public HudPlacement {
protected:
    HudPlacementDrifting() : windowManager_(server_.display(), {.decoration = 18}) {
        EXPECT_EQ(hud_.create("Halvenor"), "");
        window_ = xWindow(hud_);
        hud_.setHeight(400);
    }

    // Shown, taken over and at `place`, and still there a moment later.
    bool settlesAt(const Point& place) {
        return pumpUntil(
                   hud_,
                   [&] { return client_.viewable(window_) && managed() && corner() == place; }) &&
               !pumpUntil(
                   hud_, [&] { return corner() != place; }, 300ms);
    }

    void hideAndShowTenTimes(const Point& place) {
        for (int round = 1; round <= 10; ++round) {
            hud_.setVisible(false);
            ASSERT_TRUE(pumpUntil(hud_, [&] { return !client_.viewable(window_) && !managed(); }));
            hud_.show();
            ASSERT_TRUE(settlesAt(place)) << "show " << round << " ended at " << corner().x << ","
                                          << corner().y << ", not " << place.x << "," << place.y;
        }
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

// How long the X server kept a client of its own waiting at most, asked every 10 ms on a
// connection of a thread's: a window manager that grabs the server (fluxbox does, to take a
// window over or let it go) holds every client up for as long as it keeps the grab, while it
// works through its events late. That much of a wait is the server's, not the HUD's.
class ServerStallWatch {
public:
    explicit ServerStallWatch(const std::string& display)
        : thread_([this, display](std::stop_token stop) {
              Display* connection = XOpenDisplay(display.c_str());
              while (!stop.stop_requested()) {
                  const auto before = std::chrono::steady_clock::now();
                  XSync(connection, False);
                  const auto took = std::chrono::steady_clock::now() - before;
                  if (took > longest_.load())
                      longest_.store(took);
                  std::this_thread::sleep_for(10ms);
              }
              XCloseDisplay(connection);
          }) {}

    std::chrono::steady_clock::duration longest() const { return longest_.load(); }

private:
    std::atomic<std::chrono::steady_clock::duration> longest_{};
    std::jthread thread_;
};

// A show after a hide, beside a window manager that lets the hidden window go late and drops a
// map request for a window it still holds.
class HudShownAgainAtOnce : public PrivateDisplayTest<> {
protected:
    void start(platform_test::PlayedWindowManager::Options options) {
        windowManager_.emplace(server_.display(), options);
        ASSERT_EQ(hud_.create("Halvenor"), "");
        window_ = xWindow(hud_);
        hud_.show();
        ASSERT_TRUE(pumpUntil(hud_, [&] { return client_.viewable(window_) && managed(); }));
    }

    bool managed() { return !client_.items(window_, "WM_STATE").empty(); }

    // Pumps until the condition holds or the time is up; the longest single pump is kept.
    template <typename Predicate>
    bool pumpTimed(Predicate&& predicate, std::chrono::milliseconds timeout) {
        return halvenor::test::waitUntil(
            [&] {
                const auto before = std::chrono::steady_clock::now();
                hud_.pumpMessages();
                longestPump = std::max(longestPump, std::chrono::steady_clock::now() - before);
                return predicate();
            },
            timeout);
    }

    // A hide, and a show half a second later: the HUD counts as shown at once, and is mapped
    // once the window manager has let the hidden window go, `lateMs` after the hide.
    void hideAndShowAgain() {
        hud_.setVisible(false);
        pumpTimed([] { return false; }, 500ms);
        hud_.show();
        EXPECT_TRUE(hud_.isVisible());
        ASSERT_TRUE(pumpTimed([&] { return client_.viewable(window_) && managed(); }, 20s));
        EXPECT_EQ(windowManager_->letGo.load(), 1);
        expectNoPumpWaited();
        EXPECT_TRUE(hud_.isVisible());
    }

    // No pump may wait on the window manager: one second at most, beyond what the X server
    // itself kept everyone waiting.
    void expectNoPumpWaited() {
        EXPECT_LT(longestPump, 1s + stalls_.longest())
            << "a pump waited on the window manager (the server kept clients waiting "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stalls_.longest()).count()
            << " ms at most)";
    }

    std::optional<platform_test::PlayedWindowManager> windowManager_;
    OverlayWindow hud_;
    Window window_ = None;
    std::chrono::steady_clock::duration longestPump{};
    ServerStallWatch stalls_{server_.display()};
};

TEST_F(HudShownAgainAtOnce, TheShowWaitsWithoutBlockingForAWindowManagerThatLetsGoLate) {
    start({.lateMs = 5000});
    hideAndShowAgain();
    EXPECT_EQ(windowManager_->mapsDropped.load(), 0) << "mapped while the window manager held it";

    // Hidden again while the show still waits: it never maps.
    hud_.setVisible(false);
    pumpTimed([] { return false; }, 200ms);
    hud_.show();
    pumpTimed([] { return false; }, 200ms);
    hud_.setVisible(false);
    EXPECT_FALSE(hud_.isVisible());
    ASSERT_TRUE(pumpTimed([&] { return windowManager_->letGo.load() == 2; }, 20s));
    pumpTimed([] { return false; }, 300ms);
    EXPECT_FALSE(client_.viewable(window_));
    // And the next show does.
    hud_.show();
    EXPECT_TRUE(pumpTimed([&] { return client_.viewable(window_); }, 5s));
    expectNoPumpWaited();
}

// One that does not announce itself (no WM_S0 owner): nothing says it still holds the window,
// so the show maps it at once, the window manager drops that, and the show asks again once it has
// let the window go.
TEST_F(HudShownAgainAtOnce, AMapRequestDroppedIsSentAgainOnceTheWindowManagerLetsGo) {
    start({.lateMs = 5000, .ownsSelection = false});
    hideAndShowAgain();
    EXPECT_GE(windowManager_->mapsDropped.load(), 1);
}

// Under the window manager HALVENOR_TEST_WM names, slowed down once the HUD is up to handle
// each event 700 ms late, as on a desktop under heavy load: the hotkey hides the HUD and shows it
// again half a second later, long before the window manager has let the hidden window go.
class HudUnderSlowWindowManager : public HudShownAgainAtOnce {};

TEST_F(HudUnderSlowWindowManager, AHideAndAShowHalfASecondApartBringItBackAndTheNextHotkeyHides) {
    server_.startWindowManager();
    ASSERT_EQ(hud_.create("Halvenor"), "");
    window_ = xWindow(hud_);
    ASSERT_TRUE(
        hud_.registerVisibilityHotkey(OverlayWindow::ModControl | OverlayWindow::ModAlt, 'H'));
    ASSERT_TRUE(platform_test::showUnderTheWindowManager(hud_, client_));
    server_.windowManager().setDelay(700);

    xdotool({"key", "ctrl+alt+h"});
    ASSERT_TRUE(pumpTimed([&] { return !hud_.isVisible(); }, 5s));
    const auto hidden = std::chrono::steady_clock::now();
    pumpTimed([] { return false; }, 500ms);
    xdotool({"key", "ctrl+alt+h"});
    ASSERT_TRUE(pumpTimed([&] { return hud_.isVisible(); }, 5s));
    std::optional<std::chrono::steady_clock::duration> releasedAfter;
    const bool back = pumpTimed(
        [&] {
            if (!releasedAfter && !managed())
                releasedAfter = std::chrono::steady_clock::now() - hidden;
            return client_.viewable(window_) && managed();
        },
        60s);
    if (releasedAfter) {
        RecordProperty(
            "released_after_ms",
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*releasedAfter).count()));
    }
    EXPECT_TRUE(back) << "the HUD did not come back";
    expectNoPumpWaited();

    xdotool({"key", "ctrl+alt+h"});
    EXPECT_TRUE(pumpTimed([&] { return !hud_.isVisible() && !client_.viewable(window_); }, 5s));
    expectNoPumpWaited();
    server_.windowManager().setDelay(0);
}

}  // namespace
}  // namespace morvelin
