#include "platform/x11_properties.h"

#include <algorithm>

#include <X11/Xatom.h>

#include "platform/x11_handles.h"

namespace morvelin {
namespace {

// Frames are a few levels deep at most (icewm has two); a deeper chain is not one of frames.
constexpr int kMaxFrames = 4;

}  // namespace

std::vector<unsigned long> longProperty(Display* display, Window window, Atom name, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display, window, name, 0, 4096, False, type, &actualType,
                                         &format, &count, &after, &data) == Success;
    const XMemoryPtr<unsigned char> owned(data);
    if (!read || !data || format != 32)
        return {};
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    return {items, items + count};
}

std::vector<Window> framesAround(Display* display, Window window) {
    const Window screenRoot = DefaultRootWindow(display);
    const std::vector<unsigned long> virtualRoots = longProperty(
        display, screenRoot, XInternAtom(display, "_NET_VIRTUAL_ROOTS", False), XA_WINDOW);
    std::vector<Window> frames;
    Window current = window;
    while (static_cast<int>(frames.size()) <= kMaxFrames) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count)) {
            // Gone: the window, or a frame destroyed since it was found. The frames found inside
            // it are all there is to go on.
            if (!frames.empty())
                frames.pop_back();
            return frames;
        }
        const XMemoryPtr<Window> owned(children);
        if (parent == None || parent == root ||
            std::find(virtualRoots.begin(), virtualRoots.end(), parent) != virtualRoots.end())
            return frames;
        frames.push_back(parent);
        current = parent;
    }
    return {};
}

}  // namespace morvelin
