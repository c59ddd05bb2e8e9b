/*
 * Checks that a name given to a thread when it is spawned is read back from inside that thread,
 * cut to its first fifteen bytes when it is longer.
 */
#include <string>

#include <gtest/gtest.h>

#include "ravlon_grund/thread.hpp"
#include "ravlon_plattform/trad.hpp"

TEST(ThreadName, TheSystemKeepsTheFirstFifteenBytes) {
    const struct {
        std::string given;
        std::string read;
    } cases[] = {
        {"styrloop", "styrloop"},
        {"exakt-femton-by", "exakt-femton-by"},
        {"blockerande-pool-3", "blockerande-poo"},
    };
    for (const auto& c : cases) {
        std::string got;
        // The join comes before the check, so `got` has been written by the named thread when it
        // is compared.
        ravlon_grund::spawn_named(c.given, [&] { got = ravlon_plattform::trad::current_thread_name(); }).join();
        EXPECT_EQ(got, c.read) << c.given;
    }
}
