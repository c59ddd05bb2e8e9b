#pragma once
// The program entry shared by every role: role choice, log file and filter,
// panic hook, start banner and dispatch.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "panik.hpp"
#include "program.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_logg/filter.hpp"

namespace ravlon_guest::main {

using ravlon_grund::Error;
using ravlon_grund::Result;

inline constexpr std::string_view kPipeArgumentPrefix = R"(\\.\pipe\ravlon-)";

enum class RoleKind { Customer = 0, InputHelper = 1, Installer = 2, Service = 3, Agent = 4, Window = 5 };

struct Role {
    RoleKind kind = RoleKind::Customer;
    std::string pipe;  // for InputHelper, Installer and Window
    bool operator==(const Role&) const = default;
};

// What a role does at start-up.
struct RoleSettings {
    std::optional<std::string_view> upload_label;  // none: no upload
    std::optional<std::string_view> log_file;      // none: no file
    bool protected_folder = false;                 // the file is in the protected directory
    std::optional<std::string_view> result_name;   // logs its result under this name
};

// The role from the arguments after the program name.
Role parse_role(std::span<const std::string> args);
// Begins with the product's pipe prefix (byte for byte) and holds no "..";
// since the name becomes a socket path here, "/" and NUL are refused too.
bool is_valid_pipe_argument(std::string_view text);

RoleSettings role_settings(RoleKind kind, bool after_restart);

// The roles that run elevated (as root).
bool runs_as_root(RoleKind kind);

// RAVLON_LOGG_UPPLADDNING: "av" in any case (exactly two characters) switches
// the upload off; anything else, or unset, leaves it on.
bool upload_switched_off(const char* value);

// 128 random bits as 32 lower-case hexadecimal digits.
std::string new_run_id();

// Logs an error as ERROR "<role> misslyckades: <err>: <cause>..." and passes the result on.
Result<void> log_role_result(std::string_view role_name, Result<void> result);

// The fixed directives added to a filter; a fixed text that did not parse is a
// programming error ("giltig loggnivå").
ravlon_logg::logg::Filter append_log_directives(ravlon_logg::logg::Filter filter);
ravlon_logg::logg::Directive expect_log_level(Result<ravlon_logg::logg::Directive> directive);

Error context_connect(Error e);
Error context_open_service_manager(Error e);

// What a test driver puts in place of the program's own behaviour: the crash
// box, and a step run just before the role (a panic on purpose, say).
struct StartHooks {
    ErrorBox error_box = show_error_box;
    std::function<void()> before_role;
};

// main::main: the whole start-up and the role. `args` excludes the program name.
Result<void> run(std::vector<std::string> args, StartHooks hooks = {});

}  // namespace ravlon_guest::main
