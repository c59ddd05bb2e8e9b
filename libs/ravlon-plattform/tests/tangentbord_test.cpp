/*
 * Checks lock_keys, which asks an X display named by its text whether caps lock and num lock are
 * on. Each test starts its own VirtualDisplay, taps keys on it by key code through tap_key, and
 * compares the LockKeys pair read back. Lock keys toggle, so each case is undone by tapping again
 * whatever is still on. A display that cannot be reached, or one that has gone away, reads as both
 * off.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_plattform/tangentbord.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

namespace tangentbord = ravlon_plattform::tangentbord;
using tangentbord::LockKeys;

namespace {
constexpr unsigned caps_lock = 66;
constexpr unsigned num_lock = 77;
constexpr unsigned letter_a = 38;
}  // namespace

TEST(LockKeys, ReadBackFromTheIndicators) {
    ravlon_plattform::testing::VirtualDisplay x;
    RAVLON_NEEDS_X(x);
    const struct {
        const char* what;
        std::vector<unsigned> keys;  // tapped from both off
        LockKeys expected;
    } cases[] = {
        {"nothing pressed", {}, {false, false}},
        {"caps lock", {caps_lock}, {true, false}},
        {"num lock", {num_lock}, {false, true}},
        {"both", {caps_lock, num_lock}, {true, true}},
        {"caps lock twice", {caps_lock, caps_lock}, {false, false}},
        {"an ordinary key", {letter_a}, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned k : c.keys) ASSERT_TRUE(ravlon_plattform::testing::tap_key(x.name(), k));
        EXPECT_EQ(tangentbord::lock_keys(x.name().c_str()), c.expected);
        // Back to both off for the next case.
        const auto now = tangentbord::lock_keys(x.name().c_str());
        if (now.caps) ravlon_plattform::testing::tap_key(x.name(), caps_lock);
        if (now.num) ravlon_plattform::testing::tap_key(x.name(), num_lock);
        ASSERT_EQ(tangentbord::lock_keys(x.name().c_str()), (LockKeys{false, false}));
    }
}

// A display name with no server behind it reads as both off.
TEST(LockKeys, NoDisplayMeansBothOff) { EXPECT_EQ(tangentbord::lock_keys(":4711"), (LockKeys{false, false})); }

// The connection kept between questions: a server that goes away between two
// of them gives both off without ending the process, and the next server is
// asked anew, on a new connection.
TEST(LockKeys, AServerThatGoesAwayBetweenQuestionsIsBothOffAndTheNextOneIsAsked) {
    ravlon_plattform::testing::VirtualDisplay first;
    RAVLON_NEEDS_X(first);
    ASSERT_TRUE(ravlon_plattform::testing::tap_key(first.name(), caps_lock));
    EXPECT_EQ(tangentbord::lock_keys(first.name().c_str()), (LockKeys{true, false}));
    const std::string name = first.name();
    first.kill();
    EXPECT_EQ(tangentbord::lock_keys(name.c_str()), (LockKeys{false, false}));
    // The second question after the server is gone also gets both off, not a failure from the dead
    // connection.
    EXPECT_EQ(tangentbord::lock_keys(name.c_str()), (LockKeys{false, false}));

    ravlon_plattform::testing::VirtualDisplay second;
    ASSERT_FALSE(second.name().empty()) << second.failure();
    ASSERT_TRUE(ravlon_plattform::testing::tap_key(second.name(), num_lock));
    // Only num lock is on here, so nothing read from the first server is reused.
    EXPECT_EQ(tangentbord::lock_keys(second.name().c_str()), (LockKeys{false, true}));
}
