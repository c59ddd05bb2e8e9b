// The wake-up of a waiting coroutine, when the change and the end of the
// waiter's runtime meet on two threads.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/detail/vantlista.hpp"

namespace asio = boost::asio;

namespace {

// Holds every function handed to the executor below until the test lets it
// through.
struct Stall {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    void wait_entered() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// An io_context's executor whose every function first waits at the stall:
// a wake-up held up on its way, as a preempted thread would hold it.
struct StallingExecutor {
    asio::io_context::executor_type inner;
    std::shared_ptr<Stall> stall;

    template <typename F>
    void execute(F&& f) const {
        {
            std::unique_lock lock(stall->mutex);
            stall->entered = true;
            stall->cv.notify_all();
            stall->cv.wait(lock, [&] { return stall->open; });
        }
        asio::post(inner, std::forward<F>(f));
    }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    friend bool operator==(const StallingExecutor& a, const StallingExecutor& b) noexcept {
        return a.inner == b.inner && a.stall == b.stall;
    }
    friend bool operator!=(const StallingExecutor& a, const StallingExecutor& b) noexcept { return !(a == b); }
};

}  // namespace

TEST(ChangeWaits, AWakeUpOnItsWayWhenTheWaitersRuntimeEndsGoesWithTheRuntime) {
    // One change wakes two waiters in turn. The first one's wake-up stalls in
    // its executor, so the second one's is still on its way when the second
    // waiter's runtime is destroyed: its handler must be destroyed with the
    // runtime, as Asio's own pending operations are, and nothing may be
    // posted into the runtime afterwards.
    auto state = std::make_shared<ravlon_grund::detail::ChangeState>();
    asio::io_context first;
    auto stall = std::make_shared<Stall>();
    bool first_woken = false;
    state->async_wait_change(0, asio::bind_executor(StallingExecutor{first.get_executor(), stall},
                                                    [&](boost::system::error_code ec) { first_woken = !ec; }));
    auto second = std::make_unique<asio::io_context>();
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> handler_alive = held;
    state->async_wait_change(0, asio::bind_executor(second->get_executor(), [held = std::move(held)](auto) {}));
    held.reset();

    std::thread notifier([state, stall] {
        std::unique_lock lock(state->mutex);
        state->notify(lock);
    });
    stall->wait_entered();
    second.reset();
    const bool dropped = handler_alive.expired();
    EXPECT_TRUE(dropped) << "the wake-up on its way kept the handler of a runtime that is gone";
    if (!dropped) {
        // Let on, it would post into the freed runtime: it stays held.
        notifier.detach();
        return;
    }
    stall->release();
    notifier.join();
    first.run();
    EXPECT_TRUE(first_woken);
}
