#pragma once
// namespace ravlon_guest::stadning: undoing the installation when a handed-over
// session is over: the secure-attention policy, the firewall rule, the
// protected files except the logs, the program files (at the next start) and
// the service's registration. Every step is tried whatever the steps before
// it did.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "ravlon_grund/error.hpp"

namespace ravlon_guest::stadning {

using ravlon_grund::Result;
using Path = std::filesystem::path;

inline constexpr std::string_view kSasOriginalName = "sas-original";
inline constexpr std::string_view kKeptSuffix = "-logg.txt";
inline constexpr std::string_view kFirewallRuleName = "RAVLON";
// The installers' lock in the protected directory: it stays, as the logs do,
// so that no installer waiting on it finds its file gone.
inline constexpr std::string_view kInstallLockName = "ravlon-installation.las";

// What the clean-up touches outside itself; the system's by system_ports().
struct CleanupPorts {
    std::function<std::optional<Path>()> sas_original_path;
    std::function<Result<void>(std::uint32_t)> set_sas_policy;
    std::function<Result<void>()> delete_sas_value;
    std::function<Result<void>()> delete_firewall_rule;
    std::function<std::optional<Path>()> protected_dir;
    std::function<std::optional<Path>()> installed_exe_path;
    std::function<std::optional<Path>()> install_dir;
    std::function<Result<void>(const Path&)> delete_at_reboot;
    std::function<Result<void>()> remove_old_service;
};

CleanupPorts system_ports();

// Whether the clean-up also stops and deletes the service: an installer that
// could not register it leaves a registration that is not its own.
enum class ServiceToo : std::uint8_t { No, Yes };

void cleanup(const CleanupPorts& ports, ServiceToo service = ServiceToo::Yes);
void cleanup(ServiceToo service = ServiceToo::Yes);

// Asks for `path` (a file or an empty directory) to be deleted at the next start.
Result<void> delete_at_reboot(const Path& path);

}  // namespace ravlon_guest::stadning
