/*
 * Hides the desktop wallpaper for a session and puts it back afterwards, keeping a saved record so
 * that a run that ends without restoring can be undone at the next start. hide_wallpaper reads the
 * current setting, prefers the history file when it names an existing regular file, saves that
 * path through the Environment before clearing the wallpaper, and returns a WallpaperGuard that
 * owns it. The guard restores on destruction or move-assignment and deletes the record only after
 * a successful restore. restore_leftover_wallpaper handles a record left behind and deletes it
 * whether or not setting the wallpaper succeeds.
 */
#include "ravlon_capture/bakgrund.hpp"

#include <filesystem>

#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/anvandarregister.hpp"
#include "ravlon_plattform/skrivbordsbild.hpp"

namespace ravlon_capture::bakgrund {
namespace {

constexpr const char* kTarget = "ravlon_capture::bakgrund";
using ravlon_grund::log::field;

// Each store method opens the current user's store afresh and passes on its error unchanged when
// that fails.
class SystemEnvironment final : public Environment {
public:
    Result<std::string> current_wallpaper() override { return ravlon_plattform::skrivbordsbild::current(); }
    std::optional<std::string> history_path() override { return ravlon_plattform::skrivbordsbild::history_path(); }
    bool is_regular_file(const std::string& path) override {
        // The error_code overload makes a missing or unreadable path give false instead of
        // throwing.
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec);
    }
    Result<void> set_wallpaper(const std::string& path) override { return ravlon_plattform::skrivbordsbild::set(path); }
    Result<std::optional<std::string>> read_saved() override {
        auto store = ravlon_plattform::anvandarregister::Store::for_current_user();
        if (!store) return tl::unexpected(store.error());
        return store->read(kProgramKey, kSavedValue);
    }
    Result<void> save(const std::string& path) override {
        auto store = ravlon_plattform::anvandarregister::Store::for_current_user();
        if (!store) return tl::unexpected(store.error());
        return store->write(kProgramKey, kSavedValue, path);
    }
    Result<void> delete_saved() override {
        auto store = ravlon_plattform::anvandarregister::Store::for_current_user();
        if (!store) return tl::unexpected(store.error());
        return store->remove(kProgramKey, kSavedValue);
    }
};

}  // namespace

std::shared_ptr<Environment> system_environment() {
    // A function-local static is built once, with thread-safe initialisation, so every caller
    // shares the same instance.
    static auto env = std::make_shared<SystemEnvironment>();
    return env;
}

WallpaperGuard::WallpaperGuard(std::string original, std::shared_ptr<Environment> env)
    : original_(std::move(original)), env_(std::move(env)) {}

// The exchange leaves the moved-from guard's original empty, so its destructor returns early and
// the wallpaper is restored only once.
WallpaperGuard::WallpaperGuard(WallpaperGuard&& other) noexcept
    : original_(std::exchange(other.original_, {})), env_(std::move(other.env_)) {}

WallpaperGuard& WallpaperGuard::operator=(WallpaperGuard&& other) noexcept {
    if (this != &other) {
        // Whatever this guard was holding is restored first, so taking over the other guard's
        // wallpaper never loses one.
        restore_wallpaper_on_drop();
        original_ = std::exchange(other.original_, {});
        env_ = std::move(other.env_);
    }
    return *this;
}

WallpaperGuard::~WallpaperGuard() { restore_wallpaper_on_drop(); }

void WallpaperGuard::restore_wallpaper_on_drop() {
    // An empty original means there is nothing to restore: a default guard, one already restored,
    // or one moved from.
    if (original_.empty() || !env_) return;
    // Cleared before the attempt, so a later call, such as the destructor after a failed restore,
    // does nothing.
    const std::string original = std::exchange(original_, {});
    // On failure the saved record is kept, so restore_leftover_wallpaper can retry it at the next
    // start.
    if (auto r = env_->set_wallpaper(original); !r) {
        LOG_ERROR(kTarget, "kunde inte återställa skrivbordsbilden -- posten ligger kvar och nästa start försöker igen",
                  field("err", r.error()), field("original", original));
        return;
    }
    (void)env_->delete_saved();
    LOG_INFO(kTarget, "skrivbordsbilden är återställd");
}

WallpaperGuard hide_wallpaper(std::shared_ptr<Environment> env) {
    // The current setting decides whether there is anything to hide; the
    // history only names the file behind a wallpaper that is shown now.
    auto current = env->current_wallpaper();
    if (!current) {
        LOG_DEBUG(kTarget, "skrivbordsbilden gick inte att läsa, låter den vara", field("err", current.error()));
        return {};
    }
    if (current->empty()) {
        LOG_DEBUG(kTarget, "ingen skrivbordsbild att dölja");
        return {};
    }
    std::string original = *current;
    // The history path replaces the current value only when it is non-empty and names a regular
    // file.
    if (auto h = env->history_path(); h && !h->empty() && env->is_regular_file(*h)) original = *h;
    // The record is written before the wallpaper is cleared, so a run that stops after clearing
    // still leaves something to restore from.
    if (auto s = env->save(original); !s) {
        LOG_WARN(kTarget, "kunde inte spara skrivbordsbilden, låter den vara", field("err", s.error()));
        return {};
    }
    if (auto r = env->set_wallpaper(""); !r) {
        LOG_WARN(kTarget, "kunde inte dölja skrivbordsbilden", field("err", r.error()));
        (void)env->delete_saved();
        return {};
    }
    LOG_INFO(kTarget, "skrivbordsbilden är dold under sessionen", field("original", original));
    return WallpaperGuard(std::move(original), std::move(env));
}

void ensure_hidden(std::optional<WallpaperGuard>& slot, std::shared_ptr<Environment> env) {
    // A non-empty guard is kept as it is; an absent or empty one, for example after an earlier
    // failure, gets a fresh attempt.
    if (slot && !slot->empty()) return;
    slot = hide_wallpaper(std::move(env));
}

void restore_leftover_wallpaper(Environment& env) {
    auto saved = env.read_saved();
    // Returns when the read failed, no value is stored, or the stored path is empty.
    if (!saved || !*saved || (*saved)->empty()) return;
    const std::string& original = **saved;
    LOG_INFO(kTarget, "en tidigare körning hann inte återställa skrivbordsbilden", field("original", original));
    // The record is deleted even when setting fails, so a wallpaper that cannot be restored is not
    // retried at every start.
    if (auto r = env.set_wallpaper(original); !r) {
        LOG_WARN(kTarget, "kunde inte återställa, glömmer posten", field("err", r.error()));
    } else {
        LOG_INFO(kTarget, "skrivbordsbilden är återställd");
    }
    (void)env.delete_saved();
}

void restore_leftover_wallpaper() { restore_leftover_wallpaper(*system_environment()); }

}  // namespace ravlon_capture::bakgrund
