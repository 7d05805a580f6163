#pragma once
// What the HUD window keeps of its X11 side, shared by the files that make up OverlayWindow
// on X11 (overlay_window_*_x11.cpp). Not for other callers.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <X11/Xlib.h>

#include "platform/click_through_x11.h"
#include "platform/frame_sync_x11.h"
#include "platform/overlay_window.h"
#include "platform/primary_monitor_x11.h"

namespace morvelin {

// A move or a resize of the HUD, or both: what is asked of each, if anything.
struct GeometryWishX11 {
    std::optional<OverlayWindow::Point> position;  // root coordinates
    std::optional<int> height;
    bool empty() const { return !position && !height; }
};

struct OverlayWindow::X11State {
    Display* display = nullptr;  // SDL's connection: grabbed keys arrive as its events
    Window window = None;
    float dpiScale = 1.0f;
    // The monitors and their work areas, read anew whenever the screen, its monitors or the work
    // area change (noteScreenChanged).
    std::vector<MonitorArea> monitors;
    // Such a change was reported and is yet to be looked at (once, after a round of events).
    bool screenChanged = false;
    int randrEventBase = -1;
    Atom workAreaAtom = None;
    Window previousFocus = None;
    bool hasPreviousFocus = false;
    Atom netWmState = None;  // the window manager's report of the window's states
    Atom wmState = None;     // there while the window manager manages the window
    // Owned by the window manager that runs on the screen (WM_S<screen>).
    Atom windowManagerSelection = None;
    Atom stateAbove = None;  // the states the HUD keeps, as _NET_WM_STATE names them
    Atom stateSkipTaskbar = None;
    Atom stateSkipPager = None;
    // The layer the HUD wants, whatever the window manager reports now.
    bool aboveWanted = true;
    // Requests for the wanted states left before the window manager next agrees.
    int stateRequestsLeft = 0;
    // The input shapes of the window and its frames (click_through_x11.cpp).
    std::unique_ptr<ClickThroughX11> clickThrough;
    // Its frames, told to a compositing window manager (frame_sync_x11.cpp).
    std::unique_ptr<FrameSyncX11> frameSync;

    // The HUD's moves and resizes (overlay_window_geometry_x11.cpp): the newest wish until
    // the window has it; what was last asked of the window manager, kept while it may still
    // carry it out (and after it refused it: not asked again); whether it has yet to answer.
    GeometryWishX11 geometryWanted;
    GeometryWishX11 geometrySent;
    bool geometryAwaited = false;
    std::chrono::steady_clock::time_point geometrySentAt;
    // The request's number: a report of the window the X server made before it had the request
    // (the window manager's own move, still queued) is not the answer.
    unsigned long geometrySentSerial = 0;

    // Where the HUD goes each time it is shown, as a window manager takes a position it is asked
    // for: the top-left corner of the outermost frame it puts the window in. The top centre of
    // the work area until the HUD is first hidden; then where it was last shown, placed or
    // dragged. While a show is placed (placing()), the window is asked for that place again
    // where the window manager puts it elsewhere, at most placeAsksLeft more times, until
    // placeWatchEnds (set once the window manager has the window); placeAsked and
    // placeAskedFrom are the last ask and the frame's corner when it was sent.
    OverlayWindow::Point place;
    int placeAsksLeft = 0;
    std::optional<std::chrono::steady_clock::time_point> placeWatchEnds;
    // However long the window manager takes to take the window, placing ends by then.
    std::chrono::steady_clock::time_point placeGivenUpAt;
    std::optional<OverlayWindow::Point> placeAsked;
    OverlayWindow::Point placeAskedFrom;
    bool placing() const;

    // The window's way onto the screen. A map request is out until the window's MapNotify; one
    // sent while the window manager still said it had the window (WM_STATE) may have been
    // dropped, and is sent again once it lets the window go. A show that waits for that is
    // looked at again now and then: a window manager that ends never says it let go.
    bool mapRequested = false;
    bool mapMayBeDropped = false;
    bool awaitingRelease = false;
    std::chrono::steady_clock::time_point nextReleaseCheck;
    // Since when the show has waited; past a limit it maps the window all the same.
    std::optional<std::chrono::steady_clock::time_point> releaseAwaitedSince;

    // SDL reported the window minimised and it has not been shown since. SDL takes every unmap
    // it sees no reparent queued behind for a minimise, and a window manager that takes over a
    // window already mapped (one started or restarted while the HUD is up) unmaps it before it
    // reparents it: only the window manager's IconicState says the window was minimised.
    bool minimiseReported = false;

    // The window manager's WM_STATE of the window (NormalState, IconicState), WithdrawnState
    // where it has none: a window manager lets a window go by deleting it or, as i3 does, by
    // saying WithdrawnState.
    long windowManagerState() const;
    // A window manager runs on the screen: WM_S<screen> has an owner, or one announces itself
    // the desktop conventions' way (_NET_SUPPORTING_WM_CHECK).
    bool windowManagerRuns() const;
    // The monitors, read anew first where a change was reported since they were last read.
    const std::vector<MonitorArea>& monitorsNow();

    // Asks the window manager for the changes; its answer is awaited from now.
    void sendGeometry(XWindowChanges& changes, unsigned mask);

    // A change of the screen's size, of its monitors (RandR) or of the work area.
    bool isScreenChange(const XEvent& event) const;

    // A change of what the window manager reports about the window.
    bool isStateReport(const XEvent& event) const {
        return event.type == PropertyNotify && event.xproperty.window == window &&
               (event.xproperty.atom == netWmState || event.xproperty.atom == wmState);
    }
};

}  // namespace morvelin
