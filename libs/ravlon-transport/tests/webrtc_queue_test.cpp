#include "ravlon_transport/webrtc/webrtc_queue.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_grund/vantan.hpp"

namespace {

namespace asio = boost::asio;
using ravlon_transport::webrtc::Queue;
using namespace std::chrono_literals;

using ravlon_grund::testing::run;

// What a GStreamer thread does: push without waiting, then close.
TEST(WebrtcQueue, ItemsFromAnotherThreadArriveInOrderThenTheEnd) {
    asio::io_context io;
    Queue<int> q(io.get_executor());
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) q.push(i);
        q.close();
    });
    std::vector<int> got;
    run(io, [&]() -> asio::awaitable<void> {
        while (auto item = co_await q.pop()) got.push_back(*item);
    });
    producer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
    EXPECT_FALSE(q.push(1));
}

// A receive that loses a select takes nothing; the item waits for the next one.
TEST(WebrtcQueue, CancelledReceiveLosesNothing) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Queue<int> q(io.get_executor());
    run(io, [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        auto r = co_await (q.pop() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(r.index(), 1u);
        q.push(42);
        auto item = co_await q.pop();
        EXPECT_EQ(item, 42);
    });
}

TEST(WebrtcQueue, TwoReceiversBothWakeUp) {
    asio::io_context io;
    Queue<int> q(io.get_executor());
    int done = 0;
    auto receiver = [&]() -> asio::awaitable<void> {
        auto item = co_await q.pop();
        EXPECT_TRUE(item);
        ++done;
    };
    asio::co_spawn(io, receiver(), asio::detached);
    asio::co_spawn(io, receiver(), asio::detached);
    io.poll();  // both wait now
    q.push(1);
    q.push(2);
    io.run();
    EXPECT_EQ(done, 2);
}

// Two queues that get an item in the same turn while a select waits on both.
// The pop that loses has already taken its item when the select stops it:
// the || select throws that item away, first_of hands it back.
struct SelectCase {
    const char* name;
    bool keeps_both;
    asio::awaitable<std::vector<int>> (*select)(Queue<int>&, Queue<int>&);
};

asio::awaitable<std::vector<int>> select_with_or(Queue<int>& a, Queue<int>& b) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (a.pop() || b.pop());
    co_return std::vector<int>{r.index() == 0 ? **std::get_if<0>(&r) : **std::get_if<1>(&r)};
}

asio::awaitable<std::vector<int>> select_with_first_of(Queue<int>& a, Queue<int>& b) {
    auto from_a = a.pop();
    auto from_b = b.pop();
    auto raced = co_await ravlon_grund::first_of(std::move(from_a), std::move(from_b));
    std::vector<int> got;
    if (auto& x = std::get<0>(raced.values)) got.push_back(**x);
    if (auto& y = std::get<1>(raced.values)) got.push_back(**y);
    co_return got;
}

TEST(WebrtcQueue, ItemsThatArriveTogetherDuringASelect) {
    const SelectCase cases[] = {
        {"||", false, &select_with_or},
        {"first_of", true, &select_with_first_of},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Queue<int> a(io.get_executor());
        Queue<int> b(io.get_executor());
        std::vector<int> got;
        asio::co_spawn(io, c.select(a, b), [&](std::exception_ptr e, std::vector<int> v) {
            EXPECT_FALSE(e);
            got = std::move(v);
        });
        io.poll();  // both pops wait now
        a.push(1);
        b.push(2);
        io.run();
        const std::size_t selected = got.size();
        while (auto x = a.try_pop()) got.push_back(*x);
        while (auto y = b.try_pop()) got.push_back(*y);
        std::sort(got.begin(), got.end());
        if (c.keeps_both) {
            EXPECT_EQ(selected, 2u);
            EXPECT_EQ(got, (std::vector<int>{1, 2}));
        } else {
            // The item the losing pop took is in neither the result nor its queue.
            EXPECT_EQ(got.size(), 1u);
        }
    }
}

// A budgeted queue: strings weigh their length. What would pass the budget
// is refused and leaves it unchanged; a pop (either kind) gives back, so the
// next push fits again; a queue dropped with items in it gives them back to a
// budget it shares; a wider limit takes more.
std::size_t length(const std::string& s) { return s.size(); }

TEST(WebrtcQueue, ABudgetHoldsWhatIsQueuedToItsLimit) {
    using ravlon_transport::webrtc::ByteBudget;
    asio::io_context io;
    auto budget = std::make_shared<ByteBudget>(10);
    Queue<std::string> q(io.get_executor(), budget, length);
    struct Step {
        const char* what;
        std::string push;
        bool queued;
        std::size_t used;
    };
    for (const Step& s : std::vector<Step>{{"fits", "123456", true, 6},
                                           {"one too many", "12345", false, 6},
                                           {"to the limit", "1234", true, 10},
                                           {"nothing more", "1", false, 10},
                                           {"empty fits", "", true, 10}}) {
        EXPECT_EQ(q.push(s.push), s.queued) << s.what;
        EXPECT_EQ(budget->used(), s.used) << s.what;
    }
    EXPECT_TRUE(budget->first_refusal());
    EXPECT_FALSE(budget->first_refusal()) << "one warning per budget";

    EXPECT_EQ(q.try_pop(), "123456");
    EXPECT_EQ(budget->used(), 4u);
    run(io, [&]() -> asio::awaitable<void> { EXPECT_EQ(co_await q.pop(), "1234"); });
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_TRUE(q.push("1234567890"));

    {
        Queue<std::string> other(io.get_executor(), budget, length);
        EXPECT_FALSE(other.push("1")) << "the budget is shared";
        budget->set_limit(12);
        EXPECT_TRUE(other.push("12"));
        EXPECT_EQ(budget->used(), 12u);
    }
    EXPECT_EQ(budget->used(), 10u) << "a dropped queue gives back what it held";
    q.close();
    EXPECT_FALSE(q.push("1")) << "closed";
    EXPECT_EQ(budget->used(), 10u);
}

}  // namespace
