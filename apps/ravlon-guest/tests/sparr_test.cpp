#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "kund/sparr.hpp"

namespace sparr = ravlon_guest::sparr;
namespace rlog = ravlon_grund::log;
using Kind = sparr::LockOutcome::Kind;

namespace {

// Each test its own name, so that parallel runs (and a real session on this
// machine) do not meet.
std::string lock_name(const char* what) {
    return std::string(R"(\\.\pipe\ravlon-kundsession-test-)") + what + "-" + std::to_string(::getpid());
}

}  // namespace

TEST(Sparr, SecondAttemptIsBusyUntilReleased) {
    const auto name = lock_name("twice");
    auto first = sparr::try_lock_customer_session({name});
    ASSERT_EQ(first.kind, Kind::Held);
    EXPECT_EQ(sparr::try_lock_customer_session({name}).kind, Kind::Busy);
    first.handle.reset();
    EXPECT_EQ(sparr::try_lock_customer_session({name}).kind, Kind::Held);
}

TEST(Sparr, BadNameGoesThroughUnlocked) {
    rlog::Capture capture;
    EXPECT_EQ(sparr::try_lock_customer_session({R"(\\.\pipe\ravlon-a/b)"}).kind, Kind::Free);
    EXPECT_EQ(capture.find("kunde inte bygga DACL för sessionsspärren, släpper igenom").size(), 1u);
}

TEST(Sparr, GivesUpAfterTenWholeSeconds) {
    const auto name = lock_name("give-up");
    auto holder = sparr::try_lock_customer_session({name});
    ASSERT_EQ(holder.kind, Kind::Held);
    rlog::Capture capture;
    ravlon_grund::testing::FakeClock clock;
    const auto start = clock.now();
    EXPECT_EQ(sparr::wait_for_session_lock({name}, clock).kind, Kind::Busy);
    // Attempts at 0, 0.25, ..., 10.0 s: the one at 10.0 is the last.
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(10));
    auto lines = capture.find("en annan kundsession pågår på datorn");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("namn"), name);
}

// Another process holds the lock for a while; the waiter takes it at the next
// attempt after the holder is gone.
TEST(Sparr, LockFreedByAnotherProcessIsTaken) {
    const auto name = lock_name("process");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ravlon_grund::OwnedFd ready_read(ends[0]), ready_write(ends[1]);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = sparr::try_lock_customer_session({name});
        char c = held.kind == Kind::Held ? 'h' : 'x';
        (void)!::write(ready_write.get(), &c, 1);
        ::usleep(1'000'000);
        ::_exit(0);  // the system releases the lock with the process
    }
    ready_write.reset();
    char c = 0;
    ASSERT_EQ(::read(ready_read.get(), &c, 1), 1);
    ready_read.reset();
    ASSERT_EQ(c, 'h');
    EXPECT_EQ(sparr::try_lock_customer_session({name}).kind, Kind::Busy);
    auto outcome = sparr::wait_for_session_lock({name});
    EXPECT_EQ(outcome.kind, Kind::Held);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(Sparr, BusyText) { EXPECT_EQ(sparr::kBusyText.size(), 134u); }

namespace {

// A session of another process that takes `place` as `uid` and holds what it
// got until the test is done; `got` says what that was.
class SessionElsewhere {
public:
    SessionElsewhere(uid_t uid, const sparr::LockPlace& place) {
        int ready[2];
        int stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
        ravlon_grund::OwnedFd ready_read(ready[0]), ready_write(ready[1]);
        ravlon_grund::OwnedFd stop_read(stop[0]);
        stop_write_ = ravlon_grund::OwnedFd(stop[1]);
        child_ = ::fork();
        if (child_ == 0) {
            stop_write_.reset();
            char c = 'x';
            if (uid == 0 || (::setgid(uid) == 0 && ::setuid(uid) == 0)) {
                auto held = sparr::try_lock_customer_session(place);
                c = held.kind == Kind::Held ? 'h' : held.kind == Kind::Busy ? 'b' : 'f';
                (void)!::write(ready_write.get(), &c, 1);
                (void)!::read(stop_read.get(), &c, 1);  // until the test is done
            } else {
                (void)!::write(ready_write.get(), &c, 1);
            }
            ::_exit(0);
        }
        ready_write.reset();
        if (::read(ready_read.get(), &got_, 1) != 1) got_ = 'x';
    }
    ~SessionElsewhere() {
        stop_write_.reset();
        int status = 0;
        if (child_ > 0) ::waitpid(child_, &status, 0);
    }
    SessionElsewhere(const SessionElsewhere&) = delete;
    SessionElsewhere& operator=(const SessionElsewhere&) = delete;
    char got() const { return got_; }

private:
    pid_t child_ = -1;
    char got_ = 'x';
    ravlon_grund::OwnedFd stop_write_;
};

constexpr uid_t kCustomer = 65534;

// A runtime root whose folder for `uid` is his alone, reachable by him.
struct RuntimeRoot {
    ravlon_grund::testing::TempDir dir{"sparr-"};
    explicit RuntimeRoot(uid_t uid) {
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        const auto folder = dir / std::to_string(uid);
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms(0700));
        if (::chown(folder.c_str(), uid, uid) != 0) throw std::runtime_error("chown");
    }
};

}  // namespace

// Another account takes the lock's name first. It must not keep the customer
// out: he goes ahead (without the lock) and the log says who held the name.
TEST(Sparr, ANameHeldByAnotherAccountDoesNotKeepTheCustomerOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const auto name = lock_name("stranger");
    SessionElsewhere stranger(kCustomer, {name});
    ASSERT_EQ(stranger.got(), 'h');
    rlog::Capture capture;
    EXPECT_EQ(sparr::try_lock_customer_session({name}).kind, Kind::Free);
    auto lines = capture.find("sessionsspärren hålls av ett annat konto, går vidare utan den");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("uid"), "65534");
}

// The customer's own unelevated session holds the name: for the agent, which
// runs as root on his behalf, that is his session, not a stranger's.
TEST(Sparr, TheCustomersOwnSessionIsBusyForTheAgentActingForHim) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the customer";
    const auto name = lock_name("agent");
    SessionElsewhere customer(kCustomer, {name, kCustomer});
    ASSERT_EQ(customer.got(), 'h');
    EXPECT_EQ(sparr::try_lock_customer_session({name, kCustomer}).kind, Kind::Busy);
    // A session for someone else goes ahead past him.
    EXPECT_EQ(sparr::try_lock_customer_session({name, kCustomer + 1}).kind, Kind::Free);
}

// A stranger who holds the name cannot make the customer's sessions run side
// by side: his lock file, which the stranger cannot reach, still keeps them
// apart, and the first of them still starts.
TEST(Sparr, AStrangerHoldingTheNameDoesNotLetTwoSessionsOfTheCustomerRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const auto name = lock_name("two");
    RuntimeRoot runtime(::geteuid());
    SessionElsewhere stranger(kCustomer, {name});
    ASSERT_EQ(stranger.got(), 'h');
    const sparr::LockPlace own{name, ::geteuid(), runtime.dir.path()};
    auto first = sparr::try_lock_customer_session(own);
    EXPECT_EQ(first.kind, Kind::Held);
    EXPECT_EQ(sparr::try_lock_customer_session(own).kind, Kind::Busy);
    first = {};
    EXPECT_EQ(sparr::try_lock_customer_session(own).kind, Kind::Held);
}

// The agent and the customer's own session share his lock file, whatever
// either holds of the name.
TEST(Sparr, TheAgentAndTheCustomersSessionShareHisLockFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the customer";
    RuntimeRoot runtime(kCustomer);
    auto agent = sparr::try_lock_customer_session({lock_name("agent-side"), kCustomer, runtime.dir.path()});
    ASSERT_EQ(agent.kind, Kind::Held);
    {
        SessionElsewhere customer(kCustomer, {lock_name("own-side"), kCustomer, runtime.dir.path()});
        EXPECT_EQ(customer.got(), 'b');
    }
    agent = {};
    SessionElsewhere customer(kCustomer, {lock_name("own-side"), kCustomer, runtime.dir.path()});
    EXPECT_EQ(customer.got(), 'h');
}
