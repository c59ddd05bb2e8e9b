#include "ravlon_plattform/processer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ravlon_grund/testing/barnprocess.hpp"

namespace ravlon_plattform::processer {
namespace {

using namespace std::chrono_literals;
using Child = ravlon_grund::testing::ForkedChild;

int sleep_forever() {
    for (;;) ::pause();
}

// Polls for `done` with a bound far above any real delay.
template <typename F>
bool eventually(F done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(EndWatch, ReportsTheEndOnce) {
    std::atomic<int> reports{0};
    std::optional<EndWatch> watch;
    {
        Child child(sleep_forever);
        auto handle = ProcessHandle::open(child.pid());
        ASSERT_TRUE(handle) << handle.error().display();
        auto started = EndWatch::start(*handle, "test-vakt", [&] { ++reports; });
        ASSERT_TRUE(started) << started.error().display();
        watch.emplace(std::move(*started));
        // The watch keeps its own handle: the caller's may go first.
    }  // kills and reaps the child
    ASSERT_TRUE(eventually([&] { return watch->finished(); }));
    EXPECT_EQ(reports.load(), 1);
}

// A watch on a process that outlives it ends with it, and reports nothing.
TEST(EndWatch, DroppingTheWatchStopsItsThread) {
    Child child(sleep_forever);
    std::atomic<int> reports{0};
    {
        auto handle = ProcessHandle::open(child.pid());
        ASSERT_TRUE(handle);
        auto watch = EndWatch::start(*handle, "test-vakt", [&] { ++reports; });
        ASSERT_TRUE(watch);
        EXPECT_FALSE(watch->finished());
    }
    EXPECT_EQ(reports.load(), 0);
}

}  // namespace
}  // namespace ravlon_plattform::processer
