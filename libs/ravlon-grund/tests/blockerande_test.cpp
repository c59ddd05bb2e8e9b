#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <pthread.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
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

namespace {

// An io_context whose memory is overwritten once it is destroyed, as its
// next owner would overwrite it, so that a late touch of it fails at once
// instead of passing unnoticed.
class OverwrittenRuntime {
public:
    OverwrittenRuntime() { io_ = new (bytes_) asio::io_context; }
    ~OverwrittenRuntime() { destroy(); }
    OverwrittenRuntime(const OverwrittenRuntime&) = delete;
    OverwrittenRuntime& operator=(const OverwrittenRuntime&) = delete;

    asio::io_context& io() { return *io_; }
    void destroy() {
        if (!io_) return;
        io_->~io_context();
        io_ = nullptr;
        std::memset(bytes_, 0xa5, sizeof bytes_);
    }

private:
    alignas(asio::io_context) unsigned char bytes_[sizeof(asio::io_context)];
    asio::io_context* io_ = nullptr;
};

}  // namespace

// The session's runtime can go while a blocking call of one of its tasks
// still runs; the call's end must then neither resume that task nor touch
// the runtime.
TEST(BlockingPool, AWaitWhoseRuntimeIsGoneIsNeverResumed) {
    std::latch started(1), release(1);
    std::atomic<bool> resumed{false};
    {
        ravlon_grund::BlockingPool pool("pool", 1);
        OverwrittenRuntime runtime;
        asio::co_spawn(
            runtime.io(),
            [&]() -> asio::awaitable<void> {
                int written_by_the_job = 0;
                co_await pool.run([&] {
                    started.count_down();
                    release.wait();
                    written_by_the_job = 1;  // the frame must still be there
                });
                resumed = true;
                // As the path monitor did next: a timer on the coroutine's executor.
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
                co_await pause.async_wait(asio::use_awaitable);
                (void)written_by_the_job;
            },
            asio::detached);
        while (!started.try_wait()) runtime.io().run_one_for(std::chrono::milliseconds(10));
        runtime.destroy();
        release.count_down();
    }  // the pool's end joins the job, which has ended by then
    EXPECT_FALSE(resumed);
}

// A cancellable call lets its waiter go at once; the job runs to its end and
// its result goes nowhere.
TEST(BlockingPool, ACancelledWaitEndsBeforeItsJob) {
    std::latch release(1);
    std::atomic<bool> job_ended{false};
    ravlon_grund::BlockingPool pool("pool", 1);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<std::string> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                (void)co_await pool.run_cancellable([&release, &job_ended] {
                    release.wait();
                    job_ended = true;
                    return 7;
                });
                outcome = "value";
            } catch (const boost::system::system_error& e) {
                outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
            }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    while (!outcome) io.run_one_for(std::chrono::milliseconds(10));
    EXPECT_EQ(*outcome, "aborted");
    EXPECT_FALSE(job_ended) << "the wait ended only with its job";
    release.count_down();
}

// The plain call may lend the job what its coroutine holds, so a
// cancellation leaves it waiting for the job's result.
TEST(BlockingPool, APlainWaitOutlastsACancellation) {
    std::latch release(1);
    ravlon_grund::BlockingPool pool("pool", 1);
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got = co_await pool.run([&] {
                release.wait();
                return 7;
            });
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    release.count_down();
    io.run();
    EXPECT_EQ(got, 7);
}

// The connection's tasks run on a strand; each call used to free one more
// share of it than it took, until the strand was gone under them.
TEST(BlockingPool, ManyCallsFromAStrandLeaveTheStrandWhole) {
    ravlon_grund::BlockingPool pool("pool", 1);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto on_strand = [&]() -> asio::awaitable<int> {
        int sum = 0;
        for (int i = 0; i < 100; ++i) sum += co_await pool.run([] { return 1; });
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
        co_return sum;
    };
    const int sum = ravlon_grund::testing::run(io, [&]() -> asio::awaitable<int> {
        auto op = asio::co_spawn(strand, on_strand(), asio::use_awaitable);
        co_return co_await std::move(op);
    });
    EXPECT_EQ(sum, 100);
}
