// The HUD window's moves and resizes on X11. SDL's own calls wait on the UI thread, up to
// 100 ms each, for the window manager to carry them out: under a window manager that answers
// late, every frame of a drag, and every step of an answer that grows the window, would stall
// that long. The HUD asks through Xlib instead and never waits. One request is out at a time;
// the newest wish waits for the window manager's answer (a ConfigureNotify of the window,
// which it owes even for a request it refuses) or, from one that is slow to answer, for
// kAnswerWait. What was asked is never asked again while the window manager may still carry
// it out, nor after it refused it: a late window manager is not handed a backlog to work
// through. Until the window has it, where the HUD asked to be is its position; its size stays
// the window's own, the one each frame is laid out for.
//
// Each show maps the window anew, and the window manager places it as it sees fit: awesome
// where it overlaps nothing, i3 a little lower each time. Once the window manager has mapped
// it, the HUD compares where it is with where it goes and asks for that place again, a few
// times at most: where the window manager takes a position its own way (a border it adds),
// the next ask makes up for the difference it showed; where it keeps the window where it is
// (a tiling layout, a work area it will not leave), the HUD stays there.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/error_trap_x11.h"
#include "platform/overlay_window.h"
#include "platform/overlay_window_x11_state.h"
#include "platform/x11_properties.h"

namespace morvelin {
namespace {

constexpr auto kAnswerWait = std::chrono::milliseconds(100);
// Asks for the HUD's place after each show: one, and two more where the window manager showed
// it takes positions its own way.
constexpr int kPlaceAsks = 3;
// How long a window manager that has taken a shown window has to answer an ask for its place;
// until it has, a move is taken for its placing of the window, and undone.
constexpr auto kPlaceWatch = std::chrono::seconds(1);
// How far off a window manager that takes positions its own way (its borders, its title bar)
// puts a window it is asked to move, before the HUD's place (before the DPI scale).
constexpr int kOffsetAtMost = 64;
// However late a window manager takes the shown window over, the HUD stops watching by then.
constexpr auto kPlaceLongest = std::chrono::seconds(30);

OverlayWindow::Point currentPosition(SDL_Window* window) {
    OverlayWindow::Point point;
    SDL_GetWindowPosition(window, &point.x, &point.y);
    return point;
}

int currentHeight(SDL_Window* window) {
    int width = 0, height = 0;
    SDL_GetWindowSize(window, &width, &height);
    return height;
}

// Forgets what of `wish` the window has, and, with `answered`, what the window manager has
// answered otherwise (it keeps the window where it wants it).
void dropSettled(GeometryWishX11& wish, SDL_Window* window, const GeometryWishX11* answered) {
    if (wish.position && (*wish.position == currentPosition(window) ||
                          (answered && answered->position == wish.position)))
        wish.position.reset();
    if (wish.height &&
        (*wish.height == currentHeight(window) || (answered && answered->height == wish.height)))
        wish.height.reset();
}

// The top-left corner, in root coordinates, of the outermost window around `window`: the window
// manager's frame, or the window itself where it has none.
std::optional<OverlayWindow::Point> outerCorner(Display* display, Window window) {
    const std::vector<Window> frames = framesAround(display, window);
    const Window outer = frames.empty() ? window : frames.back();
    Window root = None, child = None;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, outer, &root, &x, &y, &width, &height, &border, &depth))
        return std::nullopt;
    const int outside = -static_cast<int>(border);
    if (!XTranslateCoordinates(display, outer, root, outside, outside, &x, &y, &child))
        return std::nullopt;
    return OverlayWindow::Point{x, y};
}

}  // namespace

void OverlayWindow::X11State::sendGeometry(XWindowChanges& changes, unsigned mask) {
    geometrySentSerial = NextRequest(display);
    XConfigureWindow(display, window, mask, &changes);
    XFlush(display);
    geometryAwaited = true;
    geometrySentAt = std::chrono::steady_clock::now();
}

void OverlayWindow::setHeight(int height) {
    if (!exists())
        return;
    int minimumHeight = 0;
    SDL_GetWindowMinimumSize(window_, nullptr, &minimumHeight);
    x11_->geometryWanted.height = std::max({height, minimumHeight, 1});
    askForGeometry();
}

void OverlayWindow::moveTo(int x, int y) {
    if (!exists())
        return;
    // Where the HUD is put is where it goes from now on, however the last show was placed.
    x11_->place = Point{x, y};
    x11_->placeAsksLeft = 0;
    x11_->geometryWanted.position = Point{x, y};
    askForGeometry();
}

void OverlayWindow::startPlacing() {
    // Without a window manager the window is mapped where it was put: nothing to watch.
    x11_->placeAsksLeft = x11_->windowManagerRuns() ? kPlaceAsks : 0;
    x11_->placeWatchEnds.reset();
    x11_->placeGivenUpAt = std::chrono::steady_clock::now() + kPlaceLongest;
    x11_->placeAsked.reset();
    checkPlacement();
}

bool OverlayWindow::X11State::placing() const {
    const auto now = std::chrono::steady_clock::now();
    return placeAsksLeft > 0 && now < placeGivenUpAt && (!placeWatchEnds || now < *placeWatchEnds);
}

void OverlayWindow::notePlaceWhenHiding() {
    X11State& x11 = *x11_;
    // Settled where it is: that is where it comes back. A place still being asked for (by a
    // show, or by a move not yet carried out) stays what it was.
    if (!x11.placing() && !x11.geometryWanted.position) {
        ErrorTrapX11 trap(x11.display);
        const std::optional<Point> corner = outerCorner(x11.display, x11.window);
        if (trap.finish() == 0 && corner)
            x11.place = *corner;
    }
    x11.placeAsksLeft = 0;
}

void OverlayWindow::checkPlacement() {
    X11State& x11 = *x11_;
    if (!x11.placing()) {
        x11.placeAsksLeft = 0;
        return;
    }
    if (x11.geometryAwaited)
        return;  // the last ask is still to be answered
    Display* display = x11.display;
    // The window manager reparents the window as it takes it: a frame may go between requests.
    ErrorTrapX11 trap(display);
    XWindowAttributes attributes{};
    const bool mapped = XGetWindowAttributes(display, x11.window, &attributes) != 0 &&
                        attributes.map_state != IsUnmapped;
    const bool managed = mapped && x11.windowManagerState() != WithdrawnState;
    const std::optional<Point> corner = managed ? outerCorner(display, x11.window) : std::nullopt;
    if (trap.finish() != 0 || !corner)
        return;  // not placed by the window manager yet: its next report brings us back
    const auto now = std::chrono::steady_clock::now();
    if (!x11.placeWatchEnds)
        x11.placeWatchEnds = now + kPlaceWatch;
    Point ask = x11.place;
    if (x11.placeAsked) {
        // Answered. At its place, it is placed: a move from now on is the user's or another
        // program's, and where the HUD goes from now on. One the window manager left where it
        // was, it keeps there.
        if (*corner == x11.place || *corner == x11.placeAskedFrom) {
            x11.placeAsksLeft = 0;
            return;
        }
        // A little off: the window manager takes positions its own way (a border it adds), and
        // the next ask makes up for the difference. Far off: it placed the window after all
        // (awesome does, a moment after the map), and the place is asked for again.
        const Point missed{x11.placeAsked->x - corner->x, x11.placeAsked->y - corner->y};
        if (std::abs(missed.x) <= kOffsetAtMost && std::abs(missed.y) <= kOffsetAtMost) {
            ask.x += missed.x;
            ask.y += missed.y;
            if (ask == *x11.placeAsked) {
                x11.placeAsksLeft = 0;
                return;
            }
        }
    }
    // The first ask goes out even where the window is at its place already: the window manager
    // answers it once it has handled the map and whatever placing of its own came with it.
    --x11.placeAsksLeft;
    x11.placeAsked = ask;
    x11.placeAskedFrom = *corner;
    x11.placeWatchEnds = now + kPlaceWatch;
    // Sent whatever SDL takes the window's position to be: it learns of a move only from the
    // window manager's report, and a window manager that maps the window elsewhere may not
    // send one. A new map, too, may grant what an earlier one refused.
    x11.geometryWanted.position = ask;
    x11.geometrySent.position = ask;
    XWindowChanges changes{};
    changes.x = ask.x;
    changes.y = ask.y;
    x11.sendGeometry(changes, CWX | CWY);
}

void OverlayWindow::askForGeometry() {
    X11State& x11 = *x11_;
    GeometryWishX11& wanted = x11.geometryWanted;
    dropSettled(wanted, window_, nullptr);
    if (wanted.empty())
        return;
    if (x11.geometryAwaited && std::chrono::steady_clock::now() - x11.geometrySentAt < kAnswerWait)
        return;
    XWindowChanges changes{};
    unsigned mask = 0;
    if (wanted.position && wanted.position != x11.geometrySent.position) {
        changes.x = wanted.position->x;
        changes.y = wanted.position->y;
        mask |= CWX | CWY;
        x11.geometrySent.position = wanted.position;
    }
    if (wanted.height && wanted.height != x11.geometrySent.height) {
        changes.height = *wanted.height;
        mask |= CWHeight;
        x11.geometrySent.height = wanted.height;
    }
    if (mask == 0)
        return;  // asked already
    x11.sendGeometry(changes, mask);
}

void OverlayWindow::noteGeometryAnswered() {
    X11State& x11 = *x11_;
    if (!x11.geometryAwaited)
        return;
    // SDL has read the same event before handing it on: its geometry is the answer. What the
    // window has is settled; what it was refused stays asked, so it is not asked again.
    x11.geometryAwaited = false;
    dropSettled(x11.geometryWanted, window_, &x11.geometrySent);
    dropSettled(x11.geometrySent, window_, nullptr);
    askForGeometry();
}

OverlayWindow::Point OverlayWindow::position() const {
    if (!window_)
        return {};
    if (x11_ && x11_->geometryWanted.position)
        return *x11_->geometryWanted.position;
    return currentPosition(window_);
}

OverlayWindow::Rect OverlayWindow::windowRect() const {
    if (!window_)
        return {};
    int width = 0, height = 0;
    const Point origin = position();
    SDL_GetWindowSize(window_, &width, &height);
    return {origin.x, origin.y, origin.x + width, origin.y + height};
}

}  // namespace morvelin
