#include "kund/sparr.hpp"

#include <utility>

#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/skyddad.hpp"

namespace ravlon_guest::sparr {

namespace {
namespace rlog = ravlon_grund::log;
constexpr std::string_view kLogTarget = "ravlon_guest::sparr";

// The customer's own lock file: busy when another session holds it; no
// descriptor when there is no customer or no folder of his to put it in.
struct CustomerFile {
    bool busy = false;
    ravlon_grund::OwnedFd fd;
};

CustomerFile take_customer_file(const LockPlace& place) {
    if (!place.customer) return {};
    auto taken = ravlon_plattform::anvandarsparr::take(*place.customer, kLockFileName, place.runtime_root);
    if (!taken) {
        LOG_DEBUG(kLogTarget, "kundens låsfil gick inte att ta, bara namnet spärrar",
                  rlog::field("err", taken.error()));
        return {};
    }
    if (!*taken) return {true, {}};
    return {false, std::move(**taken)};
}

// Whether the holder of the name is another guest session of this customer:
// one of this user, of root (elevated, or an agent), or of the customer.
bool holder_is_a_session(std::uint32_t holder, const LockPlace& place) {
    return holder == ravlon_plattform::skyddad::effective_uid() || holder == 0 ||
           (place.customer && holder == *place.customer);
}

// Without the name: held on the customer's file alone when there is one.
LockOutcome without_the_name(CustomerFile file) {
    if (!file.fd) return {LockOutcome::Kind::Free, {}, {}};
    return {LockOutcome::Kind::Held, {}, std::move(file.fd)};
}

}  // namespace

LockPlace own_lock_place() {
    LockPlace place;
    place.customer = ravlon_plattform::skyddad::effective_uid();
    return place;
}

LockOutcome try_lock_customer_session(const LockPlace& place) {
    auto file = take_customer_file(place);
    if (file.busy) return {LockOutcome::Kind::Busy, {}, {}};
    // A lock that cannot even be built must not keep the customer from help:
    // without it the session goes ahead unlocked.
    auto held = ravlon_plattform::ror::hold_name(place.pipe_name);
    if (!held) {
        LOG_WARN(kLogTarget, "kunde inte bygga DACL för sessionsspärren, släpper igenom",
                 rlog::field("err", held.error()));
        return without_the_name(std::move(file));
    }
    if (*held) return {LockOutcome::Kind::Held, std::move(**held), std::move(file.fd)};
    // The name is one every account can take: anyone else must not keep the
    // customer from help by taking it first.
    auto holder = ravlon_plattform::ror::holder_of(place.pipe_name);
    if (holder && *holder && !holder_is_a_session(**holder, place)) {
        LOG_WARN(kLogTarget, "sessionsspärren hålls av ett annat konto, går vidare utan den",
                 rlog::field("uid", static_cast<std::uint64_t>(**holder)));
        return without_the_name(std::move(file));
    }
    return {LockOutcome::Kind::Busy, {}, {}};
}

LockOutcome wait_for_session_lock(const LockPlace& place, ravlon_grund::Clock& clock,
                                  ravlon_grund::Clock::Duration give_up) {
    const auto start = clock.now();
    for (;;) {
        auto outcome = try_lock_customer_session(place);
        if (outcome.kind != LockOutcome::Kind::Busy) return outcome;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start);
        if (whole >= give_up) {
            LOG_INFO(kLogTarget, "en annan kundsession pågår på datorn", rlog::field("namn", place.pipe_name));
            return outcome;
        }
        clock.sleep_thread_until(clock.now() + kAttemptInterval);
    }
}

}  // namespace ravlon_guest::sparr
