#pragma once
// The desktop's wallpaper setting. An X server without a desktop environment
// has none (the root window's background is the nearest notion), so this is a
// simulation with the system's behaviour: a current wallpaper path ("" for
// none), the desktop's record of the most recent wallpaper file, and calls
// that can fail.

#include <optional>
#include <string>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::skrivbordsbild {

using ravlon_grund::Result;

// The current wallpaper's path; "" when the desktop shows none.
Result<std::string> current();
// Sets the wallpaper ("" for none), written to the profile and announced.
Result<void> set(const std::string& path);
// The most recent wallpaper file in the desktop's history, if it recorded one.
std::optional<std::string> history_path();

// The simulated system.
void simulate(std::string current, std::optional<std::string> history);
void simulate_failures(bool reading_fails, bool setting_fails);

}  // namespace ravlon_plattform::skrivbordsbild
