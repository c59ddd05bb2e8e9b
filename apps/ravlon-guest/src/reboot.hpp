#pragma once
// Restart survival: where the protected data lives, whether this start came
// after a restart, and whether the machine is shutting down.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "ravlon_plattform/simulering.hpp"

namespace ravlon_guest::reboot {

// The protected data directory (fixed; root roles never take it from the
// environment). Creates nothing.
std::optional<std::filesystem::path> protected_dir();

// True when an argument after the program name is exactly "--efter-omstart".
bool is_after_restart(std::span<const std::string> args);
// The same for the process's own arguments (see main::set_arguments).
bool is_after_restart();

}  // namespace ravlon_guest::reboot

// The agent's own check, here because the desktop's environment asks it too.
namespace ravlon_guest::agent {

// The machine is shutting down, as the service manager's state says.
bool system_is_shutting_down();
// The same over the state in `root` (tests).
bool system_is_shutting_down(const ravlon_plattform::simulering::SimRoot& root);

}  // namespace ravlon_guest::agent
