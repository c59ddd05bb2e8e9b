#pragma once
// Where the program keeps its files on this machine.
//
// The per-user folder ($HOME/ravlon) stands in for the shared temp folder of
// the customer's side; it is private to the user (0700, owned by the user) so
// that no other account can read or plant files in the customer's log. The
// protected directory belongs to root and its path is fixed: root roles never
// take a path from the environment.

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::sokvag {

using ravlon_grund::Result;

// The protected data directory of the root roles.
inline constexpr std::string_view protected_dir_path = "/var/lib/ravlon";
// Where an installed copy of the program lives.
inline constexpr std::string_view program_dir_path = "/opt/quarvell/ravlon";

// The running program's own file; none when the system cannot tell.
std::optional<std::filesystem::path> program_file();

// The user's home: $HOME when it is an absolute path, else the password entry.
Result<std::filesystem::path> home_dir();

// $HOME/ravlon, created 0700 when missing, refused unless it is a real
// directory (not a link) owned by this user that nobody else can write.
Result<std::filesystem::path> user_folder();

// The "log" folder inside user_folder(), with the same checks.
Result<std::filesystem::path> log_folder();

// Makes `dir` a private directory of the effective user: created 0700 if
// missing (the parent must exist), else it must be a directory, not a link,
// owned by the effective user; group and other permission bits are cleared.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace ravlon_plattform::sokvag
