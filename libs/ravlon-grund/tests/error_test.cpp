/*
 * Tests the error type and thread start. context makes a new message and keeps earlier messages as
 * causes, outermost first. display joins the messages with colons, and debug_form lists the causes
 * below the message. A thread refused for lack of address space must come back as an error with a
 * reason, and OS thread names are cut to fifteen bytes.
 */
#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "ravlon_grund/error.hpp"
#include "ravlon_grund/thread.hpp"

using ravlon_grund::Error;
using ravlon_grund::Result;

namespace {

Result<int> connect_fails() { return ravlon_grund::fail("anslutningen vägrades"); }

}  // namespace

TEST(Error, ContextBecomesMessageAndKeepsCausesInOrder) {
    auto r = ravlon_grund::with_context(connect_fails(), "kunde inte ansluta");
    ASSERT_FALSE(r);
    Error e = std::move(r.error()).context("sessionen misslyckades");
    EXPECT_EQ(e.message(), "sessionen misslyckades");
    EXPECT_EQ(e.root(), "anslutningen vägrades");
    // The root is the innermost message, and causes leave out the current message.
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"kunde inte ansluta", "anslutningen vägrades"}));
    EXPECT_EQ(e.display(), "sessionen misslyckades: kunde inte ansluta: anslutningen vägrades");
    EXPECT_EQ(e.debug_form(),
              "sessionen misslyckades\n\nCaused by:\n    kunde inte ansluta\n    anslutningen vägrades");
    EXPECT_EQ(fmt::format("{}", e), e.display());
}

TEST(Error, WithoutCausesDebugFormIsTheMessage) {
    EXPECT_EQ(Error("x").debug_form(), "x");
    EXPECT_EQ(Error::format("fick {} byte", 3).display(), "fick 3 byte");
}

// In a child whose address space has no room for another stack: 7 when the
// refusal is an error with a reason.
[[noreturn]] void start_a_thread_without_room() {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // A one-byte address-space limit leaves no room to map a new thread's stack.
    limit.rlim_cur = 1;
    setrlimit(RLIMIT_AS, &limit);
    auto refused = ravlon_grund::try_spawn_named("nej", [] {});
    if (refused) refused->join();
    // _Exit skips destructors and atexit handlers. Exit code 2 means the thread started or the
    // error had no message.
    std::_Exit(!refused && !refused.error().message().empty() ? 7 : 2);
}

TEST(Thread, AThreadThatCannotStartIsAnErrorWithTheSystemsReason) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs room of its own for a thread";
#endif
    // A fresh process: a forked one could reuse a stack its parent's threads left behind.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_a_thread_without_room(), ::testing::ExitedWithCode(7), "");
}

TEST(Thread, OsNameKeepsFirstFifteenBytes) {
    // "logg-uppladdning" has sixteen bytes, so its last byte is dropped.
    EXPECT_EQ(ravlon_grund::os_thread_name("logg-uppladdning"), "logg-uppladdnin");
    EXPECT_EQ(ravlon_grund::os_thread_name("som-kunden"), "som-kunden");
}
