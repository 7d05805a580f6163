#pragma once
// The X window behind an OverlayWindow, for the window tests that read its state back through
// a second X client, the pumping of its events while they wait for that state, and the fixtures
// the OverlayWindow tests share.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <SDL.h>
#include <SDL_syswm.h>

#include "platform/overlay_window.h"
#include "tests/support/process.h"
#include "tests/support/window_fixture.h"
#include "tests/support/window_manager.h"
#include "tests/support/x11_test_client.h"

namespace morvelin::platform_test {

inline SDL_SysWMinfo wmInfo(const OverlayWindow& hud) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    SDL_GetWindowWMInfo(hud.sdlWindow(), &info);
    return info;
}

inline Window xWindow(const OverlayWindow& hud) {
    return wmInfo(hud).info.x11.window;
}

// The HUD's own connection to the X server.
inline Display* xDisplay(const OverlayWindow& hud) {
    return wmInfo(hud).info.x11.display;
}

// The window manager has taken the window over: it has put WM_STATE on it.
inline bool hasWmState(halvenor::test::X11TestClient& client, Window window) {
    return !client.items(window, "WM_STATE").empty();
}

// The window manager counts the window among its clients (_NET_CLIENT_LIST or
// _NET_CLIENT_LIST_STACKING): once it has let a hidden window go, it no longer does.
inline bool inClientList(halvenor::test::X11TestClient& client, Window window) {
    const auto clients = client.stacking();
    return std::find(clients.begin(), clients.end(), window) != clients.end();
}

// Pumps the HUD's events until the condition holds or the time is up.
template <typename Predicate>
bool pumpUntil(OverlayWindow& hud, Predicate&& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return halvenor::test::waitUntil(
        [&] {
            hud.pumpMessages();
            return predicate();
        },
        timeout);
}

// Pumps the HUD's events for the whole time, running `between` (a played window manager
// answering) after each pump.
inline void pumpFor(OverlayWindow& hud, std::chrono::milliseconds time,
                    const std::function<void()>& between = {}) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
        hud.pumpMessages();
        if (between)
            between();
    }
}

// Shows the HUD, and returns whether that came back within the limit. Past it, the window is
// mapped from a connection of this thread's own, so that a show that waits for the window
// manager to map the window (which one that drops the map request never does) comes back.
inline bool showWithoutWaiting(OverlayWindow& hud, std::chrono::milliseconds limit) {
    const std::string display = DisplayString(xDisplay(hud));
    const Window window = xWindow(hud);
    std::atomic<bool> mappedForIt{false};
    {
        std::jthread rescue([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested())
                return;
            if (Display* other = XOpenDisplay(display.c_str())) {
                XMapWindow(other, window);
                XCloseDisplay(other);
                mappedForIt = true;
            }
        });
        hud.show();
    }
    return !mappedForIt;
}

// Pumps the HUD's events until the window manager has handled everything sent to it before,
// and then once more for what the HUD asked of it meanwhile. False when it did not answer.
inline bool pumpUntilTheWindowManagerCaughtUp(OverlayWindow& hud,
                                              halvenor::test::X11TestClient& client) {
    for (int round = 0; round < 2; ++round) {
        hud.pumpMessages();
        if (!client.syncWithWindowManager(std::chrono::seconds(20), [&] { hud.pumpMessages(); }))
            return false;
    }
    return true;
}

// Shows the HUD and pumps its events until the window manager has mapped it, taken it over
// (WM_STATE) and stacked it on top in the above layer, and then handled all it was sent. A
// window manager without an above layer is not waited on for the top: it stacks a window that
// has the focus over the HUD (halvenor::test::coveredWithoutAboveLayer says whether it did).
// False when that did not happen within 20 s.
inline bool showUnderTheWindowManager(OverlayWindow& hud, halvenor::test::X11TestClient& client) {
    hud.show();
    const Window window = xWindow(hud);
    const bool aboveLayer = halvenor::test::withoutAboveLayer(client).empty();
    return pumpUntil(
               hud,
               [&] {
                   return client.viewable(window) && hasWmState(client, window) &&
                          (!aboveLayer || client.onTopAndAbove(window));
               },
               std::chrono::seconds(20)) &&
           pumpUntilTheWindowManagerCaughtUp(hud, client);
}

// Each test runs in its own process with its own X server and log folder.
class OverlayWindowTest : public halvenor::test::PrivateDisplayTest<> {
protected:
    explicit OverlayWindowTest(int width = 1920, int height = 1080)
        : PrivateDisplayTest(width, height) {}

    // Creates the HUD and shows it: its window once the X server has it on screen, None when
    // the HUD could not be created (the reason reported) or did not get there.
    Window createAndShow(OverlayWindow& hud) {
        const std::string error = hud.create("Halvenor");
        EXPECT_EQ(error, "");
        if (!error.empty())
            return None;
        hud.show();
        const Window window = xWindow(hud);
        return pumpUntil(hud, [&] { return client_.viewable(window); }) ? window : None;
    }
};

// Under a reparenting window manager (openbox), where the HUD sits inside a frame window.
class OverlayWindowUnderWindowManager : public OverlayWindowTest {
protected:
    OverlayWindowUnderWindowManager() { server_.startWindowManager(); }
};

}  // namespace morvelin::platform_test
