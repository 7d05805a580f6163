#pragma once
// Frame synchronisation with a compositing window manager, the desktop conventions' way
// (_NET_WM_SYNC_REQUEST_COUNTER with two counters, _NET_WM_FRAME_DRAWN). Part of the HUD window;
// UI thread only.
//
// A compositor takes a window's new contents when the X server reports them damaged, and
// forgets the report once it has read them. One that reads the contents before it forgets the
// report (mutter does: the two go out on different connections) misses a frame drawn in
// between, and the screen keeps the frame before until the window draws again; an idle HUD
// never does. So each frame is told: the counter turns odd as the frame starts and even once it
// is on its way, and where the window manager says it draws frames it is told of, the next
// frame waits until it has (_NET_WM_FRAME_DRAWN), by which time it has read the last one and
// forgotten its report. A window manager that asks for a frame in step with its resize
// (_NET_WM_SYNC_REQUEST) gets its number at the end of the next one.

#include <chrono>
#include <cstdint>
#include <optional>

#include <X11/Xlib.h>
#include <X11/extensions/sync.h>

namespace morvelin {

class FrameSyncX11 {
public:
    // Creates the counters and names them on the window (which must not be mapped yet). Without
    // the X server's SYNC extension it does nothing, and frames never wait.
    FrameSyncX11(Display* display, Window window);
    ~FrameSyncX11();
    FrameSyncX11(const FrameSyncX11&) = delete;
    FrameSyncX11& operator=(const FrameSyncX11&) = delete;

    // The window is on screen now: whether the window manager draws the frames it is told of
    // (it lists _NET_WM_FRAME_DRAWN in _NET_SUPPORTED and a compositing manager runs) is read
    // again, as each show may find another one.
    void noteMapped();
    // Off screen, nobody owes the window an answer for its frames.
    void noteUnmapped();
    // A sync request or a frame's answer; true when the event was one.
    bool handle(const XEvent& event);
    // The protocol the window lists in WM_PROTOCOLS for the window manager's sync requests;
    // None without the counters (no SYNC extension).
    Atom protocol() const { return syncRequest_; }

    // A window manager waits for a frame (its sync request): the next one is drawn even if it
    // looks the same as the last.
    bool frameRequested() const { return requested_.has_value(); }
    // The last frame is still to be drawn by the compositor; the next one waits (kAnswerWait at
    // most: a compositor that says nothing is not waited on for longer, nor again until it
    // answers).
    bool awaitingCompositor();

    void beginFrame();
    void endFrame();

    // How long a frame waits for the compositor's answer to the one before.
    static constexpr std::chrono::milliseconds kAnswerWait{200};

private:
    void set(XSyncCounter counter, std::int64_t value);

    Display* display_;
    Window window_;
    Atom frameDrawn_ = None;
    Atom protocols_ = None;
    Atom syncRequest_ = None;
    // The first counter is the older form's, which a window manager sets requests on; the second
    // tells frames (odd while one is drawn).
    XSyncCounter requestCounter_ = None;
    XSyncCounter frameCounter_ = None;
    std::int64_t frameValue_ = 0;
    // What the last sync request asked for, and of which counter; set at the end of a frame.
    std::optional<std::int64_t> requested_;
    bool requestedOfFrameCounter_ = false;
    bool compositorAnswers_ = false;
    // A frame went unanswered: frames stop waiting until an answer comes.
    bool silent_ = false;
    bool mapped_ = false;
    std::optional<std::chrono::steady_clock::time_point> awaitedSince_;
    std::int64_t awaitedValue_ = 0;
};

}  // namespace morvelin
