/*
 * Tests account lookup and per-thread identity switching. lookup_user and uid_of_name answer from
 * the password database. ThreadIdentity::become changes the effective identity of the calling
 * thread only. This is shown by comparing geteuid on two threads and the owners of files each
 * thread creates. Two latches make both identities active at the same time.
 */
#include "ravlon_plattform/identitet.hpp"

#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include "ravlon_grund/testing/tempmapp.hpp"
#include <sys/stat.h>
#include <unistd.h>

namespace ravlon_plattform::identitet {
namespace {

namespace fs = std::filesystem;

TEST(LookupUser, ComesFromThePasswordDatabase) {
    auto root = lookup_user(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->home, fs::path("/root"));
    // No account has this uid, so the lookup comes back empty.
    EXPECT_FALSE(lookup_user(4000000000U));
}

TEST(UidOfName, FindsAccountsByTheirExactName) {
    struct Case {
        const char* name;
        std::optional<uid_t> uid;
    };
    // Matching is exact and case-sensitive, so "Root" finds nothing.
    const Case cases[] = {
        {"root", 0u},
        {"", std::nullopt},
        {"Root", std::nullopt},
        {"ravlon-ingen-sadan-anvandare", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(uid_of_name(c.name), c.uid) << '"' << c.name << '"';
}

// Only the thread that switched acts as the user; the others stay root.
TEST(ThreadIdentity, ChangesOnlyTheCallingThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto nobody = lookup_user(65534);
    if (!nobody) GTEST_SKIP() << "no user 65534";
    ravlon_grund::testing::TempDir temp("ravlon-id");
    const fs::path& dir = temp.path();
    ::chmod(dir.c_str(), 0777);
    // switched tells the main thread that the worker has become the user. checked keeps the worker
    // inside its identity scope until the main thread has checked its own euid and written its
    // file.
    std::latch switched(1), checked(1);
    // The starting values differ from the expected ones, so a variable the worker never set fails
    // the checks.
    uid_t inside = 0, after = 1;
    std::thread worker([&] {
        {
            auto as_user = ThreadIdentity::become(*nobody);
            if (!as_user) {
                ADD_FAILURE() << as_user.error().display();
                switched.count_down();
                return;
            }
            inside = ::geteuid();
            std::ofstream(dir / "som-anvandaren") << "x";
            switched.count_down();
            checked.wait();
        }
        // as_user was destroyed at the end of the block, so the thread should be root again here.
        after = ::geteuid();
    });
    switched.wait();
    EXPECT_EQ(::geteuid(), 0U);
    std::ofstream(dir / "som-root") << "x";
    checked.count_down();
    worker.join();
    EXPECT_EQ(inside, 65534U);
    EXPECT_EQ(after, 0U);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "som-anvandaren").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534U);
    // The file's group shows that become also switches the thread's group to the user's gid.
    EXPECT_EQ(st.st_gid, nobody->gid);
    ASSERT_EQ(::stat((dir / "som-root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
}

}  // namespace
}  // namespace ravlon_plattform::identitet
