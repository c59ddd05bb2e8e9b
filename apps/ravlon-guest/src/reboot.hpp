#pragma once
// Restart survival: where the protected data lives and whether this start
// came after a restart.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ravlon_guest::reboot {

// The protected data directory (fixed; root roles never take it from the
// environment). Creates nothing.
std::optional<std::filesystem::path> protected_dir();

// True when an argument after the program name is exactly "--efter-omstart".
bool is_after_restart(std::span<const std::string> args);
// The same for the process's own arguments (see main::set_arguments).
bool is_after_restart();

}  // namespace ravlon_guest::reboot
