#pragma once
// ravlon_capture::bakgrund — the desktop wallpaper is hidden while the screen
// is streamed, with the path to restore saved first, so that the next start
// repairs a run that ended without restoring it.

#include <memory>
#include <optional>
#include <string>

#include "ravlon_grund/error.hpp"

namespace ravlon_capture::bakgrund {

using ravlon_grund::Result;

inline constexpr const char* kProgramKey = "Software\\Quarvell\\RAVLON";
inline constexpr const char* kSavedValue = "SkrivbordsbildAttAterstalla";

// What hiding acts on: the desktop's wallpaper setting and the user's own
// settings store. The system's is system_environment(); tests bring a fake.
class Environment {
public:
    virtual ~Environment() = default;
    // "" when the desktop shows no wallpaper.
    virtual Result<std::string> current_wallpaper() = 0;
    // The desktop's record of the most recent wallpaper file.
    virtual std::optional<std::string> history_path() = 0;
    virtual bool is_regular_file(const std::string& path) = 0;
    virtual Result<void> set_wallpaper(const std::string& path) = 0;  // "" for none
    virtual Result<std::optional<std::string>> read_saved() = 0;
    virtual Result<void> save(const std::string& path) = 0;
    virtual Result<void> delete_saved() = 0;
};

std::shared_ptr<Environment> system_environment();

// While a non-empty guard lives the wallpaper stays hidden; dropping it
// restores the wallpaper, and keeps the saved entry when that fails.
class WallpaperGuard {
public:
    WallpaperGuard() = default;
    WallpaperGuard(std::string original, std::shared_ptr<Environment> env);
    WallpaperGuard(WallpaperGuard&& other) noexcept;
    WallpaperGuard& operator=(WallpaperGuard&& other) noexcept;
    WallpaperGuard(const WallpaperGuard&) = delete;
    WallpaperGuard& operator=(const WallpaperGuard&) = delete;
    ~WallpaperGuard();

    bool empty() const { return original_.empty(); }
    const std::string& original() const { return original_; }

private:
    void restore_wallpaper_on_drop();
    std::string original_;
    std::shared_ptr<Environment> env_;
};

// An empty guard when there was no wallpaper, or it could not be saved or hidden.
WallpaperGuard hide_wallpaper(std::shared_ptr<Environment> env = system_environment());

// Hides into `slot` unless it already holds a guard: an existing guard is
// kept, never dropped and made again (dropping it would restore mid-stream).
void ensure_hidden(std::optional<WallpaperGuard>& slot, std::shared_ptr<Environment> env = system_environment());

// At program start: puts back a wallpaper that an earlier run left hidden,
// and forgets the entry whether or not that worked.
void restore_leftover_wallpaper(Environment& env);
void restore_leftover_wallpaper();

}  // namespace ravlon_capture::bakgrund
