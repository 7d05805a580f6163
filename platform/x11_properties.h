#pragma once
// Reading what the X server knows of a window in as few requests as it takes: a property of
// 32-bit items (windows, atoms, cardinals), the window manager's frames around it.

#include <vector>

#include <X11/Xlib.h>

namespace morvelin {

// The property's items, as Xlib returns them (longs); empty when the window has no such
// property of that type (AnyPropertyType for any) or is gone.
std::vector<unsigned long> longProperty(Display* display, Window window, Atom name, Atom type);

// The windows between `window` and the root, innermost first: the window manager's frames. A
// virtual root (a window standing in for the root under some window managers) ends them. Empty
// for a window the window manager has not framed, and when the window is gone. A frame that goes
// between two of its requests ends them too, left out itself: callers make them under an
// ErrorTrapX11, whose error says to look again.
std::vector<Window> framesAround(Display* display, Window window);

}  // namespace morvelin
