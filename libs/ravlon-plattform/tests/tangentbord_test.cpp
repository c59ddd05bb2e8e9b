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
    if (x.name().empty()) GTEST_SKIP() << "no virtual X server";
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

TEST(LockKeys, NoDisplayMeansBothOff) { EXPECT_EQ(tangentbord::lock_keys(":4711"), (LockKeys{false, false})); }
