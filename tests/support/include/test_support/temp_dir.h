#pragma once
// Temporary folders for tests: a fresh folder removed at the end of the test, the same folder set as HOME so that
// the data folder and its records land in it, and environment values restored when the test ends.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ostrel::test {

// Sets (or, with nullptr or nullopt, unsets) an environment variable and restores the old value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const char* name, const char* value)
        : ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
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
// A folder that other accounts must enter (the tests run PostgreSQL as an unprivileged account) lies directly under
// /tmp with mode 0755; the test stops at once if the folder cannot be made.
class TempDir {
public:
    enum class Access { OwnerOnly, OthersMayEnter };

    explicit TempDir(std::string_view prefix = "ostrel-test", Access access = Access::OwnerOnly)
        : path_(make(prefix, access)) {}
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    static std::filesystem::path make(std::string_view prefix, Access access) {
        const std::filesystem::path parent =
            access == Access::OthersMayEnter ? std::filesystem::path("/tmp") : std::filesystem::temp_directory_path();
        std::string pattern = (parent / prefix).string() + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        if (access == Access::OthersMayEnter) ::chmod(pattern.c_str(), 0755);
        return pattern;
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
