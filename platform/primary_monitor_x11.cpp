// RandR 1.5 monitors carry the user's choice of primary. Xephyr-style and older multi-head
// servers only describe their heads through Xinerama, and a RandR server without a primary
// leaves the choice to us: the monitor at the origin is where desktops put the panel and
// what most programs treat as the main one.

#include "platform/primary_monitor_x11.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <X11/Xatom.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11_handles.h"
#include "platform/x11_properties.h"

namespace morvelin {
namespace {

// Frees the array XRRGetMonitors returns, so the unique_ptr in randrMonitors releases it on every
// return path.
struct RandrMonitorsDeleter {
    void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

// One monitor as the server describes it, not yet cut to the screen; primary is set only from
// RandR.
struct Monitor {
    MonitorBounds bounds;
    bool primary = false;
};

std::vector<Monitor> randrMonitors(Display* display, Window root) {
    std::vector<Monitor> found;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // Monitors need RandR 1.5. The version is packed as major*100+minor, so 1.4 gives 104 and is
    // turned away, leaving the list empty for the Xinerama or whole-screen fallbacks.
    if (!XRRQueryExtension(display, &eventBase, &errorBase) ||
        !XRRQueryVersion(display, &major, &minor) || major * 100 + minor < 105)
        return found;
    int count = 0;
    const std::unique_ptr<XRRMonitorInfo, RandrMonitorsDeleter> monitors(
        XRRGetMonitors(display, root, True, &count));
    for (int i = 0; monitors && i < count; ++i) {
        const XRRMonitorInfo& m = monitors.get()[i];
        found.push_back({{m.x, m.y, m.width, m.height}, m.primary != 0});
    }
    return found;
}

std::vector<Monitor> xineramaHeads(Display* display) {
    std::vector<Monitor> found;
    int eventBase = 0, errorBase = 0;
    // Xinerama that is present but inactive counts as no heads, so callers go on to RandR.
    if (!XineramaQueryExtension(display, &eventBase, &errorBase) || !XineramaIsActive(display))
        return found;
    int count = 0;
    const XMemoryPtr<XineramaScreenInfo> heads(XineramaQueryScreens(display, &count));
    for (int i = 0; heads && i < count; ++i) {
        const XineramaScreenInfo& h = heads.get()[i];
        // Xinerama has no notion of a primary; primaryMonitor picks one by the screen's origin
        // instead.
        found.push_back({{h.x_org, h.y_org, h.width, h.height}, false});
    }
    return found;
}

// Returns the first monitor whose bounds hold the screen's top-left corner, cut to the screen, so
// list order decides between overlapping monitors.
std::optional<MonitorBounds> holdingOrigin(const std::vector<Monitor>& monitors,
                                           const MonitorBounds& screen) {
    for (const Monitor& m : monitors) {
        const MonitorBounds inside = intersect(m.bounds, screen);
        if (inside.width > 0 && m.bounds.contains(screen.x, screen.y))
            return inside;
    }
    return std::nullopt;
}

// The screen as it is now: Xlib's own idea of its size changes only when told of a resize,
// which nothing here does.
MonitorBounds screenBounds(Display* display, Window root) {
    Window ignored = None;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // When the root's geometry cannot be read, falls back to Xlib's cached size of the default
    // screen.
    if (!XGetGeometry(display, root, &ignored, &x, &y, &width, &height, &border, &depth))
        return {0, 0, DisplayWidth(display, DefaultScreen(display)),
                DisplayHeight(display, DefaultScreen(display))};
    return {0, 0, static_cast<int>(width), static_cast<int>(height)};
}

// The desktop-wide work area of the current desktop; empty when the window manager publishes
// none.
MonitorBounds workArea(Display* display, Window root) {
    const std::vector<unsigned long> areas =
        longProperty(display, root, XInternAtom(display, "_NET_WORKAREA", False), XA_CARDINAL);
    const std::vector<unsigned long> current = longProperty(
        display, root, XInternAtom(display, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL);
    // Each desktop owns a group of four cardinals (x, y, width, height). An index whose group lies
    // past the list falls back to desktop 0: three desktops give 12 values, so desktop 3 would
    // need 16 and becomes 0.
    std::size_t desktop = current.empty() ? 0 : current.front();
    if ((desktop + 1) * 4 > areas.size())
        desktop = 0;
    // With fewer than four values there is no work area, and the empty result makes monitorAreas
    // keep whole monitors.
    if (areas.size() < 4)
        return {};
    const auto item = [&](std::size_t i) { return static_cast<int>(areas[desktop * 4 + i]); };
    return {item(0), item(1), item(2), item(3)};
}

}  // namespace

MonitorBounds intersect(const MonitorBounds& a, const MonitorBounds& b) {
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    // Right and bottom edges are exclusive: {0,0,100,100} and {100,0,50,50} give right == left ==
    // 100, hence empty.
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top)
        return {};
    return {left, top, right - left, bottom - top};
}

MonitorBounds primaryMonitor(Display* display) {
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const MonitorBounds whole = screenBounds(display, root);
    const std::vector<Monitor> randr = randrMonitors(display, root);
    for (const Monitor& m : randr) {
        const MonitorBounds inside = intersect(m.bounds, whole);
        // Only a primary that still overlaps the screen counts; one left outside after a shrink
        // falls through to the origin rules.
        if (m.primary && inside.width > 0)
            return inside;
    }
    if (auto head = holdingOrigin(xineramaHeads(display), whole))
        return *head;
    if (auto monitor = holdingOrigin(randr, whole))
        return *monitor;
    return whole;
}

std::vector<MonitorArea> monitorAreas(Display* display) {
    const Window root = DefaultRootWindow(display);
    const MonitorBounds whole = screenBounds(display, root);
    // Xinerama first, RandR when it reports nothing, and one whole-screen monitor when neither
    // does.
    std::vector<Monitor> found = xineramaHeads(display);
    if (found.empty())
        found = randrMonitors(display, root);
    if (found.empty())
        found.push_back({whole, false});
    // Asks the server again. The marker needs exact equality with the cut bounds, so a RandR
    // primary that matches no Xinerama head marks no monitor.
    const MonitorBounds primary = primaryMonitor(display);
    const MonitorBounds desktopWork = workArea(display, root);
    std::vector<MonitorArea> areas;
    for (const Monitor& m : found) {
        const MonitorBounds bounds = intersect(m.bounds, whole);
        if (bounds.width <= 0)
            continue;
        // A work area that misses the monitor (one published for another layout) leaves it whole.
        const MonitorBounds work = intersect(bounds, desktopWork);
        areas.push_back({bounds, work.width > 0 ? work : bounds,
                         bounds.x == primary.x && bounds.y == primary.y &&
                             bounds.width == primary.width && bounds.height == primary.height});
    }
    return areas;
}

const MonitorArea* mostOverlapped(const MonitorBounds& rect,
                                  const std::vector<MonitorArea>& areas) {
    const MonitorArea* found = nullptr;
    // Starting at zero makes a rectangle that touches no work area return null, and on a tie the
    // earlier area is kept.
    long long most = 0;
    for (const MonitorArea& area : areas) {
        const MonitorBounds overlap = intersect(rect, area.work);
        // Widened so width*height cannot overflow int on very large rectangles.
        const long long size = static_cast<long long>(overlap.width) * overlap.height;
        if (size > most) {
            most = size;
            found = &area;
        }
    }
    return found;
}

MonitorBounds primaryWorkArea(const std::vector<MonitorArea>& areas) {
    const auto primary =
        std::find_if(areas.begin(), areas.end(), [](const MonitorArea& a) { return a.primary; });
    if (primary != areas.end())
        return primary->work;
    // An empty list gives an empty rectangle at the origin.
    return areas.empty() ? MonitorBounds{} : areas.front().work;
}

std::optional<MonitorBounds> withinReach(const MonitorBounds& window, int band, int grip,
                                         const std::vector<MonitorArea>& areas) {
    if (areas.empty())
        return std::nullopt;
    const MonitorBounds bar{window.x, window.y, window.width, band};
    // A window narrower than grip needs its whole width on one area.
    const int needed = std::min(grip, window.width);
    for (const MonitorArea& area : areas) {
        const MonitorBounds onIt = intersect(bar, area.work);
        // The band must lie on a single area at its full height; a band split across two monitors
        // counts only its part on each.
        if (onIt.width >= needed && onIt.height == band)
            return std::nullopt;
    }
    const MonitorArea* nearest = mostOverlapped(window, areas);
    MonitorBounds moved = window;
    if (!nearest) {
        const MonitorBounds work = primaryWorkArea(areas);
        // With work {0,0,1920,1040} and a 400-wide window, x is 760 and y is 0; a window wider
        // than the work area starts at the area's left edge.
        moved.x = work.x + std::max(0, (work.width - window.width) / 2);
        moved.y = work.y;
        return moved;
    }
    const MonitorBounds& work = nearest->work;
    // Clamps to the far edge first, then the near one, so an oversized window ends at the
    // top-left. With work x 0 and width 1920, a 2000-wide window at x 50 gives min(50,-80) = -80,
    // then max(-80,0) = 0.
    moved.x = std::max(std::min(window.x, work.x + work.width - window.width), work.x);
    moved.y = std::max(std::min(window.y, work.y + work.height - window.height), work.y);
    return moved;
}

}  // namespace morvelin
