#pragma once
// Facts about the machine: the values the start banner reports as the
// "Windows version", and the computer's name.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravlon_plattform::system {

inline constexpr std::string_view os_release_path = "/etc/os-release";

// One version value by its Windows name, read from os-release (and uname for
// "CurrentBuild"):
//   ProductName -> PRETTY_NAME, EditionID -> VARIANT_ID, DisplayVersion -> VERSION_ID,
//   CurrentBuild -> the kernel release, InstallationType and anything else -> none.
// "?" when the value is missing or empty. At most 256 characters; bytes that
// are not UTF-8 become U+FFFD.
std::string version_value(std::string_view name,
                          const std::filesystem::path& os_release = std::filesystem::path(os_release_path));

// The machine's host name; none when the system gives none.
std::optional<std::string> host_name();

// COMPUTERNAME when set to valid text, else the host name, else "".
std::string computer_name();

// The processors the calling thread may run on (a thread started later gets
// the same), at least 1: fewer than the machine has when the process is held
// to some of them. The machine's count when the system does not say.
std::uint32_t usable_processors();

}  // namespace ravlon_plattform::system
