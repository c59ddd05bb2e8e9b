#pragma once
// The current user's own settings store, in place of the system's per-user
// registry hive: named text values under key paths, kept in one file of the
// user's configuration folder so that they survive the process.

#include <filesystem>
#include <optional>
#include <string>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::anvandarregister {

using ravlon_grund::Result;

class Store {
public:
    explicit Store(std::filesystem::path file) : file_(std::move(file)) {}
    // $XDG_CONFIG_HOME/ravlon/register, else $HOME/.config/ravlon/register.
    static Result<Store> for_current_user();

    const std::filesystem::path& file() const { return file_; }

    // None when the value (or the file) does not exist.
    Result<std::optional<std::string>> read(const std::string& key, const std::string& name) const;
    // Creates the key as needed; the file is replaced whole, never half written.
    Result<void> write(const std::string& key, const std::string& name, const std::string& value) const;
    // Removing a value that does not exist succeeds.
    Result<void> remove(const std::string& key, const std::string& name) const;

private:
    std::filesystem::path file_;
};

}  // namespace ravlon_plattform::anvandarregister
