// The HUD window's event pump on X11: one frame's share of SDL's queue (cut by InputBatch so
// that no key tap or click is lost), the window events, the requests other threads post, the
// global hotkeys' key presses, and the window's end.

#include <algorithm>
#include <chrono>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "platform/global_hotkeys_x11.h"
#include "platform/input_batch.h"
#include "platform/overlay_window.h"
#include "platform/overlay_window_x11_state.h"

namespace morvelin {

void OverlayWindow::requestClose() {
    if (exists())
        messages_.post(Message::Close, true);
}

bool OverlayWindow::takePendingResize(std::uint32_t& width, std::uint32_t& height) {
    if (!resizePending_)
        return false;
    resizePending_ = false;
    width = pendingWidth_;
    height = pendingHeight_;
    return true;
}

bool OverlayWindow::pumpMessages() {
    hotkeys_->noteKeyboard();
    // Gather what the X server has sent once, then take events from the head of the queue
    // only as far as this frame may have them; the rest stay queued, in order, for the next
    // frame (other threads only ever append to the queue).
    SDL_PumpEvents();
    InputBatch batch;
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
           batch.admits(event)) {
        SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        if (event.type == SDL_QUIT)
            return false;
        if (messageHook_ && messageHook_(event))
            continue;
        handleEvent(event);
    }
    releaseKeysHeldElsewhere();
    // Click-through without its hotkey would leave no way back.
    if (hotkeys_->catchUp() && clickThrough() && !clickThroughHotkeyRegistered())
        setClickThrough(false);
    if (exists()) {
        if (x11_->screenChanged)
            noteScreenChanged();
        if (x11_->awaitingRelease && std::chrono::steady_clock::now() >= x11_->nextReleaseCheck)
            mapWhenReleased();
        x11_->clickThrough->catchUp();
        askForGeometry();  // a wish kept back behind a request the window manager left unanswered
    }
    return true;
}

void OverlayWindow::releaseKeysHeldElsewhere() {
    // When a global hotkey's grab ends, SDL reads the keyboard and reports the modifiers still
    // held as pressed, but their release goes to the focused window, which is not ours. The
    // HUD would then see Ctrl+Shift held forever and its next click would act as a
    // modified click. A window without the keyboard focus holds no keys: release them.
    if (SDL_GetKeyboardFocus() == window_)
        return;
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    if (std::any_of(state, state + count, [](Uint8 down) { return down != 0; }))
        SDL_ResetKeyboard();
}

void OverlayWindow::waitForMessages(int timeoutMs) {
    SDL_WaitEventTimeout(nullptr, timeoutMs);
}

void OverlayWindow::handleEvent(const SDL_Event& event) {
    if (const auto request = messages_.decode(event)) {
        handleRequest(*request);
        return;
    }
    if (event.type == SDL_SYSWMEVENT) {
        handleX11Event(event);
        return;
    }
    if (event.type == SDL_DISPLAYEVENT && exists()) {
        x11_->screenChanged = true;
        return;
    }
    if (event.type != SDL_WINDOWEVENT || !exists() ||
        event.window.windowID != SDL_GetWindowID(window_))
        return;
    switch (event.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            pendingWidth_ = static_cast<std::uint32_t>(event.window.data1);
            pendingHeight_ = static_cast<std::uint32_t>(event.window.data2);
            resizePending_ = true;
            break;
        case SDL_WINDOWEVENT_CLOSE:
            destroyHud();
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            // SDL takes the unmap of the HUD's own hide for one too.
            x11_->minimiseReported = visible_.load();
            followMinimise();
            break;
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
            x11_->minimiseReported = false;
            break;
        default:
            break;
    }
}

void OverlayWindow::handleRequest(const WindowMessages::Request& request) {
    switch (request.message) {
        case Message::SetClickThrough:
            setClickThrough(request.on);
            break;
        case Message::SetCaptureProtection:
            messages_.answer(request.sender, exists() && applyCaptureProtection(request.on));
            break;
        case Message::SetVisible:
            setVisible(request.on);
            break;
        case Message::Show:
            if (exists())
                showWithoutActivation();
            break;
        case Message::Close:
            destroyHud();
            break;
    }
}

void OverlayWindow::handleX11Event(const SDL_Event& event) {
    if (!exists() || !event.syswm.msg || event.syswm.msg->subsystem != SDL_SYSWM_X11)
        return;
    XEvent xevent = event.syswm.msg->msg.x11.event;
    X11State& x11 = *x11_;
    const Window about = xevent.xany.window;
    if (x11.isStateReport(xevent)) {
        reconcileWindowStates();
        notePossibleRelease();
        followMinimise();
        checkPlacement();
    } else if (x11.isScreenChange(xevent)) {
        // Xlib's own idea of the screen's size follows only when told.
        XRRUpdateConfiguration(&xevent);
        x11.screenChanged = true;
    } else if (x11.frameSync->handle(xevent)) {
    } else if (x11.clickThrough->handle(xevent)) {
    } else if (hotkeys_->noteMappingChange(xevent)) {
    } else if (const GlobalHotkeys::Callback callback = hotkeys_->pressed(xevent)) {
        callback();
    } else if (about != x11.window) {
    } else if (xevent.type == MapNotify) {
        noteMapped();
    } else if (xevent.type == ReparentNotify) {
        notePossibleRelease();
        checkPlacement();
    } else if (xevent.type == ConfigureNotify) {
        if (xevent.xconfigure.serial >= x11.geometrySentSerial)
            noteGeometryAnswered();
        checkPlacement();
    }
}

void OverlayWindow::destroyHud() {
    if (!exists())
        return;
    visible_.store(false);
    unregisterAllHotkeys();
    SDL_HideWindow(window_);
    exists_.store(false);
    // Senders still waiting are answered now; requests still queued are dropped unread.
    messages_.close();
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

}  // namespace morvelin
