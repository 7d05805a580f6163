#pragma once
// Which part of the X screen is the primary monitor. One X screen commonly spans every
// monitor of the desktop (RandR outputs side by side, or Xinerama heads), and the HUD and
// the screenshot belong on one of them, not straddling two.

#include <optional>
#include <vector>

#include <X11/Xlib.h>

namespace morvelin {

struct MonitorBounds {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool contains(int px, int py) const {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
};

// The RandR primary output; else the Xinerama head, or else the RandR monitor, that holds
// the screen's origin; else the whole default screen (a single-monitor desktop, or a server
// that tells nothing about its monitors). Never larger than the screen.
MonitorBounds primaryMonitor(Display* display);

// The overlap of two rectangles; empty (0 by 0) when they do not meet.
MonitorBounds intersect(const MonitorBounds& a, const MonitorBounds& b);

// One monitor as the X server has it now, and the part of it windows may use: what panels
// reserve (_NET_WORKAREA of the current desktop) left out.
struct MonitorArea {
    MonitorBounds bounds;
    MonitorBounds work;
    bool primary = false;
};

// Every monitor on the screen now (Xinerama heads, else RandR monitors, else the whole screen),
// each cut to the screen's current size: a head that no longer fits on a screen made smaller
// is gone. The primary one (as primaryMonitor picks it) is marked; none is where no monitor
// holds it. Asks the X server, a few round trips.
std::vector<MonitorArea> monitorAreas(Display* display);

// The monitor whose work area `rect` overlaps most; none where it overlaps none.
const MonitorArea* mostOverlapped(const MonitorBounds& rect, const std::vector<MonitorArea>& areas);

// The primary monitor's work area; the first monitor's where none is primary.
MonitorBounds primaryWorkArea(const std::vector<MonitorArea>& areas);

// Where a window (`window`, root coordinates), grabbed by its top `band` pixels, goes to be within
// the user's reach: nowhere else (nullopt) while at least `grip` pixels of that band's width, and
// all of its height, lie on one work area. Otherwise onto the work area it overlaps most, moved as
// little as it takes to lie wholly on it (its top-left part where it is larger); overlapping
// none, at the top centre of the primary work area.
std::optional<MonitorBounds> withinReach(const MonitorBounds& window, int band, int grip,
                                         const std::vector<MonitorArea>& areas);

}  // namespace morvelin
