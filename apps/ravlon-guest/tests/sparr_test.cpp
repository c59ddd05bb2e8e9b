#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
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
    auto first = sparr::try_lock_customer_session(name);
    ASSERT_EQ(first.kind, Kind::Held);
    EXPECT_EQ(sparr::try_lock_customer_session(name).kind, Kind::Busy);
    first.handle.reset();
    EXPECT_EQ(sparr::try_lock_customer_session(name).kind, Kind::Held);
}

TEST(Sparr, BadNameGoesThroughUnlocked) {
    rlog::Capture capture;
    EXPECT_EQ(sparr::try_lock_customer_session(R"(\\.\pipe\ravlon-a/b)").kind, Kind::Free);
    EXPECT_EQ(capture.find("kunde inte bygga DACL för sessionsspärren, släpper igenom").size(), 1u);
}

TEST(Sparr, GivesUpAfterTenWholeSeconds) {
    const auto name = lock_name("give-up");
    auto holder = sparr::try_lock_customer_session(name);
    ASSERT_EQ(holder.kind, Kind::Held);
    rlog::Capture capture;
    ravlon_grund::testing::FakeClock clock;
    const auto start = clock.now();
    EXPECT_EQ(sparr::wait_for_session_lock(name, clock).kind, Kind::Busy);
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
        auto held = sparr::try_lock_customer_session(name);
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
    EXPECT_EQ(sparr::try_lock_customer_session(name).kind, Kind::Busy);
    auto outcome = sparr::wait_for_session_lock(name);
    EXPECT_EQ(outcome.kind, Kind::Held);
    int status = 0;
    ::waitpid(child, &status, 0);
}

TEST(Sparr, BusyText) { EXPECT_EQ(sparr::kBusyText.size(), 134u); }

// Another account takes the lock's name first. It must not keep the customer
// out: he goes ahead (without the lock) and the log says who held the name.
TEST(Sparr, ANameHeldByAnotherAccountDoesNotKeepTheCustomerOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const auto name = lock_name("stranger");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ravlon_grund::OwnedFd ready_read(ends[0]), ready_write(ends[1]);
    int stop_ends[2];
    ASSERT_EQ(::pipe(stop_ends), 0);
    ravlon_grund::OwnedFd stop_read(stop_ends[0]), stop_write(stop_ends[1]);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        stop_write.reset();
        char c = 'x';
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            auto held = sparr::try_lock_customer_session(name);
            if (held.kind == Kind::Held) c = 'h';
            (void)!::write(ready_write.get(), &c, 1);
            (void)!::read(stop_read.get(), &c, 1);  // until the test is done
        } else {
            (void)!::write(ready_write.get(), &c, 1);
        }
        ::_exit(0);
    }
    ready_write.reset();
    stop_read.reset();
    char c = 0;
    ASSERT_EQ(::read(ready_read.get(), &c, 1), 1);
    ASSERT_EQ(c, 'h');
    rlog::Capture capture;
    EXPECT_EQ(sparr::try_lock_customer_session(name).kind, Kind::Free);
    auto lines = capture.find("sessionsspärren hålls av ett annat konto, går vidare utan den");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("uid"), "65534");
    stop_write.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
}
