/*
 * Tests the helper pipe handshake: a listener made by create on a unique name waits for one given
 * child process, refuses a connection from any other process, and ends its wait when that child
 * connects, when the bound passes, or when the child's process is gone. Children are forked with
 * ForkedChild and connect through ror::connect_pipe or connect_to_parent. Each wait result is
 * checked for how it ended, how many peers were refused and whether a connection came back.
 * connect_to_parent is also checked to accept only a listener held by the caller's parent.
 */
#include "ravlon_plattform/hjalparror.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "ravlon_grund/testing/barnprocess.hpp"
#include "ravlon_plattform/ror.hpp"

namespace {

namespace hjalparror = ravlon_plattform::hjalparror;
using namespace std::chrono_literals;

// Each call gives a name that no earlier call in this process gave, from the pid and a counter
// that grows on each call, so a process with pid 1234 gets names ending -1234-0, then -1234-1. The
// counter is atomic, so tests on several threads still get distinct names.
std::string unique_pipe() {
    static std::atomic<int> n{0};
    return R"(\\.\pipe\ravlon-input-test-)" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

using Child = ravlon_grund::testing::ForkedChild;

// Child body that never returns on its own: pause only wakes for a signal, so the child lives
// until a signal ends it.
int sleep_forever() {
    for (;;) ::pause();
}

TEST(HelperPipe, NameCarriesTheProcessIdAfterAPartNobodyCanGuess) {
    // The unguessable part comes before the process id in the name. A fresh part is 16 lowercase
    // hex characters, and two calls give different parts.
    EXPECT_EQ(hjalparror::pipe_name(4711, "0123456789abcdef"), R"(\\.\pipe\ravlon-input-0123456789abcdef-4711)");
    auto a = ravlon_plattform::ror::unguessable_part();
    auto b = ravlon_plattform::ror::unguessable_part();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(HelperPipe, ASecondInstanceIsRefused) {
    const auto name = unique_pipe();
    // first stays alive through the second create, so the name is still held when the second one
    // is refused.
    auto first = hjalparror::create(name);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_FALSE(hjalparror::create(name));
}

TEST(HelperPipe, AnotherProcessIsRefusedAndTheWaitEndsAtItsBound) {
    const auto name = unique_pipe();
    auto listener = hjalparror::create(name);
    ASSERT_TRUE(listener);
    // The helper only sleeps and never connects, so the one connection comes from this test
    // process, whose pid is not helper.pid().
    Child helper(sleep_forever);
    // This process is not the started helper.
    auto impostor = ravlon_plattform::ror::connect_pipe(name, ravlon_plattform::ror::Creator::User);
    ASSERT_TRUE(impostor);
    const ravlon_grund::OwnedFd impostor_fd = std::move(*impostor);
    // The impostor is refused once and the wait goes on until the 200 ms bound, so it ends
    // TimedOut with no connection handed back.
    auto r = hjalparror::wait_for_helper(listener->get(), helper.pid(), 200ms);
    EXPECT_EQ(r.end, hjalparror::WaitEnd::TimedOut);
    EXPECT_EQ(r.refused, 1u);
    EXPECT_FALSE(r.fd);
    char byte = 0;
    EXPECT_EQ(::read(impostor_fd.get(), &byte, 1), 0);  // its connection was closed
}

TEST(HelperPipe, TheStartedProcessIsLetIn) {
    const auto name = unique_pipe();
    auto listener = hjalparror::create(name);
    ASSERT_TRUE(listener);
    // The child connects, then reads until end of stream. It stays connected until the parent
    // drops its end through r.fd.reset(), and then exits with 0.
    Child helper([&] {
        auto fd = ravlon_plattform::ror::connect_pipe(name, ravlon_plattform::ror::Creator::User);
        if (!fd) return 1;
        char byte = 0;
        while (::read(fd->get(), &byte, 1) > 0) {
        }
        return 0;
    });
    auto r = hjalparror::wait_for_helper(listener->get(), helper.pid(), 1h);
    ASSERT_EQ(r.end, hjalparror::WaitEnd::Connected);
    EXPECT_EQ(r.refused, 0u);
    // The peer credentials of the accepted connection show that it belongs to the helper's pid,
    // not only to some process.
    auto cred = ravlon_plattform::ror::peer_credentials(r.fd.get());
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->pid, helper.pid());
    r.fd.reset();
    EXPECT_EQ(helper.wait(), 0);
}

TEST(HelperPipe, AHelperThatEndedEndsTheWait) {
    const auto name = unique_pipe();
    auto listener = hjalparror::create(name);
    ASSERT_TRUE(listener);
    Child helper([] { return 0; });
    const pid_t pid = helper.pid();
    // The helper has already ended and been waited for before the wait starts, so the wait must
    // notice a process that is already gone.
    helper.wait();
    // A bound far beyond the test's timeout: only the helper's end can stop the wait.
    auto r = hjalparror::wait_for_helper(listener->get(), pid, 24h);
    EXPECT_EQ(r.end, hjalparror::WaitEnd::ProcessGone);
}

TEST(HelperPipe, AHelperThatDiesWhileWaitedForEndsTheWait) {
    const auto name = unique_pipe();
    auto listener = hjalparror::create(name);
    ASSERT_TRUE(listener);
    Child helper([] {
        ::usleep(20'000);
        return 3;
    });
    auto r = hjalparror::wait_for_helper(listener->get(), helper.pid(), 24h);
    EXPECT_EQ(r.end, hjalparror::WaitEnd::ProcessGone);
}

TEST(HelperPipe, TheHelperTalksOnlyToItsParent) {
    const auto name = unique_pipe();
    auto listener = hjalparror::create(name);
    ASSERT_TRUE(listener);
    // This process holds the pipe but is not its own parent.
    auto refused = hjalparror::connect_to_parent(name);
    ASSERT_FALSE(refused);
    // The message is checked for its phrase, so a failure for some other reason does not pass the
    // test.
    EXPECT_NE(refused.error().display().find("en annan process"), std::string::npos) << refused.error().display();
}

TEST(HelperPipe, TheHelperAcceptsItsParent) {
    const auto name = unique_pipe();
    auto listener = hjalparror::create(name);
    ASSERT_TRUE(listener);
    // The child's parent is this test process, which holds the listener, so connect_to_parent
    // succeeds and the child exits with 0.
    Child helper([&] { return hjalparror::connect_to_parent(name) ? 0 : 1; });
    auto r = hjalparror::wait_for_helper(listener->get(), helper.pid(), 24h);
    ASSERT_EQ(r.end, hjalparror::WaitEnd::Connected);
    EXPECT_EQ(helper.wait(), 0);
}

}  // namespace
