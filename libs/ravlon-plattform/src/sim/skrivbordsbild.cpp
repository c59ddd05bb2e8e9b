/*
 * Simulates the desktop wallpaper in process-wide state guarded by one mutex. current and set read
 * and change the picture, and history_path gives the last non-empty picture that was set. simulate
 * and simulate_failures preset that state or make reading or setting fail.
 */
#include "ravlon_plattform/skrivbordsbild.hpp"

#include <mutex>

namespace ravlon_plattform::skrivbordsbild {
namespace {

struct Desktop {
    std::mutex mutex;
    std::string current;
    std::optional<std::string> history;
    bool reading_fails = false;
    bool setting_fails = false;
};
Desktop& desk() {
    static Desktop d;
    return d;
}

}  // namespace

Result<std::string> current() {
    std::lock_guard lock(desk().mutex);
    if (desk().reading_fails) return ravlon_grund::fail("skrivbordsbilden gick inte att läsa");
    return desk().current;
}

Result<void> set(const std::string& path) {
    std::lock_guard lock(desk().mutex);
    // A failing set changes neither the current picture nor the history.
    if (desk().setting_fails) return ravlon_grund::fail("skrivbordsbilden gick inte att ändra");
    desk().current = path;
    // Setting an empty path clears the current picture but keeps the history, so set("a") followed
    // by set("") leaves current "" and history "a".
    if (!path.empty()) desk().history = path;
    return {};
}

std::optional<std::string> history_path() {
    std::lock_guard lock(desk().mutex);
    return desk().history;
}

void simulate(std::string current, std::optional<std::string> history) {
    std::lock_guard lock(desk().mutex);
    desk().current = std::move(current);
    desk().history = std::move(history);
}

void simulate_failures(bool reading_fails, bool setting_fails) {
    std::lock_guard lock(desk().mutex);
    desk().reading_fails = reading_fails;
    desk().setting_fails = setting_fails;
}

}  // namespace ravlon_plattform::skrivbordsbild
