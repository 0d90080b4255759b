#pragma once
// Temporary folders for tests: a fresh folder removed at the end of the test, the same folder set as HOME so that
// the data folder and its records land in it, and environment values restored when the test ends.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace ostrel::test {

// Sets (or, with nullptr, unsets) an environment variable and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A new, empty folder of its own (mkdtemp, so parallel test processes never share one), removed with its content.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ostrel-test") : path_(make(prefix)) {}
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    static std::filesystem::path make(std::string_view prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        return made ? std::filesystem::path(made) : std::filesystem::path();
    }

    std::filesystem::path path_;
};

// A TempDir that is HOME while the object lives.
class TempHome {
public:
    TempHome() : dir_("ostrel-home"), env_("HOME", dir_.path().c_str()) {}

    [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path data_dir() const {
        return path() / "Library" / "Application Support" / "KeelTwo";
    }

private:
    TempDir dir_;
    ScopedEnv env_;
};

// The whole content of a file as bytes; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace ostrel::test
