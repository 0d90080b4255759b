#pragma once
// A fresh temporary folder set as HOME for one test, so that the data folder and role.json land in it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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

class TempHome {
public:
    TempHome() : path_(make()), env_("HOME", path_.c_str()) {}
    ~TempHome() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path data_dir() const {
        return path_ / "Library" / "Application Support" / "KeelTwo";
    }

private:
    static std::filesystem::path make() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-home-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        return made ? std::filesystem::path(made) : std::filesystem::path();
    }

    std::filesystem::path path_;
    ScopedEnv env_;
};

}  // namespace ostrel::test
