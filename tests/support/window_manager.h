#pragma once
// The window managers the tests run beside: HALVENOR_TEST_WM names one (openbox when unset).
// Each runs in a folder of its own as its home, configuration, data, cache and runtime folder,
// so no user's settings are read or written, with a configuration that reserves no screen
// space (no toolbar, panel or bar) and grabs none of the program's hotkeys. Those that want a
// session bus get a private one.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace halvenor::test {

class X11TestClient;

// The names HALVENOR_TEST_WM may hold, the default first.
std::vector<std::string> knownWindowManagers();

// HALVENOR_TEST_WM, or "openbox" when it is unset or empty.
std::string windowManagerName();

// How late the window manager handles each event it reads, in ms: HALVENOR_TEST_WM_DELAY_MS,
// 0 when unset. A late window manager is what a loaded desktop has; the suite must pass with it.
long windowManagerDelayMs();

// What a start waits for before its probe window.
enum class WindowManagerReady {
    Announced,          // _NET_SUPPORTING_WM_CHECK on the root window
    WorkAreaPublished,  // and _NET_WORKAREA, from those that publish one with nothing reserved
};

class WindowManager {
public:
    WindowManager() = default;
    // Starts the window manager `name` on the display, each event it reads handled `delayMs`
    // late when that is above 0 (tests/support/late_window_manager.c), and returns once it
    // runs; whether it is ready is the caller's to wait for (startWindowManager). Throws
    // std::runtime_error for a name it does not know (listing those it knows) or when the
    // program or its bus cannot be started.
    WindowManager(const std::string& name, const std::string& display, long delayMs);
    ~WindowManager();
    WindowManager(WindowManager&&) noexcept = default;
    WindowManager& operator=(WindowManager&& other) noexcept;

    const std::string& name() const { return name_; }
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }
    // How long it may take to be ready: a compositing window manager compiles its shaders on
    // the software rasteriser first.
    std::chrono::milliseconds startLimit() const { return startLimit_; }
    // Whether it publishes _NET_WORKAREA when nothing reserves space; some announce a work
    // area only once a panel cuts it.
    bool publishesWholeWorkArea() const { return publishesWholeWorkArea_; }
    // Why a window it mapped in the above layer stays there when it is asked out of it (what
    // the HUD asks while another program's dialog is up for it), from what it did with the
    // probe window of its start; empty when it takes the window out. Set by
    // startWindowManager.
    const std::string& keepsWindowsAbove() const { return keepsWindowsAbove_; }

    // From now on it handles each event it reads `delayMs` late (0: at once).
    void setDelay(long delayMs);

    // Stops the window manager, then its bus.
    void stop();

private:
    std::string name_;
    std::chrono::milliseconds startLimit_{0};
    bool publishesWholeWorkArea_ = true;
    std::string keepsWindowsAbove_;
    std::unique_ptr<TempDir> folder_;
    Subprocess bus_;
    Subprocess process_;

    friend WindowManager startWindowManager(const std::string& display, WindowManagerReady ready,
                                            long delayMs);
};

// What startWindowManager throws when a window manager started late (`delayMs` above 0) does not
// map a window within its start limit: that late, it cannot take part in a test in time.
class WindowManagerTooLate : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Starts the window manager HALVENOR_TEST_WM names on the display, handling every event it reads
// `delayMs` late, and returns it once it is `ready` and then a probe window does get mapped.
// Throws WindowManagerTooLate when it is late and maps no window within its start limit,
// std::runtime_error when it is not ready otherwise, and when the running test's name lacks
// "WindowManager".
WindowManager startWindowManager(const std::string& display, WindowManagerReady ready,
                                 long delayMs = windowManagerDelayMs());

// What some window managers cannot do that tests check. Each answer is why, from what the window
// manager announces or visibly does, never from its name; empty when it can. (A window is an X
// window id; this header keeps Xlib's macros out of the tests that include it before gtest.)

// It has no above layer: _NET_WM_STATE_ABOVE is not in its _NET_SUPPORTED.
std::string withoutAboveLayer(X11TestClient& client);

// `window` has left the above layer, as a window asked out of it does; where the window manager
// keeps windows there (WindowManager::keepsWindowsAbove) there is no leaving to see, and this
// holds all along.
bool outOfTheAboveLayer(X11TestClient& client, const WindowManager& windowManager,
                        unsigned long window);

// `window` is not the window manager's topmost client, and the window manager has no above layer
// to keep it there: it stacks a window that has the focus over it. Empty also where it has one
// (a window of the above layer below another is a fault, not a limit).
std::string coveredWithoutAboveLayer(X11TestClient& client, unsigned long window);

// Asks the window manager to minimise `window` as a taskbar does (WM_CHANGE_STATE) and waits
// until it has handled that, running `whileWaiting` between looks. Says why it did not take the
// window off the screen: it lists the actions it allows the window (_NET_WM_ALLOWED_ACTIONS)
// without minimising (then it is not asked), or it left the window mapped. Empty when it unmapped
// the window. Throws std::runtime_error when the window manager does not answer.
std::string minimiseOrSayWhyNot(X11TestClient& client, unsigned long window,
                                const std::function<void()>& whileWaiting = {});

}  // namespace halvenor::test
