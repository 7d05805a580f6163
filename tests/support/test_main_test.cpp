// What the test main sets up for every test process: a home of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace halvenor::test {
namespace {

namespace fs = std::filesystem;

// The value the process was started with: /proc keeps the environment as it came in.
std::string startedWith(const std::string& name) {
    // Entries are NUL-separated NAME=value pairs as the process received them, before the test
    // main's setenv calls replaced them.
    std::istringstream all(readFile("/proc/self/environ"));
    for (std::string entry; std::getline(all, entry, '\0');)
        if (entry.starts_with(name + "="))
            return entry.substr(name.size() + 1);
    // A variable absent at start gives an empty string.
    return "";
}

TEST(TestHome, HomeXdgAndTemporaryFoldersAreFreshPrivateFoldersThatChildrenInherit) {
    const std::vector<std::string> variables = {
        "HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
        "XDG_STATE_HOME", "LOCALAPPDATA",    "TMPDIR"};
    ASSERT_NE(std::getenv("HOME"), nullptr);
    // Every folder is a sibling under one root, so HOME's parent is that root.
    const fs::path root = fs::path(std::getenv("HOME")).parent_path();
    EXPECT_NE(std::getenv("HOME"), startedWith("HOME"));
    // The root was made before TMPDIR was redirected, so it lies under the TMPDIR the process
    // started with, or /tmp when there was none.
    const std::string systemTemp = startedWith("TMPDIR").empty() ? "/tmp" : startedWith("TMPDIR");
    EXPECT_TRUE(root.string().starts_with(systemTemp)) << root;
    EXPECT_EQ(fs::temp_directory_path(), fs::path(std::getenv("TMPDIR")));
    // Group and others get no access to the root.
    EXPECT_EQ(fs::status(root).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    std::string values;
    std::set<fs::path> folders;
    for (const auto& variable : variables) {
        const char* value = std::getenv(variable.c_str());
        ASSERT_NE(value, nullptr) << variable;
        EXPECT_EQ(fs::path(value).parent_path(), root) << variable << "=" << value;
        // Each folder must exist and be empty: nothing has been written to it before this test.
        EXPECT_TRUE(fs::is_directory(value) && fs::is_empty(value)) << variable << "=" << value;
        folders.insert(value);
        values += value + std::string("\n");
    }
    // As many distinct paths as variables shows that no two variables share a folder.
    EXPECT_EQ(folders.size(), variables.size());  // one folder each

    // A bus nobody serves, in the same folder.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus.starts_with("unix:path=" + root.string() + "/")) << bus;
    // The socket path is never created, so a client that tries the bus fails instead of reaching a
    // real one.
    EXPECT_FALSE(fs::exists(bus.substr(std::string("unix:path=").size())));

    std::vector<std::string> printenv = {"printenv"};
    printenv.insert(printenv.end(), variables.begin(), variables.end());
    printenv.push_back("DBUS_SESSION_BUS_ADDRESS");
    const auto child = runCommand(printenv);
    EXPECT_EQ(child.exitCode, 0);
    // printenv prints each value on its own line in argument order, so matching the collected
    // values plus the bus address shows the child inherited all of them.
    EXPECT_EQ(child.output, values + bus + "\n");
}

}  // namespace
}  // namespace halvenor::test
