#pragma once
// The single-customer lock: only one guest session runs for a customer. The
// lock has two parts that nobody talks to; the system lets go of both when
// the holder dies:
//   - a pipe name, held by every session. Every account can take it, so a
//     holder counts only when it runs as this user, as root (an elevated
//     session or an agent) or as the session's customer; another account's
//     holder is passed by, or a stranger who took the name first would keep
//     the customer from ever connecting;
//   - a lock file in the customer's own runtime folder, which no other account
//     can reach: the customer's sessions and the agent's on his behalf all
//     take it, so a stranger holding the name cannot make them run side by
//     side either. Where the folder is missing, the name alone is the lock.
// Sessions of two ordinary accounts do not keep each other out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_plattform/anvandarsparr.hpp"

namespace ravlon_guest::sparr {

inline constexpr std::string_view kLockPipeName = R"(\\.\pipe\ravlon-kundsession)";
inline constexpr std::string_view kLockFileName = "ravlon-kundsession.las";

// Shown when another session holds the lock.
inline constexpr std::string_view kBusyText =
    "En fjärrhjälpssession pågår redan på den här datorn. Avsluta den först, eller byt tekniker i det fönster som "
    "redan är öppet.";

inline constexpr std::chrono::milliseconds kAttemptInterval{250};
inline constexpr std::chrono::seconds kGiveUpAfter{10};

// Where the lock lies and whose it is.
struct LockPlace {
    LockPlace() = default;
    LockPlace(std::string_view pipe, std::optional<std::uint32_t> customer_uid = std::nullopt,
              std::filesystem::path root = std::filesystem::path(ravlon_plattform::anvandarsparr::kRuntimeRoot))
        : pipe_name(pipe), customer(customer_uid), runtime_root(std::move(root)) {}

    std::string pipe_name{kLockPipeName};
    // The customer the session is for: this process's own user, or the one a
    // root process acts for; none when he could not be found (then only the
    // name is taken).
    std::optional<std::uint32_t> customer;
    std::filesystem::path runtime_root{ravlon_plattform::anvandarsparr::kRuntimeRoot};
};

// The lock for this process's own user.
LockPlace own_lock_place();

struct LockOutcome {
    // Free: no lock could be built, or another account holds the name and
    // the customer's own lock file could not be had either; the session goes
    // ahead without one.
    enum class Kind { Free, Held, Busy };
    Kind kind = Kind::Free;
    // Held only for Held; resetting (or dropping) them frees the lock.
    ravlon_grund::OwnedFd handle;         // the name, when this session has it
    ravlon_grund::OwnedFd customer_file;  // the customer's lock file, when there is one
};

// One attempt.
LockOutcome try_lock_customer_session(const LockPlace& place = own_lock_place());

// Tries every 250 ms; Busy once at least `give_up` (in whole seconds) has
// passed. Blocking: run it on the blocking pool.
LockOutcome wait_for_session_lock(const LockPlace& place = own_lock_place(),
                                  ravlon_grund::Clock& clock = ravlon_grund::real_clock(),
                                  ravlon_grund::Clock::Duration give_up = kGiveUpAfter);

}  // namespace ravlon_guest::sparr
