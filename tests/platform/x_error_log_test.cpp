// An X error outside any trap, on the HUD's own connection: the HUD lives on and logs it, once a
// second at most for each kind of error.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <fmt/format.h>

#include "platform/overlay_window.h"
#include "tests/platform/hud_x_window.h"
#include "tests/support/window_fixture.h"

namespace morvelin {
namespace {

using halvenor::test::PrivateDisplayTest;
using halvenor::test::waitUntil;
using namespace std::chrono_literals;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

using XErrorLogTest = PrivateDisplayTest<>;

TEST_F(XErrorLogTest, AStrayErrorIsLoggedOnceASecondForEachKindAndTheHudCarriesOn) {
    XSetErrorHandler(nullptr);  // Xlib's own, which ends the process, as in the program
    OverlayWindow hud;
    ASSERT_EQ(hud.create("Halvenor"), "");
    Display* display = platform_test::xDisplay(hud);
    const Window gone = client_.createWindow(0, 0, 10, 10);
    XDestroyWindow(client_.display(), gone);
    XSync(client_.display(), False);
    const auto queryTree = [&] {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        EXPECT_FALSE(XQueryTree(display, gone, &root, &parent, &children, &count));
        XSync(display, False);
    };
    const std::string queryTreeFailed = fmt::format(
        "X error carried on: BadWindow (invalid Window parameter) in request 15.0 (X_QueryTree), "
        "resource 0x{:x}",
        gone);

    const auto start = std::chrono::steady_clock::now();
    queryTree();
    queryTree();
    EXPECT_EQ(occurrences(log(), queryTreeFailed), 1u) << log();

    // Other kinds, one of an extension's requests among them, are logged at once.
    XWindowAttributes attributes;
    EXPECT_FALSE(XGetWindowAttributes(display, gone, &attributes));
    int shapeRequest = 0, firstEvent = 0, firstError = 0;
    ASSERT_TRUE(XQueryExtension(display, "SHAPE", &shapeRequest, &firstEvent, &firstError));
    XShapeSelectInput(display, gone, ShapeNotifyMask);
    XSync(display, False);
    EXPECT_NE(log().find(fmt::format("BadWindow (invalid Window parameter) in request 3.0 "
                                     "(X_GetWindowAttributes), resource 0x{:x}\n",
                                     gone)),
              std::string::npos)
        << log();
    EXPECT_NE(log().find(fmt::format("BadWindow (invalid Window parameter) in request {}.6 "
                                     "(X_ShapeSelectInput), resource 0x{:x}\n",
                                     shapeRequest, gone)),
              std::string::npos)
        << log();

    // The first of the kind a second later says how many were left out meanwhile.
    int made = 2;
    ASSERT_TRUE(waitUntil(
        [&] {
            queryTree();
            ++made;
            return occurrences(log(), queryTreeFailed) == 2;
        },
        5s))
        << log();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_NE(log().find(fmt::format("{}, {} more like it left out\n", queryTreeFailed, made - 2)),
              std::string::npos)
        << log();
}

}  // namespace
}  // namespace morvelin
