#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/blockerande.hpp"
#include "ravlon_grund/testing/korning.hpp"

namespace asio = boost::asio;

namespace {

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

TEST(BlockingPool, RunsOnNamedThreadAndResumesOnTheCallersExecutor) {
    ravlon_grund::BlockingPool pool("blockerande-arbete", 2);
    asio::io_context io;
    const auto io_thread = std::this_thread::get_id();
    auto name = ravlon_grund::testing::run(io, [&]() -> asio::awaitable<std::string> {
        auto got = co_await pool.run([] { return thread_name(); });
        EXPECT_EQ(std::this_thread::get_id(), io_thread);
        co_await pool.run([] {});  // void work
        co_return got;
    });
    EXPECT_EQ(name, "blockerande-arb");
}

TEST(BlockingPool, ExceptionReachesTheAwaitingCoroutine) {
    ravlon_grund::BlockingPool pool("pool", 1);
    asio::io_context io;
    auto work = [&]() -> asio::awaitable<int> {
        co_return co_await pool.run([]() -> int { throw std::runtime_error("nej"); });
    };
    EXPECT_THROW(ravlon_grund::testing::run(io, work), std::runtime_error);
}

TEST(BlockingPool, ThreadLimitHoldsAndQueuedWorkRunsBeforeDestruction) {
    std::atomic<int> done{0};
    std::latch release(1);
    {
        ravlon_grund::BlockingPool pool("pool", 2);
        for (int i = 0; i < 6; ++i)
            pool.spawn([&] {
                release.wait();
                ++done;
            });
        EXPECT_LE(pool.thread_count(), 2u);
        release.count_down();
    }
    EXPECT_EQ(done.load(), 6);
}
