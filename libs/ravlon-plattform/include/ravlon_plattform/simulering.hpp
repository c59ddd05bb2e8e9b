#pragma once
// Where the simulated parts of the system keep their state: the service
// manager's records, the login manager's sessions, the machine's registry
// values and the secure-attention events. All of it lives in files owned by
// root under one directory whose path is compiled in (a test build may set
// another through CMake); a test gives itself a private copy by mounting a
// fresh directory over it in a mount namespace of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::simulering {

using ravlon_grund::Result;

inline constexpr std::string_view kStateDir = RAVLON_SIM_STATE_DIR;

// The state directory and the folders inside it. Library functions take one,
// so unit tests can point them at a temporary folder; the program always
// uses standard().
struct SimRoot {
    std::filesystem::path dir;

    static SimRoot standard() { return {std::filesystem::path(kStateDir)}; }
    std::filesystem::path services() const { return dir / "tjanster"; }
    std::filesystem::path sessions() const { return dir / "sessioner"; }
    std::filesystem::path registry_file() const { return dir / "register" / "hklm"; }
    std::filesystem::path sas_events() const { return dir / "sas-handelser"; }
    std::filesystem::path shutdown_flag() const { return dir / "stanger-ner"; }
    std::filesystem::path firewall_tool() const { return dir / "brandvagg"; }
};

// Creates `dir` (and its missing parents) as directories of the effective
// user, mode 0700, or checks the one there: a real directory owned by the
// effective user that nobody else can write.
Result<void> ensure_state_dir(const std::filesystem::path& dir);

// Who may read a state file: its owner, or every user (for what anyone may
// ask the simulated system, such as whether it shuts down).
enum class Readers { Owner, Everyone };

// Writes `text` as the whole file (mode 0600, 0644 for everyone) through a
// synced temporary file renamed over it, so a reader never sees half of it.
Result<void> write_state_file(const std::filesystem::path& path, std::string_view text,
                              Readers readers = Readers::Owner);

// Lets every user pass through the state directory `dir` to a file whose
// name he knows (mode 0711); only its owner still lists or changes it.
Result<void> let_everyone_pass(const std::filesystem::path& dir);

// The whole file, read through one handle opened without following a link;
// none when it does not exist. Refused when it is not a regular file owned
// by the effective user.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path);

}  // namespace ravlon_plattform::simulering
