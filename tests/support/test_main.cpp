// The main of every test executable. Before anything else in the process runs, HOME, the XDG
// base folders and LOCALAPPDATA are pointed into one fresh folder of the process's own, which
// goes when the process ends: whatever a test or a program it starts (the HUD, zenity, a window
// manager, Xvfb, PulseAudio) writes into a home lands there, never in the home of whoever runs
// the tests. Tests that need other values set them over these, as before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// gtest's "threadsafe" death tests run the test again in a new process of the same program,
// which ends without cleaning up: it keeps the home of the test that started it.
bool isDeathTestChild() {
    std::istringstream arguments(halvenor::test::readFile("/proc/self/cmdline"));
    for (std::string argument; std::getline(arguments, argument, '\0');)
        if (argument.starts_with("--gtest_internal_run_death_test"))
            return true;
    return false;
}

class PrivateHome {
public:
    PrivateHome() {
        if (isDeathTestChild())
            return;
        folder_ = std::make_unique<halvenor::test::TempDir>("halvenor-home");
        const std::filesystem::path& root = folder_->path();
        const struct {
            const char* variable;
            const char* subfolder;
        } places[] = {{"HOME", "home"},
                      {"XDG_CONFIG_HOME", "config"},
                      {"XDG_DATA_HOME", "data"},
                      {"XDG_CACHE_HOME", "cache"},
                      {"XDG_STATE_HOME", "state"},
                      {"LOCALAPPDATA", "local-app-data"}};
        for (const auto& place : places) {
            std::filesystem::create_directory(root / place.subfolder);
            setenv(place.variable, (root / place.subfolder).c_str(), 1);
        }
        // Temporary folders too, those of the tests and of what they start: a process that ends
        // without cleaning up (a death test's, one killed at a time-out) leaves its own here.
        std::filesystem::create_directory(root / "tmp");
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        // GTK's settings (dconf) and GLib's file bookkeeping reach the session bus, whose
        // services write into the home the bus was started with: the user's. Without an address
        // GLib would launch a bus of its own that outlives the test. Tests that want a bus start
        // one and say where.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
    }

private:
    std::unique_ptr<halvenor::test::TempDir> folder_;
};

// Made before every other static object of the process (some set environment variables of
// their own, which must win) and so removed after all of them.
__attribute__((init_priority(101))) const PrivateHome privateHome;

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
