/*
 * Makes a temporary directory that only the process that created it removes, swaps an environment
 * variable for the life of an object, and reads or writes whole files as raw bytes.
 */
#include "tests/support/temp_dir.h"

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace halvenor::test {

TempDir::TempDir(const std::string& prefix) : owner_(getpid()) {
    // mkdtemp fills in the trailing XXXXXX in the buffer itself, so after the call pattern names
    // the directory it created.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // A forked child that exits runs this destructor too; only the process whose pid was recorded
    // at construction removes the tree.
    if (getpid() != owner_)
        return;
    // Removal errors are swallowed so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // hadValue_ records whether the name was set at all, so an old empty value is restored as set
    // rather than unset.
    if (const char* old = std::getenv(name_.c_str())) {
        hadValue_ = true;
        oldValue_ = old;
    }
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (hadValue_)
        setenv(name_.c_str(), oldValue_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Checked after the write, so a file that could not be opened and a write that failed both
    // throw.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace halvenor::test
