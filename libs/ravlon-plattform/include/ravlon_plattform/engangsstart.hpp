#pragma once
// A run-once entry: the program started once at the user's next logon, with
// one argument, as the system's run-once list of the current user does it.
//
// Simulated with an XDG autostart entry ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart), which the desktop session starts at logon. The system
// deletes a run-once entry before it starts the program; the desktop session
// does not, so the started program removes the entry (remove_entry) first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::engangsstart {

using ravlon_grund::Result;

inline constexpr std::string_view entry_file_name = "ravlon.desktop";

// Where this user's entry lives; none without a home directory.
std::optional<std::filesystem::path> entry_path();

// The entry's text: `program` quoted as one argument, then `argument`.
std::string entry_text(const std::filesystem::path& program, std::string_view argument);

// Writes the entry at `entry` (its folder created when missing), private to the
// user. An entry already there is replaced.
Result<void> write_entry(const std::filesystem::path& entry, const std::filesystem::path& program,
                         std::string_view argument);

// Removes the entry; a missing one is no error.
Result<void> remove_entry(const std::filesystem::path& entry);

}  // namespace ravlon_plattform::engangsstart
