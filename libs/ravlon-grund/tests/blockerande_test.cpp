#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/blockerande.hpp"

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
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::string> {
            auto name = co_await pool.run([] { return thread_name(); });
            EXPECT_EQ(std::this_thread::get_id(), io_thread);
            co_await pool.run([] {});  // void work
            co_return name;
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(fut.get(), "blockerande-arb");
}

TEST(BlockingPool, ExceptionReachesTheAwaitingCoroutine) {
    ravlon_grund::BlockingPool pool("pool", 1);
    asio::io_context io;
    auto fut = asio::co_spawn(
        io, [&]() -> asio::awaitable<int> { co_return co_await pool.run([]() -> int { throw std::runtime_error("nej"); }); },
        asio::use_future);
    io.run();
    EXPECT_THROW(fut.get(), std::runtime_error);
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
