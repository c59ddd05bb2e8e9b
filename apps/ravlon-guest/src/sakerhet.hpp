#pragma once
// Security helpers of the root roles and the protected data directory.
//
// The program was designed around accounts named by security identifiers and
// objects guarded by access lists. Here an account is its uid, written in
// decimal where an identifier's text was ("0" is root, and root stands for
// both the system account and the administrators), and an access list comes
// down to what Linux has for files and sockets: an owner, a mode, and for
// pipes the uids a server admits (checked with SO_PEERCRED). An access list
// text is still what callers pass, so that every object's rule reads the same
// everywhere; security_attributes_from_sddl turns the few forms in use into
// that owner and mode, and refuses any other.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/skyddad.hpp"

namespace ravlon_guest::sakerhet {

using ravlon_grund::Result;

// The owners a protected directory may already have: root alone.
inline constexpr std::string_view kTrustedOwners[] = {"0"};

// Owner root, root and nobody else may enter; inherited by what is made inside.
inline constexpr std::string_view kProtectedDirSddl = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// True when the process runs as root.
bool is_user_admin();

// The owner of the object behind an open descriptor, as decimal uid text.
Result<std::string> owner_sid_string(int fd);

// The effective user of this process, as decimal uid text.
Result<std::string> process_user_sid_string();

// What an access list text comes to on Linux.
struct SecurityAttributes {
    uid_t owner = 0;                 // the object's owner (and its group is the owner's when root)
    mode_t mode = 0600;              // 0600 or 0700 for a directory; 0666/0777 when interactive users may use it
    std::vector<uid_t> peers;        // who a pipe's server admits; root is always among them
    bool interactive_users = false;  // anyone logged in: the server must check the peer's session itself
    bool directory = false;          // the rule is inherited by what is created inside

    bool admits(uid_t uid) const;
    bool operator==(const SecurityAttributes&) const = default;
};

// Reads the forms the program uses: an optional owner ("O:BA", "O:SY" or a
// uid), "D:" with the flags "P", "AI" or "PAI", and entries
// "(A;<inheritance>;FA;;;<who>)" where who is SY, BA, IU or a uid. An entry
// for more than one ordinary user has no owner-and-mode form and is refused.
// Error: "kunde inte tolka säkerhetsbeskrivningen "<sddl>": <why>".
Result<SecurityAttributes> security_attributes_from_sddl(std::string_view sddl);

// Root and one user: "D:P(A;;FA;;;SY)(A;;FA;;;<sid>)".
std::string user_only_sddl(std::string_view sid);

// Opens an existing directory without following a link at `path` itself:
// "{} är en katalogkoppling -- vägrar" for a link, "{} är ingen katalog" for
// anything else that is not a directory. With `for_security_change` the
// descriptor can list and change the directory; without it it can only be
// looked at.
Result<ravlon_grund::OwnedFd> open_directory_handle(const std::filesystem::path& path, bool for_security_change);

// The file system calls of ensure_protected_dir that decide its course; tests
// replace some to make the races and failures that cannot be staged for real.
class DirectoryCalls {
public:
    virtual ~DirectoryCalls() = default;
    virtual ravlon_plattform::skyddad::SysResult<std::optional<ravlon_plattform::skyddad::Status>> status_of(
        const std::filesystem::path& path);
    virtual ravlon_plattform::skyddad::SysResult<void> make_directory(const std::filesystem::path& path, mode_t mode);
    virtual ravlon_plattform::skyddad::SysResult<void> rename_no_replace(const std::filesystem::path& from,
                                                                         const std::filesystem::path& to);
};

// Makes sure that a directory owned by root, mode 0700, with no access list
// stands at `dir`, holding nothing that another account put there:
//  - what stands there (never following a link) is kept only when it is a
//    directory owned by root; anything else is renamed aside to
//    "<dir>.ej-betrodd-<pid>-<ns since 1970>" with a warning;
//  - a new one is made; when someone else made one first, the next of at most
//    five attempts judges that one;
//  - the kept or new directory is sealed (owner, group, mode, access lists) and
//    then swept: links, hard links, FIFOs and anything another account owns are
//    removed, so that no file the root roles write there can be a planted link.
Result<void> ensure_protected_dir(const std::filesystem::path& dir);
Result<void> ensure_protected_dir(const std::filesystem::path& dir, DirectoryCalls& calls);

}  // namespace ravlon_guest::sakerhet
