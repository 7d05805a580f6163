// Showing and hiding the HUD on X11, and keeping it where a hand can reach it. SDL's show waits
// for the window's MapNotify with no time limit, and a window manager may never send one: one
// that is slow may still hold the window from the hide before and drop a map request for it
// (icewm does). So the HUD maps and withdraws its window itself and learns from the window's
// own MapNotify, in the pump, that it is on screen. A show after a hide waits, without holding
// up the UI thread, for as long as a window manager runs (it owns WM_S<screen>, or announces
// itself) and still holds the hidden window in a frame of its own; a map request sent while the
// window manager still said it had the window is sent again once it lets it go.
//
// Each show, and each change of the screen, its monitors or the work area while the HUD is
// shown, checks the HUD against the monitors there are now: one that was on a monitor since
// unplugged, or on a screen since made smaller, is brought back onto one.

#include <algorithm>
#include <chrono>

#include <SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "base/session_log.h"
#include "platform/error_trap_x11.h"
#include "platform/overlay_window.h"
#include "platform/overlay_window_x11_state.h"
#include "platform/x11_handles.h"
#include "platform/x11_properties.h"

namespace morvelin {
namespace {

// How often a show waiting for the window manager to let the hidden window go looks again
// whether one still runs and holds it: a window manager that ends says nothing.
constexpr auto kReleaseCheck = std::chrono::milliseconds(250);
// How long a show waits for that at most.
constexpr auto kReleaseWaitLongest = std::chrono::seconds(5);
// The HUD is grabbed by its top bar: that band, all of its height and this much of its width,
// must lie on a monitor's work area for a hand to reach it (before the DPI scale).
constexpr int kGripBand = 40;
constexpr int kGripWidth = 200;

}  // namespace

void OverlayWindow::setVisible(bool visible) {
    if (!onOwnerThread()) {
        messages_.post(Message::SetVisible, visible);
        return;
    }
    if (!exists())
        return;
    if (visible) {
        showWithoutActivation();
        return;
    }
    if (!visible_.exchange(false))
        return;
    if (interactive_)
        setInteractive(false);
    X11State& x11 = *x11_;
    x11.minimiseReported = false;
    x11.awaitingRelease = false;
    const long state = x11.windowManagerState();
    const bool mapped = isMappedOnServer();
    // Minimised, the window keeps its place in the window manager's frame, as a shown one does,
    // and stays the window manager's: the next show asks for it back. Withdrawn, it would be
    // taken anew as minimised by a window manager that keeps that state (awesome does).
    if (mapped || state == IconicState)
        notePlaceWhenHiding();
    if (mapped || x11.mapRequested || state == NormalState)
        withdraw();
}

void OverlayWindow::showWithoutActivation() {
    if (visible_.exchange(true))
        return;
    x11_->minimiseReported = false;
    x11_->releaseAwaitedSince.reset();
    // The monitors as they are now: a change while the HUD was hidden may have gone unreported.
    x11_->screenChanged = true;
    keepWithinReach();
    mapWhenReleased();
}

void OverlayWindow::mapWhenReleased() {
    X11State& x11 = *x11_;
    x11.awaitingRelease = false;
    if (!visible_.load() || x11.mapRequested)
        return;
    if (isMappedOnServer()) {
        // Mapped by a window manager late with an earlier request: its MapNotify is on its way.
        x11.mapRequested = true;
        x11.mapMayBeDropped = false;
        return;
    }
    const long state = x11.windowManagerState();
    const auto now = std::chrono::steady_clock::now();
    if (heldByWindowManager(state)) {
        if (!x11.releaseAwaitedSince)
            x11.releaseAwaitedSince = now;
        if (now - *x11.releaseAwaitedSince < kReleaseWaitLongest) {
            x11.awaitingRelease = true;
            x11.nextReleaseCheck = now + kReleaseCheck;
            return;
        }
        // Held on to for too long: mapped all the same. A window manager that drops the request
        // gets it again once it lets the window go.
        log("the window manager still holds the hidden HUD after {} s; mapping it anyway",
            std::chrono::duration_cast<std::chrono::seconds>(kReleaseWaitLongest).count());
    }
    x11.releaseAwaitedSince.reset();
    x11.mapMayBeDropped = state != WithdrawnState;
    x11.mapRequested = true;
    XMapRaised(x11.display, x11.window);
    XFlush(x11.display);
}

void OverlayWindow::withdraw() {
    X11State& x11 = *x11_;
    // Unmapped, and the window manager told (a synthetic UnmapNotify) to let the window go.
    XWithdrawWindow(x11.display, x11.window, DefaultScreen(x11.display));
    XFlush(x11.display);
    x11.mapRequested = false;
    x11.frameSync->noteUnmapped();
}

void OverlayWindow::noteMapped() {
    X11State& x11 = *x11_;
    const bool asked = x11.mapRequested;
    x11.mapRequested = false;
    x11.awaitingRelease = false;
    if (!visible_.load()) {
        withdraw();  // hidden while the map was on its way
        return;
    }
    x11.frameSync->noteMapped();
    noteShown();
    // A window manager that takes the shown window over (one started or restarted) maps it
    // again where it has it: only the HUD's own show is placed.
    if (asked)
        startPlacing();
}

void OverlayWindow::notePossibleRelease() {
    X11State& x11 = *x11_;
    if (!visible_.load())
        return;
    if (x11.awaitingRelease) {
        mapWhenReleased();
        return;
    }
    // A map request the window manager may have dropped, made while it still said it had the
    // window: once it has let the window go and the window is still not mapped, it was dropped.
    if (x11.mapRequested && x11.mapMayBeDropped && x11.windowManagerState() == WithdrawnState &&
        !isMappedOnServer()) {
        log("the window manager dropped the HUD's map request; asking again");
        x11.mapRequested = false;
        mapWhenReleased();
    }
}

bool OverlayWindow::heldByWindowManager(long state) const {
    const X11State& x11 = *x11_;
    // A minimised window is the window manager's to give back: a map request for it is how one
    // asks (awesome keeps one hidden minimised, whatever the client says).
    if (state != NormalState)
        return false;
    if (!x11.windowManagerRuns())
        return false;  // WM_STATE is left over from one that ended
    // A window manager keeps the windows it holds in frames of its own; one back on the root
    // window was let go, or left there by a window manager that ended.
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x11.display, x11.window, &root, &parent, &children, &count))
        return false;
    const XMemoryPtr<Window> owned(children);
    return parent != root;
}

void OverlayWindow::toggleVisibility() {
    setVisible(!isVisible());
}

bool OverlayWindow::isVisible() const {
    return exists() && visible_.load();
}

bool OverlayWindow::isMappedOnServer() const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x11_->display, x11_->window, &attributes) != 0 &&
           attributes.map_state != IsUnmapped;
}

bool OverlayWindow::isMinimized() const {
    return exists() && (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) != 0;
}

long OverlayWindow::X11State::windowManagerState() const {
    const std::vector<unsigned long> state = longProperty(display, window, wmState, wmState);
    return state.empty() ? WithdrawnState : static_cast<long>(state.front());
}

bool OverlayWindow::X11State::windowManagerRuns() const {
    if (XGetSelectionOwner(display, windowManagerSelection) != None)
        return true;
    // Not every window manager takes the selection (fluxbox and awesome do not); one that
    // follows the desktop conventions names a window of its own on the root window, which names
    // itself. Gone with the window manager, it names nothing.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const std::vector<unsigned long> named =
        longProperty(display, DefaultRootWindow(display), check, XA_WINDOW);
    if (named.size() != 1)
        return false;
    ErrorTrapX11 trap(display);  // the window named may be gone
    const std::vector<unsigned long> itself = longProperty(display, named[0], check, XA_WINDOW);
    return trap.finish() == 0 && itself.size() == 1 && itself[0] == named[0];
}

void OverlayWindow::followMinimise() {
    if (!exists() || !x11_->minimiseReported || x11_->windowManagerState() != IconicState)
        return;
    x11_->minimiseReported = false;
    // Minimising is hiding; without the show hotkey there would be no way back, so the window
    // manager is asked to give the window back at once (a map request for a minimised window),
    // without activating it.
    if (visibilityHotkeyRegistered()) {
        setVisible(false);
        return;
    }
    X11State& x11 = *x11_;
    x11.mapRequested = true;
    x11.mapMayBeDropped = false;
    XMapRaised(x11.display, x11.window);
    XFlush(x11.display);
}

const std::vector<MonitorArea>& OverlayWindow::X11State::monitorsNow() {
    if (screenChanged) {
        screenChanged = false;
        monitors = monitorAreas(display);
    }
    return monitors;
}

void OverlayWindow::keepWithinReach() {
    X11State& x11 = *x11_;
    const std::vector<MonitorArea>& monitors = x11.monitorsNow();
    int width = 0, height = 0;
    SDL_GetWindowSize(window_, &width, &height);
    // Shown, it is where the window is; hidden, where its next show puts it.
    const bool shown = (SDL_GetWindowFlags(window_) & SDL_WINDOW_SHOWN) != 0;
    const Point at = shown ? position() : x11.place;
    const int band = static_cast<int>(static_cast<float>(kGripBand) * x11.dpiScale);
    const int grip = static_cast<int>(static_cast<float>(kGripWidth) * x11.dpiScale);
    const std::optional<MonitorBounds> reachable =
        withinReach({at.x, at.y, width, height}, std::min(band, height), grip, monitors);
    if (!reachable)
        return;
    log("HUD at {},{} is out of reach of the monitors; moved to {},{}", at.x, at.y, reachable->x,
        reachable->y);
    moveTo(reachable->x, reachable->y);
}

bool OverlayWindow::X11State::isScreenChange(const XEvent& event) const {
    // RandR's reports name the root window too: a monitor turned off or on may leave the
    // screen's size as it was, and only they tell.
    if (randrEventBase >= 0 && event.type >= randrEventBase &&
        event.type < randrEventBase + RRNumberEvents)
        return true;
    return event.xany.window == DefaultRootWindow(display) &&
           (event.type == ConfigureNotify ||
            (event.type == PropertyNotify && event.xproperty.atom == workAreaAtom));
}

void OverlayWindow::noteScreenChanged() {
    if (visible_.load())
        keepWithinReach();
    else
        x11_->monitorsNow();
}

}  // namespace morvelin
