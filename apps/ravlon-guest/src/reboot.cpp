/*
 * Answers three restart questions: where the protected data lives, whether the arguments mark a
 * start after a restart, and whether the service manager reports a shutdown. The last two each
 * come in one form over explicit input, for tests, and one over the process's own state.
 */
#include "reboot.hpp"

#include <algorithm>

#include "program.hpp"
#include "ravlon_plattform/sokvag.hpp"
#include "ravlon_plattform/tjanstehanterare.hpp"

namespace ravlon_guest::reboot {

std::optional<std::filesystem::path> protected_dir() {
    // Always has a value: the fixed platform path, never read from the environment.
    return std::filesystem::path(ravlon_plattform::sokvag::protected_dir_path);
}

bool is_after_restart(std::span<const std::string> args) {
    return std::ranges::any_of(args, [](const std::string& a) { return a == "--efter-omstart"; });
}

bool is_after_restart() { return is_after_restart(main::arguments()); }

}  // namespace ravlon_guest::reboot

namespace ravlon_guest::agent {

bool system_is_shutting_down() { return system_is_shutting_down(ravlon_plattform::simulering::SimRoot::standard()); }

bool system_is_shutting_down(const ravlon_plattform::simulering::SimRoot& root) {
    return ravlon_plattform::tjanstehanterare::Manager(root).shutting_down();
}

}  // namespace ravlon_guest::agent
