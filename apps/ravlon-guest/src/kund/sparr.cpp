#include "kund/sparr.hpp"

#include <utility>

#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/skyddad.hpp"

namespace ravlon_guest::sparr {

namespace {
namespace rlog = ravlon_grund::log;
constexpr std::string_view kLogTarget = "ravlon_guest::sparr";
}  // namespace

LockOutcome try_lock_customer_session(std::string_view pipe_name) {
    // A lock that cannot even be built must not keep the customer from help:
    // without it the session goes ahead unlocked.
    auto held = ravlon_plattform::ror::hold_name(pipe_name);
    if (!held) {
        LOG_WARN(kLogTarget, "kunde inte bygga DACL för sessionsspärren, släpper igenom",
                 rlog::field("err", held.error()));
        return {LockOutcome::Kind::Free, {}};
    }
    if (*held) return {LockOutcome::Kind::Held, std::move(**held)};
    // The name is one every account can take. Only a holder that runs as this
    // user or as root (an elevated session) is another customer session;
    // anyone else must not keep the customer from help by taking it first.
    auto holder = ravlon_plattform::ror::holder_of(pipe_name);
    if (holder && *holder && **holder != ravlon_plattform::skyddad::effective_uid() && **holder != 0) {
        LOG_WARN(kLogTarget, "sessionsspärren hålls av ett annat konto, går vidare utan den",
                 rlog::field("uid", static_cast<std::uint64_t>(**holder)));
        return {LockOutcome::Kind::Free, {}};
    }
    return {LockOutcome::Kind::Busy, {}};
}

LockOutcome wait_for_session_lock(std::string_view pipe_name, ravlon_grund::Clock& clock,
                                  ravlon_grund::Clock::Duration give_up) {
    const auto start = clock.now();
    for (;;) {
        auto outcome = try_lock_customer_session(pipe_name);
        if (outcome.kind != LockOutcome::Kind::Busy) return outcome;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
        if (whole >= give_up) {
            LOG_INFO(kLogTarget, "en annan kundsession pågår på datorn", rlog::field("namn", pipe_name));
            return outcome;
        }
        clock.sleep_thread_until(clock.now() + kAttemptInterval);
    }
}

}  // namespace ravlon_guest::sparr
