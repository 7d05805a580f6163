#include "platform/x_error_log_x11.h"

#include <chrono>
#include <compare>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <fmt/format.h>

#include "base/session_log.h"

// Last: it defines min and max as macros. The extension list of a connection lives only there,
// and naming an extension's request is the way Xlib's default handler does it.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace morvelin {
namespace {

// A connection that fails one request on a frame that is gone fails the next ones alike: one
// line a second of each kind says so.
constexpr std::chrono::seconds kSameKindEvery{1};

class Throttle {
public:
    struct Kind {
        unsigned char request = 0;
        unsigned char minor = 0;
        unsigned char error = 0;
        auto operator<=>(const Kind&) const = default;
    };

    // How many of the kind were left out since it was last logged; nothing while it is to be
    // left out itself.
    std::optional<unsigned long> admit(Kind kind, std::chrono::steady_clock::time_point now) {
        const std::lock_guard lock(mutex_);
        const auto [found, first] = kinds_.try_emplace(kind);
        Said& said = found->second;
        if (!first && now - said.at < kSameKindEvery) {
            ++said.leftOut;
            return std::nullopt;
        }
        said.at = now;
        return std::exchange(said.leftOut, 0);
    }

private:
    struct Said {
        std::chrono::steady_clock::time_point at;
        unsigned long leftOut = 0;
    };
    std::mutex mutex_;  // errors come on every thread's connection
    std::map<Kind, Said> kinds_;
};

Throttle& throttle() {
    static Throttle instance;
    return instance;
}

// What Xlib calls the request ("X_QueryTree", "X_ShapeRectangles"), or the extension's name
// where it knows no more; empty when it knows nothing of it.
std::string requestName(Display* display, const XErrorEvent& event) {
    char name[128] = {};
    if (event.request_code < 128) {
        XGetErrorDatabaseText(display, "XRequest", std::to_string(event.request_code).c_str(), "",
                              name, sizeof name);
        return name;
    }
    for (const _XExtension* extension = display->ext_procs; extension;
         extension = extension->next) {
        if (extension->codes.major_opcode != event.request_code || !extension->name)
            continue;
        const std::string key = fmt::format("{}.{}", extension->name, event.minor_code);
        XGetErrorDatabaseText(display, "XRequest", key.c_str(), "", name, sizeof name);
        return name[0] ? std::string(name) : std::string(extension->name);
    }
    return {};
}

// Runs inside Xlib with the connection held for this thread: it must make no request, and
// nothing may unwind through Xlib.
int logError(Display* display, XErrorEvent* event) {
    try {
        const std::optional<unsigned long> leftOut =
            throttle().admit({event->request_code, event->minor_code, event->error_code},
                             std::chrono::steady_clock::now());
        if (!leftOut)
            return 0;
        char error[256] = {};
        XGetErrorText(display, event->error_code, error, sizeof error);
        const std::string name = requestName(display, *event);
        log("X error carried on: {} in request {}.{}{}, resource 0x{:x}{}", error,
            event->request_code, event->minor_code, name.empty() ? "" : " (" + name + ")",
            event->resourceid,
            *leftOut ? fmt::format(", {} more like it left out", *leftOut) : std::string());
    } catch (...) {
    }
    return 0;
}

}  // namespace

void installXErrorLog() {
    XSetErrorHandler(&logError);
}

}  // namespace morvelin
