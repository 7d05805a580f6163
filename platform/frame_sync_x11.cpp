/*
 * Keeps two SYNC counters named on the HUD window: one the window manager's older sync request
 * writes to, and a frame counter that beginFrame makes odd and endFrame makes even again. handle()
 * stores a sync request until the next endFrame pays it, and ends the wait once a
 * _NET_WM_FRAME_DRAWN reports the awaited value or a later one. awaitingCompositor() lets that
 * wait run out after kAnswerWait. noteMapped() decides whether endFrame starts a wait at all.
 */
#include "platform/frame_sync_x11.h"

#include <algorithm>
#include <string>
#include <vector>

#include <X11/Xatom.h>

#include "platform/x11_properties.h"

namespace morvelin {
namespace {

// Joins two 32-bit halves into one value. The low half is read as unsigned so a sign-extended long
// cannot spill into the high bits: low -1 and high 1 give 0x1FFFFFFFF.
std::int64_t valueOf(long low, long high) {
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(low)) |
           (static_cast<std::int64_t>(static_cast<std::uint32_t>(high)) << 32);
}

}  // namespace

FrameSyncX11::FrameSyncX11(Display* display, Window window) : display_(display), window_(window) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XSyncQueryExtension(display_, &eventBase, &errorBase) ||
        !XSyncInitialize(display_, &major, &minor))
        return;
    // Reached only with SYNC present. Otherwise frameCounter_ stays None, which every other method
    // tests before doing anything.
    frameDrawn_ = XInternAtom(display_, "_NET_WM_FRAME_DRAWN", False);
    protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    syncRequest_ = XInternAtom(display_, "_NET_WM_SYNC_REQUEST", False);
    XSyncValue zero;
    XSyncIntToValue(&zero, 0);
    requestCounter_ = XSyncCreateCounter(display_, zero);
    frameCounter_ = XSyncCreateCounter(display_, zero);
    // The order is the property's: the request counter first, the frame counter second. With
    // format 32, Xlib takes the items as unsigned longs.
    const unsigned long counters[] = {requestCounter_, frameCounter_};
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_SYNC_REQUEST_COUNTER", False),
                    XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(counters), 2);
}

FrameSyncX11::~FrameSyncX11() {
    if (frameCounter_ == None)
        return;
    XSyncDestroyCounter(display_, requestCounter_);
    XSyncDestroyCounter(display_, frameCounter_);
    XFlush(display_);
}

void FrameSyncX11::noteMapped() {
    mapped_ = true;
    silent_ = false;
    if (frameCounter_ == None)
        return;
    const std::vector<unsigned long> supported =
        longProperty(display_, DefaultRootWindow(display_),
                     XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM);
    // The compositing manager's selection is named after the screen: on screen 0 it is
    // _NET_WM_CM_S0.
    const std::string compositor = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display_));
    compositorAnswers_ =
        std::find(supported.begin(), supported.end(), frameDrawn_) != supported.end() &&
        XGetSelectionOwner(display_, XInternAtom(display_, compositor.c_str(), False)) != None;
}

void FrameSyncX11::noteUnmapped() {
    mapped_ = false;
    awaitedSince_.reset();
}

bool FrameSyncX11::handle(const XEvent& event) {
    if (frameCounter_ == None || event.type != ClientMessage || event.xclient.window != window_ ||
        event.xclient.format != 32)
        return false;
    const long* data = event.xclient.data.l;
    if (event.xclient.message_type == protocols_ && static_cast<Atom>(data[0]) == syncRequest_) {
        // data[2] and data[3] hold the low and high halves of the number asked for. A nonzero
        // data[4] says it is meant for the frame counter.
        requested_ = valueOf(data[2], data[3]);
        requestedOfFrameCounter_ = data[4] != 0;
        return true;
    }
    if (event.xclient.message_type == frameDrawn_) {
        // An answer to an older frame leaves the wait on, but any answer ends silence.
        if (awaitedSince_ && valueOf(data[0], data[1]) >= awaitedValue_)
            awaitedSince_.reset();
        silent_ = false;
        return true;
    }
    return false;
}

bool FrameSyncX11::awaitingCompositor() {
    if (!awaitedSince_)
        return false;
    if (std::chrono::steady_clock::now() - *awaitedSince_ < kAnswerWait)
        return true;
    // Unanswered: a compositor that has stopped answering is not waited on again until it
    // answers a frame or the window is mapped anew.
    awaitedSince_.reset();
    silent_ = true;
    return false;
}

void FrameSyncX11::beginFrame() {
    // An odd value means the frame has already begun, so a second call leaves it alone: 4 becomes
    // 5 once.
    if (frameCounter_ == None || frameValue_ % 2 != 0)
        return;
    ++frameValue_;
    set(frameCounter_, frameValue_);
}

void FrameSyncX11::endFrame() {
    if (frameCounter_ == None)
        return;
    // This always lands on the next even value. After beginFrame 5 becomes 6; without beginFrame 6
    // becomes 8.
    frameValue_ += frameValue_ % 2 != 0 ? 1 : 2;
    if (requested_) {
        // The number asked for is even and ahead of every frame the window manager has seen;
        // frames drawn since it asked may have gone past it, and the counter never goes back.
        if (requestedOfFrameCounter_)
            frameValue_ = std::max(frameValue_, *requested_ + *requested_ % 2);
        else
            set(requestCounter_, *requested_);
        requested_.reset();
    }
    set(frameCounter_, frameValue_);
    XFlush(display_);
    if (compositorAnswers_ && mapped_ && !silent_) {
        awaitedSince_ = std::chrono::steady_clock::now();
        awaitedValue_ = frameValue_;
    }
}

void FrameSyncX11::set(XSyncCounter counter, std::int64_t value) {
    XSyncValue syncValue;
    XSyncIntsToValue(&syncValue, static_cast<unsigned>(value & 0xFFFFFFFF),
                     static_cast<int>(value >> 32));
    // Sent with what follows on the connection: a frame's start goes out ahead of its pixels.
    XSyncSetCounter(display_, counter, syncValue);
}

}  // namespace morvelin
