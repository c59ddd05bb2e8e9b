#pragma once
// The single-customer lock: only one guest session runs on the computer. The
// lock is a pipe that nobody talks to; holding its name is the lock, and the
// system releases it when the holder dies. The name is one that every account
// can take, so a holder counts only when it runs as this user or as root;
// another account's holder is passed by (Free), or a stranger who took the
// name first would keep the customer from ever connecting. Sessions of two
// ordinary accounts therefore no longer keep each other out.

#include <chrono>
#include <string_view>

#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/klocka.hpp"

namespace ravlon_guest::sparr {

inline constexpr std::string_view kLockPipeName = R"(\\.\pipe\ravlon-kundsession)";

// Shown when another session holds the lock.
inline constexpr std::string_view kBusyText =
    "En fjärrhjälpssession pågår redan på den här datorn. Avsluta den först, eller byt tekniker i det fönster som "
    "redan är öppet.";

inline constexpr std::chrono::milliseconds kAttemptInterval{250};
inline constexpr std::chrono::seconds kGiveUpAfter{10};

struct LockOutcome {
    // Free: no lock could be built, or another account holds the name; the
    // session goes ahead without one.
    enum class Kind { Free, Held, Busy };
    Kind kind = Kind::Free;
    // Held only for Held; resetting (or dropping) it frees the name.
    ravlon_grund::OwnedFd handle;
};

// One attempt.
LockOutcome try_lock_customer_session(std::string_view pipe_name = kLockPipeName);

// Tries every 250 ms; Busy once at least `give_up` (in whole seconds) has
// passed. Blocking: run it on the blocking pool.
LockOutcome wait_for_session_lock(std::string_view pipe_name = kLockPipeName,
                                  ravlon_grund::Clock& clock = ravlon_grund::real_clock(),
                                  ravlon_grund::Clock::Duration give_up = kGiveUpAfter);

}  // namespace ravlon_guest::sparr
