#pragma once
// A window manager played on a thread of the test, doing what real ones do that the HUD must live
// with: it takes each window it is asked to map into a frame of its own (WM_STATE NormalState),
// carries out moves on the frame, and lets a withdrawn window go `lateMs` after the client asked
// (as one that reads its events late does), back on the root window where the window was in its
// frame. A map request for a window it still holds, it drops, as icewm does. With a
// `decoration`, the window sits that far below the top of its frame, so that each show lands one
// decoration lower than the last, as under i3, unless the HUD asks for its place.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace morvelin::platform_test {

class PlayedWindowManager {
public:
    struct Options {
        int lateMs = 0;
        // Owns WM_S<screen>, as a window manager that announces itself does.
        bool ownsSelection = true;
        int decoration = 0;
    };

    PlayedWindowManager(const std::string& display, Options options)
        : options_(options),
          thread_([this, display](std::stop_token stop) { run(display, stop); }) {
        while (!ready_.load())
            std::this_thread::yield();
    }

    std::atomic<int> mapsDropped{0};
    std::atomic<int> letGo{0};

private:
    struct Held {
        Window frame = None;
        std::chrono::steady_clock::time_point lettingGoAt{};
        bool lettingGo = false;
    };

    void run(const std::string& displayName, std::stop_token stop) {
        Display* display = XOpenDisplay(displayName.c_str());
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // clients come and go
        const Window root = DefaultRootWindow(display);
        const Atom wmState = XInternAtom(display, "WM_STATE", False);
        XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
        if (options_.ownsSelection) {
            const Window owner = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
            const std::string name = "WM_S" + std::to_string(DefaultScreen(display));
            XSetSelectionOwner(display, XInternAtom(display, name.c_str(), False), owner,
                               CurrentTime);
        }
        XSync(display, False);
        ready_.store(true);
        std::map<Window, Held> held;
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            for (auto it = held.begin(); it != held.end();) {
                if (!it->second.lettingGo || it->second.lettingGoAt > now) {
                    ++it;
                    continue;
                }
                letGoOf(display, root, wmState, it->first, it->second.frame);
                it = held.erase(it);
            }
            XSync(display, False);
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MapRequest) {
                    const Window window = event.xmaprequest.window;
                    if (held.count(window)) {
                        ++mapsDropped;
                        continue;
                    }
                    held[window].frame = take(display, root, wmState, window);
                } else if (event.type == ConfigureRequest) {
                    const XConfigureRequestEvent& asked = event.xconfigurerequest;
                    const auto found = held.find(asked.window);
                    configure(display, asked, found == held.end() ? None : found->second.frame);
                } else if (event.type == UnmapNotify && event.xunmap.send_event) {
                    // A withdrawal (the client's own UnmapNotify to the root window).
                    if (auto found = held.find(event.xunmap.window); found != held.end()) {
                        found->second.lettingGo = true;
                        found->second.lettingGoAt =
                            now + std::chrono::milliseconds(options_.lateMs);
                    }
                }
            }
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        XCloseDisplay(display);
    }

    Window take(Display* display, Window root, Atom wmState, Window window) {
        Window ignored = None;
        int x = 0, y = 0;
        unsigned width = 1, height = 1, border = 0, depth = 0;
        XGetGeometry(display, window, &ignored, &x, &y, &width, &height, &border, &depth);
        const Window frame =
            XCreateSimpleWindow(display, root, x, y, width, height + options_.decoration, 0, 0, 0);
        XSelectInput(display, frame, SubstructureRedirectMask);
        XAddToSaveSet(display, window);
        XReparentWindow(display, window, frame, 0, options_.decoration);
        const long normal[] = {NormalState, None};
        XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(normal), 2);
        XMapWindow(display, window);
        XMapWindow(display, frame);
        return frame;
    }

    // The window goes back on the root window where it was in its frame.
    void letGoOf(Display* display, Window root, Atom wmState, Window window, Window frame) {
        Window ignored = None;
        int x = 0, y = 0;
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &ignored);
        XUnmapWindow(display, frame);
        XReparentWindow(display, window, root, x, y);
        XRemoveFromSaveSet(display, window);
        XDestroyWindow(display, frame);
        XDeleteProperty(display, window, wmState);
        ++letGo;
    }

    // Moves go to the frame; sizes to the window and its frame. The client is told where its
    // window now is on the root window, as the window manager protocol asks.
    void configure(Display* display, const XConfigureRequestEvent& asked, Window frame) {
        XWindowChanges changes{};
        changes.x = asked.x;
        changes.y = asked.y;
        changes.width = asked.width;
        changes.height = asked.height;
        const unsigned mask = asked.value_mask & (CWX | CWY | CWWidth | CWHeight);
        if (frame == None) {
            XConfigureWindow(display, asked.window, mask, &changes);
            return;
        }
        XConfigureWindow(display, frame, mask & (CWX | CWY), &changes);
        if (mask & (CWWidth | CWHeight)) {
            XConfigureWindow(display, asked.window, mask & (CWWidth | CWHeight), &changes);
            XWindowChanges outer = changes;
            outer.height += options_.decoration;
            XConfigureWindow(display, frame, mask & (CWWidth | CWHeight), &outer);
        }
        XSync(display, False);
        Window ignored = None;
        int x = 0, y = 0;
        unsigned width = 1, height = 1, border = 0, depth = 0;
        XGetGeometry(display, asked.window, &ignored, &x, &y, &width, &height, &border, &depth);
        XTranslateCoordinates(display, asked.window, DefaultRootWindow(display), 0, 0, &x, &y,
                              &ignored);
        XEvent notify{};
        notify.xconfigure.type = ConfigureNotify;
        notify.xconfigure.event = asked.window;
        notify.xconfigure.window = asked.window;
        notify.xconfigure.x = x;
        notify.xconfigure.y = y;
        notify.xconfigure.width = static_cast<int>(width);
        notify.xconfigure.height = static_cast<int>(height);
        XSendEvent(display, asked.window, False, StructureNotifyMask, &notify);
    }

    const Options options_;
    std::atomic<bool> ready_{false};
    std::jthread thread_;
};

}  // namespace morvelin::platform_test
