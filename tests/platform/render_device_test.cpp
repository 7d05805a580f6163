#include "platform/render_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <SDL.h>
#include <SDL_opengl.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/sync.h>
#include <imgui.h>

#include "platform/overlay_window.h"
#include "tests/platform/hud_x_window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_test_client.h"
#include "tests/support/xvfb_server.h"

namespace morvelin {
namespace {

using halvenor::test::ScopedEnv;
using halvenor::test::XvfbServer;
using namespace std::chrono_literals;

class RenderDeviceTest : public ::testing::Test {
protected:
    RenderDeviceTest() : display_("DISPLAY", xvfb_.display().c_str()) {}

    void SetUp() override {
        ASSERT_EQ(window_.create("Halvenor"), "");
        ASSERT_EQ(device_.create(window_), "");
    }

    XvfbServer xvfb_;
    ScopedEnv display_;
    OverlayWindow window_;
    RenderDevice device_;
};

TEST_F(RenderDeviceTest, ThumbnailTexturesHoldTheirPixels) {
    const std::vector<std::uint8_t> bgra = {1, 2, 3, 255, 4,  5,  6,  255,
                                            7, 8, 9, 128, 10, 11, 12, 0};
    const RenderDevice::Texture texture = device_.createTexture(bgra, 2, 2);
    ASSERT_TRUE(texture);
    glBindTexture(GL_TEXTURE_2D,
                  static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture.id())));
    std::vector<std::uint8_t> back(16);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_BGRA, GL_UNSIGNED_BYTE, back.data());
    EXPECT_EQ(back, bgra);

    EXPECT_FALSE(device_.createTexture(bgra, 0, 2));
    EXPECT_FALSE(device_.createTexture(bgra, 2, -1));
    EXPECT_FALSE(device_.createTexture(bgra, 3, 2)) << "fewer bytes than 3 x 2 pixels";
}

TEST_F(RenderDeviceTest, PresentHoldsTheLoopToTheDisplayRateWithoutVsync) {
    using Milliseconds = std::chrono::duration<double, std::milli>;
    window_.show();
    std::vector<double> periods;
    auto last = std::chrono::steady_clock::now();
    const auto start = last;
    for (int frame = 0; frame < 30; ++frame) {
        window_.pumpMessages();
        ASSERT_EQ(device_.present(), "");
        const auto now = std::chrono::steady_clock::now();
        periods.push_back(Milliseconds(now - last).count());
        last = now;
    }
    // Xvfb refuses vsync; 30 frames at its nominal 60 Hz take about half a second, never
    // less. A busy machine stretches some frames, not the quicker half of them: a loop held
    // longer than a period shows in every frame.
    EXPECT_GE(last - start, std::chrono::milliseconds(450));
    std::sort(periods.begin(), periods.end());
    EXPECT_LT(periods[periods.size() / 4], 25.0) << "the quickest quarter of the frames";
}

// A compositing manager played by the test: it owns _NET_WM_CM_S0 and lists _NET_WM_FRAME_DRAWN,
// and answers (or not) the frames the HUD tells it of through its counters. The HUD draws a
// numbered frame each turn, so each would be new on the screen.
class RenderDeviceBesideACompositor : public RenderDeviceTest {
protected:
    void SetUp() override {
        client_.claimScreenSelection("_NET_WM_CM_S");
        client_.setItems(client_.root(), "_NET_SUPPORTED", XA_ATOM,
                         {static_cast<long>(atom("_NET_WM_FRAME_DRAWN"))});
        RenderDeviceTest::SetUp();
        ImGui::CreateContext();
        ASSERT_TRUE(device_.initImGuiBackends());
        window_.show();
        const Window window = platform_test::xWindow(window_);
        ASSERT_TRUE(platform_test::pumpUntil(window_, [&] { return client_.viewable(window); }));
        const std::vector<unsigned long> counters =
            client_.items(window, "_NET_WM_SYNC_REQUEST_COUNTER");
        ASSERT_EQ(counters.size(), 2u);
        requestCounter_ = counters[0];
        frameCounter_ = counters[1];
    }
    void TearDown() override {
        device_.shutdownImGuiBackends();
        ImGui::DestroyContext();
    }

    Atom atom(const char* name) { return XInternAtom(client_.display(), name, False); }

    std::int64_t value(XSyncCounter counter) {
        XSyncValue value;
        if (!XSyncQueryCounter(client_.display(), counter, &value))
            return -1;
        return (static_cast<std::int64_t>(XSyncValueHigh32(value)) << 32) | XSyncValueLow32(value);
    }

    // One turn of the frame loop, drawing `number`.
    void drawFrame(int number) {
        window_.pumpMessages();
        device_.newFrame();
        ImGui::NewFrame();
        ImGui::Begin("frame");
        ImGui::Text("frame %d", number);
        ImGui::End();
        ImGui::Render();
        device_.render(ImVec4(0, 0, 0, 1));
        ASSERT_EQ(device_.present(), "");
        // What the HUD sent is the server's before the counters are read.
        XSync(platform_test::xDisplay(window_), False);
    }

    // Turns of the loop, each with a new frame, for the time given.
    void drawFramesFor(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until)
            drawFrame(++frames_);
    }

    void send(const char* type, const std::vector<long>& data) {
        client_.tellWindow(platform_test::xWindow(window_), type, data);
    }
    void answerFrame(std::int64_t frameValue) {
        send("_NET_WM_FRAME_DRAWN", {static_cast<long>(frameValue & 0xFFFFFFFF),
                                     static_cast<long>(frameValue >> 32), 0, 0});
    }
    void askForFrame(std::int64_t requestValue, bool ofFrameCounter) {
        send("WM_PROTOCOLS", {static_cast<long>(atom("_NET_WM_SYNC_REQUEST")), 0,
                              static_cast<long>(requestValue & 0xFFFFFFFF),
                              static_cast<long>(requestValue >> 32), ofFrameCounter ? 1 : 0});
    }

    halvenor::test::X11TestClient client_{xvfb_.display()};
    XSyncCounter requestCounter_ = None;
    XSyncCounter frameCounter_ = None;
    int frames_ = 0;
};

TEST_F(RenderDeviceBesideACompositor, EachFrameWaitsUntilTheCompositorHasDrawnTheOneBefore) {
    EXPECT_TRUE(
        client_.lists(platform_test::xWindow(window_), "WM_PROTOCOLS", "_NET_WM_SYNC_REQUEST"));
    drawFrame(++frames_);
    const std::int64_t first = value(frameCounter_);
    EXPECT_GT(first, 0);
    EXPECT_EQ(first % 2, 0) << "a frame on its way is even";

    // Unanswered, nothing new goes out, though every turn draws something new.
    const auto sent = std::chrono::steady_clock::now();
    drawFramesFor(100ms);
    if (std::chrono::steady_clock::now() - sent < 190ms) {
        EXPECT_EQ(value(frameCounter_), first);
    }

    // Answered, the next turn's frame goes out.
    answerFrame(first);
    drawFrame(++frames_);
    const std::int64_t second = value(frameCounter_);
    EXPECT_GT(second, first);
    EXPECT_EQ(second % 2, 0);

    // A compositor that stays silent holds a frame up no longer than a moment, and is not waited
    // on again until it answers: the next frames go out turn by turn.
    drawFramesFor(400ms);
    const std::int64_t afterSilence = value(frameCounter_);
    EXPECT_GT(afterSilence, second);
    drawFramesFor(100ms);
    EXPECT_GE(value(frameCounter_), afterSilence + 2 * 3) << "frames waited again";

    // Answering once more, it is waited on again.
    answerFrame(value(frameCounter_));
    drawFrame(++frames_);
    const std::int64_t answered = value(frameCounter_);
    const auto sentAgain = std::chrono::steady_clock::now();
    drawFramesFor(100ms);
    if (std::chrono::steady_clock::now() - sentAgain < 190ms) {
        EXPECT_EQ(value(frameCounter_), answered);
    }
}

TEST_F(RenderDeviceBesideACompositor, AFrameAskedForGoesOutAtOnceWithTheNumberAskedFor) {
    drawFrame(++frames_);
    const std::int64_t drawn = value(frameCounter_);

    // In step with a resize, on the frame counter: the same picture is drawn again, unanswered
    // as the last one is, and the counter ends at the number asked for.
    const std::int64_t asked = drawn + 240;
    askForFrame(asked, true);
    drawFrame(frames_);
    EXPECT_EQ(value(frameCounter_), asked);

    // The older form, on the first counter.
    answerFrame(asked);
    askForFrame(77, false);
    drawFrame(frames_);
    EXPECT_EQ(value(requestCounter_), 77);
    EXPECT_GT(value(frameCounter_), asked);
}

}  // namespace
}  // namespace morvelin
