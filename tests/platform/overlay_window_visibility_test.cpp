// Showing, hiding and minimising the HUD: a window manager taking it over while it is shown is no
// minimise, a minimise hides it and keeps its place, and a show after a hide comes back at once,
// never waiting on a window manager that lets the hidden window go late. Without a window
// manager, nothing places the window and the HUD does not watch for it.

#include "platform/overlay_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "tests/platform/hud_x_window.h"
#include "tests/platform/played_window_manager.h"
#include "tests/support/text.h"
#include "tests/support/window_fixture.h"
#include "tests/support/window_manager.h"

namespace morvelin {
namespace {

using halvenor::test::PrivateDisplayTest;
using namespace std::chrono_literals;
using platform_test::hasWmState;
using platform_test::OverlayWindowTest;
using platform_test::OverlayWindowUnderWindowManager;
using platform_test::pumpFor;
using platform_test::pumpUntil;
using platform_test::xWindow;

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

    // Minimised: the window manager says IconicState, then unmaps it (the frame with it). The HUD
    // hides itself and leaves the window with the window manager: withdrawn (a synthetic unmap
    // to the root window), it would be taken anew, as minimised where the window manager keeps
    // that state. The hotkey asks for it back: a map request, which reaches the window manager.
    XSelectInput(wm, client_.root(), SubstructureNotifyMask);
    XSelectInput(wm, frame, SubstructureRedirectMask);
    client_.markManaged(window, IconicState);
    XUnmapWindow(wm, frame);
    XUnmapWindow(wm, window);
    XSync(wm, False);
    EXPECT_TRUE(pumpUntil(hud, [&] { return !hud.isVisible(); }));
    xdotool({"key", "ctrl+alt+h"});
    bool withdrawn = false, askedBack = false;
    EXPECT_TRUE(pumpUntil(hud, [&] {
        XSync(wm, False);
        while (XPending(wm)) {
            XEvent event;
            XNextEvent(wm, &event);
            withdrawn |= event.type == UnmapNotify && event.xunmap.send_event &&
                         event.xunmap.window == window;
            askedBack |= event.type == MapRequest && event.xmaprequest.window == window;
        }
        return askedBack;
    })) << "the show did not ask for the minimised window back";
    EXPECT_FALSE(withdrawn) << "the hide withdrew the minimised window";
    // Given back, as a window manager does.
    client_.markManaged(window);
    XMapWindow(wm, window);
    XMapWindow(wm, frame);
    XSync(wm, False);
    EXPECT_TRUE(pumpUntil(hud, [&] { return hud.isVisible() && client_.viewable(window); }));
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
    // Moved where the HUD did not ask to be, as an Alt+drag does: a minimise keeps that place,
    // as a hide does.
    const auto shown = client_.outerCorner(window);
    xdotool({"windowmove", std::to_string(window), "500", "300"});
    ASSERT_TRUE(platform_test::pumpUntilTheWindowManagerCaughtUp(hud, client_));
    const auto moved = client_.outerCorner(window);
    if (moved == shown)
        GTEST_SKIP() << "the window manager left the HUD where it was on a move request";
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

// Without a window manager nobody places the window: the HUD does not watch for it, and moves
// of its window (a hundred, as another program may make, each reported to the HUD) cost no
// requests of its own, only the two SDL makes of each report.
TEST_F(OverlayWindowTest, WithoutAWindowManagerMovesOfTheHudCostNoRequestsOfItsOwn) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    const Window window = xWindow(hud);
    int reports = 0;
    hud.setMessageHook([&](const SDL_Event& event) {
        if (event.type == SDL_SYSWMEVENT) {
            const XEvent& x = event.syswm.msg->msg.x11.event;
            reports += x.type == ConfigureNotify && x.xconfigure.window == window;
        }
        return false;
    });
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    pumpFor(hud, 200ms);
    reports = 0;
    Display* display = platform_test::xDisplay(hud);
    const unsigned long before = NextRequest(display);
    for (int i = 1; i <= 100; ++i)
        XMoveWindow(client_.display(), window, 100 + i, 50);
    XSync(client_.display(), False);
    ASSERT_TRUE(pumpUntil(hud, [&] { return reports == 100; }));
    EXPECT_LE(NextRequest(display) - before, 250u);
}

// RandR's reports of a change of the monitors count as one, though they name the root window:
// a monitor in the middle of three turned off leaves the screen's size as it was, and only they
// tell. Here the one monitor is turned off, and the report Xvfb adds on the root window (a
// ConfigureNotify, as for a new size) is held back from the HUD: a HUD another program has put
// off the screen comes back on it all the same.
TEST_F(OverlayWindowTest, AMonitorTurnedOffWithTheScreenKeepingItsSizeIsSeen) {
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    const Window window = xWindow(hud);
    hud.setMessageHook([&](const SDL_Event& event) {
        return event.type == SDL_SYSWMEVENT &&
               event.syswm.msg->msg.x11.event.type == ConfigureNotify &&
               event.syswm.msg->msg.x11.event.xconfigure.window == client_.root();
    });
    hud.show();
    ASSERT_TRUE(pumpUntil(hud, [&] { return client_.viewable(window); }));
    Display* display = client_.display();
    XMoveWindow(display, window, 2500, 300);
    XSync(display, False);
    ASSERT_TRUE(pumpUntil(hud, [&] { return hud.position().x == 2500; }));

    // Its CRTC turned off, as a display settings tool does, and the screen's size left alone.
    XRRScreenResources* resources = XRRGetScreenResources(display, client_.root());
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->ncrtc, 1);
    const Status off = XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0,
                                        None, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(resources);
    ASSERT_EQ(off, RRSetConfigSuccess);
    EXPECT_TRUE(pumpUntil(hud, [&] { return client_.geometry(window).x + 200 <= 1920; }))
        << "left at " << client_.geometry(window).x << "," << client_.geometry(window).y;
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
        ASSERT_TRUE(pumpUntil(
            hud_, [&] { return client_.viewable(window_) && hasWmState(client_, window_); }));
    }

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
        ASSERT_TRUE(pumpTimed(
            [&] { return client_.viewable(window_) && hasWmState(client_, window_); }, 20s));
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
    start({.lateMs = 4000});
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
// One that holds the hidden window longer than a show waits for it (8 s after the hide): past
// 5 s the show says so and maps the window all the same; the window manager drops that map, and
// gets it again once it lets the window go.
TEST_F(HudShownAgainAtOnce, AShowStillWaitingAfterFiveSecondsSaysSoAndMapsTheWindowAnyway) {
    start({.lateMs = 8000});
    hud_.setVisible(false);
    pumpTimed([] { return false; }, 500ms);
    const auto shown = std::chrono::steady_clock::now();
    hud_.show();
    ASSERT_TRUE(pumpTimed([&] { return windowManager_->mapsDropped.load() >= 1; }, 7s))
        << "no map while the window manager held the window";
    EXPECT_GE(std::chrono::steady_clock::now() - shown, 4900ms) << "mapped before 5 s were up";
    const char* said = "the window manager still holds the hidden HUD after 5 s; mapping it anyway";
    EXPECT_EQ(halvenor::test::countOf(log(), said), 1u) << log();
    ASSERT_TRUE(
        pumpTimed([&] { return client_.viewable(window_) && hasWmState(client_, window_); }, 20s));
    EXPECT_EQ(windowManager_->letGo.load(), 1);
    EXPECT_EQ(halvenor::test::countOf(log(), said), 1u);
    expectNoPumpWaited();
}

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
            if (!releasedAfter && !hasWmState(client_, window_))
                releasedAfter = std::chrono::steady_clock::now() - hidden;
            return client_.viewable(window_) && hasWmState(client_, window_);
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
