#pragma once
// The installer role (`--installera <pipe>`): started with raised rights by
// the customer process, it takes the return record over the install pipe
// from that process only, installs the program and its service, and answers
// on the same pipe whether the service runs. A failure after the
// secure-attention policy was changed runs the service's clean-up, so no
// changed policy outlives a failed install. One installer at a time: the
// check for a running service and the install hold the installers' lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "aterkomst.hpp"
#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"
#include "tjanst/stadning.hpp"

namespace ravlon_guest::installera {

using ravlon_grund::Result;
using Path = std::filesystem::path;

inline constexpr std::string_view kServiceDisplayName = "Quarvell RAVLON fjärrhjälp";
inline constexpr std::string_view kInstalledExeName = "ravlon-guest";

// The saved secure-attention setting: the value was missing, or it was this.
struct Saknades {
    bool operator==(const Saknades&) const = default;
};
struct Var {
    std::uint32_t value = 0;
    bool operator==(const Var&) const = default;
};
using SasOriginal = std::variant<Saknades, Var>;
// "saknades", or the value in decimal; no line end.
std::string sas_original_text(const SasOriginal& original);

std::optional<Path> install_dir();
std::optional<Path> installed_exe_path();
std::optional<Path> sas_original_path();
Result<void> set_sas_policy(std::uint32_t value);
Result<void> run_netsh(const std::vector<std::string>& args);
Result<void> delete_firewall_rule();
// The firewall tool's arguments that allow `exe` in.
std::vector<std::string> add_rule_arguments(const Path& exe);
// Stops and deletes a registered service that is not running. One that runs
// (or is starting) carries a session, maybe another account's on this
// computer, and is refused with kRunningServiceText, untouched.
Result<void> remove_old_service();
inline constexpr std::string_view kRunningServiceText =
    "tjänsten RAVLON kör redan en annan fjärrhjälpssession på datorn och lämnas orörd";

// The installers' lock (stadning::kInstallLockName in the open directory
// `dir`), waited for at most `bound`: its descriptor holds it. Another installer's install may take
// an older service's stop, the copy and the service's start.
inline constexpr std::chrono::seconds kInstallLockWait{90};
inline constexpr std::string_view kLockBusyText = "en annan installation pågår och blev inte klar i tid";
Result<ravlon_grund::OwnedFd> lock_installation(int dir, std::chrono::milliseconds bound);

// The customer-session file's text: "<session>\n<user>\n".
std::string kundsession_text(std::uint32_t session, std::string_view user);

// The pending file operations without the pairs that would delete the
// installation under `dir`.
struct PendingFilter {
    std::vector<std::string> kept;
    std::vector<std::string> sources;  // of every complete pair
    std::size_t removed = 0;
};
PendingFilter filter_pending(const std::vector<std::string>& entries, const Path& dir);

// Whether the pipe's server is the process its name ends with, running this
// program's file.
Result<std::uint32_t> expected_server(std::string_view pipe);
Result<void> check_server(std::string_view pipe, std::int32_t actual, const std::string& server_image,
                          const std::string& own_image);

// What the installer does outside itself; system_ports() is the machine's.
struct InstallerPorts {
    std::function<bool()> is_admin;
    std::function<Result<ravlon_grund::OwnedFd>(std::string_view pipe)> connect;
    std::function<Result<std::int32_t>(int fd)> server_pid;
    std::function<Result<std::string>(std::int32_t pid)> image_of;
    std::function<Result<std::string>()> own_image;
    std::function<Result<void>()> prepare_protected_dir;
    // Held from the check for a running service until that service runs.
    std::function<Result<ravlon_grund::OwnedFd>()> lock_installation;
    std::function<Result<void>()> remove_old_service;
    std::function<Result<void>(const reboot::Aterkomst&)> write_return_file;
    std::function<Result<void>()> write_customer_session;
    std::function<Result<void>()> copy_program;
    std::function<Result<void>()> undo_pending_deletions;
    std::function<Result<void>()> save_and_set_sas;
    std::function<Result<void>()> add_firewall_rule;
    std::function<Result<void>()> register_service;
    std::function<Result<void>()> start_service;
    std::function<void(stadning::ServiceToo)> cleanup;
};

InstallerPorts system_ports();

Result<void> run_installer(std::string_view pipe, const InstallerPorts& ports);
Result<void> run_installer(std::string_view pipe);

}  // namespace ravlon_guest::installera
