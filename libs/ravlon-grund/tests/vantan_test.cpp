/*
 * Tests bounded waits and races of coroutines on a Boost.Asio io_context. within and before run an
 * operation against a time bound, either on a FakeClock so the time a case lets pass can be
 * checked exactly, or on the real clock when none is given. race and first_of run several branches
 * at once and return each one that finished, winner first, with the generator passed in choosing
 * among ready branches. Small coroutines stand for results that come at once, after a sleep, after
 * two turns, never, or with an exception.
 */
#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_grund/vantan.hpp"

namespace asio = boost::asio;
namespace grund = ravlon_grund;
using grund::testing::FakeClock;
using namespace std::chrono_literals;

namespace {

asio::awaitable<int> at_once(int v) { co_return v; }

// The sleep is on the fake clock, so the time it takes shows in the clock's now.
asio::awaitable<int> after(FakeClock& clock, grund::Clock::Duration d, int v) {
    co_await clock.sleep_for(d);
    co_return v;
}

// Finishes a turn after a rival of one turn, and cannot be stopped: it
// stands for a receive that took its item as the bound fired.
asio::awaitable<int> two_turns(int v) {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    co_await asio::post(ex, asio::use_awaitable);
    co_return v;
}

// Throws on its first resume; the unreachable co_return only makes this a coroutine.
asio::awaitable<int> failing() {
    throw std::runtime_error("trasig");
    co_return 0;
}

asio::awaitable<void> nothing() { co_return; }

}  // namespace

TEST(BoundedWait, ResultOrBound) {
    struct Case {
        std::string name;
        std::function<asio::awaitable<int>(FakeClock&)> op;
        grund::Clock::Duration limit;
        std::optional<int> expected;
        grund::Clock::Duration time_passed;
    };
    // time_passed is how far the fake clock moved: a bound that fires moves it by the whole limit,
    // a finished operation only by its own sleep.
    const std::vector<Case> cases = {
        {"ready at once", [](FakeClock&) { return at_once(7); }, 2s, 7, 0s},
        {"finishes inside the bound", [](FakeClock& c) { return after(c, 1s, 8); }, 2s, 8, 1s},
        {"never finishes", [](FakeClock&) { return grund::never<int>(); }, 2s, std::nullopt, 2s},
        // The bound is due at once, yet a result that is there is never dropped.
        {"ready when the bound is already due", [](FakeClock&) { return at_once(9); }, 0s, 9, 0s},
        {"finished after the bound fired", [](FakeClock&) { return two_turns(5); }, 2s, 5, 2s},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        const auto t0 = clock.now();
        asio::io_context io;
        auto r = grund::testing::run(io, [&]() -> asio::awaitable<std::optional<int>> {
            auto op = c.op(clock);
            co_return co_await grund::within(std::move(op), c.limit, clock);
        });
        EXPECT_EQ(r, c.expected) << c.name;
        EXPECT_EQ(clock.now() - t0, c.time_passed) << c.name;
    }
}

TEST(BoundedWait, VoidOperationsAnswerWhetherTheyFinished) {
    FakeClock clock;
    const auto deadline = clock.now() + 1s;
    // before takes an absolute deadline and, for a void operation, answers with a bool instead of
    // an optional.
    EXPECT_TRUE(grund::testing::run(grund::before(nothing(), deadline, clock)));
    EXPECT_FALSE(grund::testing::run(grund::before(grund::never(), deadline, clock)));
}

TEST(BoundedWait, AnErrorOfTheOperationComesThrough) {
    EXPECT_THROW(grund::testing::run(grund::within(failing(), 1h)), std::runtime_error);
}

TEST(BoundedWait, RealClockBoundFires) {
    // The real timer path: a bound of zero against a wait that never ends.
    EXPECT_EQ(grund::testing::run(grund::within(grund::never<int>(), 0s)), std::nullopt);
}

TEST(Race, EveryBranchWinsSometimesAndNoResultIsLost) {
    std::minstd_rand rng(12345);
    std::vector<int> wins(3, 0);
    for (int round = 0; round < 300; ++round) {
        // Each round builds fresh branches; all three finish at once, so only rng decides the
        // winner.
        auto finished = grund::testing::run([&]() -> asio::awaitable<std::vector<grund::Finished<int>>> {
            std::vector<asio::awaitable<int>> branches;
            for (int i = 0; i < 3; ++i) branches.push_back(at_once(10 + i));
            co_return co_await grund::race(std::move(branches), rng);
        }());
        // All three were ready: all three come back, each under its own index.
        ASSERT_EQ(finished.size(), 3U);
        std::vector<bool> seen(3, false);
        for (const auto& f : finished) {
            EXPECT_EQ(f.value, 10 + static_cast<int>(f.index));
            seen[f.index] = true;
        }
        EXPECT_EQ(seen, std::vector<bool>(3, true));
        // The front entry is the winner, tallied per index.
        ++wins[finished.front().index];
    }
    // Over 300 rounds with three equal choices about 100 wins each are expected, so 50 leaves room
    // for chance.
    for (int i = 0; i < 3; ++i) EXPECT_GT(wins[i], 50) << "branch " << i;
}

TEST(Race, Outcomes) {
    struct Case {
        std::string name;
        std::function<std::vector<asio::awaitable<int>>()> branches;
        std::vector<std::size_t> finished;  // indices, the winner first
    };
    const std::vector<Case> cases = {
        {"one ready, one waiting forever",
         [] {
             std::vector<asio::awaitable<int>> b;
             b.push_back(grund::never<int>());
             b.push_back(at_once(1));
             return b;
         },
         {1}},
        // A cancelled bounded wait counts as not finished, not as its timeout.
        {"a bounded wait loses without a result",
         [] {
             std::vector<asio::awaitable<int>> b;
             b.push_back([]() -> asio::awaitable<int> {
                 auto w = grund::within(grund::never<int>(), 1h);
                 auto r = co_await std::move(w);
                 co_return r ? 100 : 200;
             }());
             b.push_back(at_once(2));
             return b;
         },
         {1}},
        {"no branches", [] { return std::vector<asio::awaitable<int>>{}; }, {}},
    };
    for (const auto& c : cases) {
        // Called without a generator, race still settles the outcome; with no branches it returns
        // an empty list.
        auto finished = grund::testing::run(grund::race(c.branches()));
        std::vector<std::size_t> indices;
        for (const auto& f : finished) indices.push_back(f.index);
        EXPECT_EQ(indices, c.finished) << c.name;
    }
}

TEST(Race, AnErrorOfABranchComesThrough) {
    std::vector<asio::awaitable<int>> b;
    b.push_back(failing());
    b.push_back(grund::never<int>());
    // The throwing branch's exception reaches the caller of race even though the other branch
    // never ends.
    EXPECT_THROW(grund::testing::run(grund::race(std::move(b))), std::runtime_error);
}

TEST(Race, BranchesOfDifferentTypes) {
    std::minstd_rand rng(7);
    std::vector<int> wins(2, 0);
    for (int round = 0; round < 100; ++round) {
        // values holds one entry per branch in argument order; the two ready branches both have
        // theirs, and the never-ending string branch has none.
        auto r = grund::testing::run([&]() -> asio::awaitable<grund::Raced<int, void, std::string>> {
            co_return co_await grund::first_of(rng, at_once(4), nothing(), grund::never<std::string>());
        }());
        // Only the ready branches, positions 0 and 1, can win.
        ASSERT_LT(r.first, 2U);
        ++wins[r.first];
        EXPECT_EQ(std::get<0>(r.values), 4);
        EXPECT_TRUE(std::get<1>(r.values).has_value());
        EXPECT_FALSE(std::get<2>(r.values).has_value());
    }
    EXPECT_GT(wins[0], 20);
    EXPECT_GT(wins[1], 20);
}

TEST(Race, QueuesLoseNoItemAcrossManyRaces) {
    // Two sources that are always ready: every item arrives once, in order,
    // whichever branch wins, and neither source is starved.
    auto [tx_a, rx_a] = grund::unbounded_queue<int>();
    auto [tx_b, rx_b] = grund::unbounded_queue<int>();
    for (int i = 0; i < 100; ++i) {
        tx_a.send(i);
        tx_b.send(1000 + i);
    }
    std::vector<int> from_a, from_b;
    std::vector<int> wins(2, 0);
    std::minstd_rand rng(99);
    // Each race makes a fresh receive; a losing receive must leave its item queued, or the
    // in-order checks below would fail.
    auto next = [](grund::Receiver<int>& rx) -> asio::awaitable<int> {
        auto v = co_await rx.async_recv();
        co_return v.value_or(-1);
    };
    while (from_a.size() + from_b.size() < 200) {
        auto finished = grund::testing::run([&]() -> asio::awaitable<std::vector<grund::Finished<int>>> {
            std::vector<asio::awaitable<int>> branches;
            // A source that has given all 100 items is left out, so the race holds only branches
            // that can finish.
            if (from_a.size() < 100) branches.push_back(next(rx_a));
            if (from_b.size() < 100) branches.push_back(next(rx_b));
            co_return co_await grund::race(std::move(branches), rng);
        }());
        ASSERT_FALSE(finished.empty());
        // Wins are tallied only while both sources take part; after that the lone branch wins
        // every time.
        if (from_a.size() < 100 && from_b.size() < 100) ++wins[finished.front().index];
        // Items are routed by value, below 1000 meaning source a, because indices shift once
        // source a is left out.
        for (const auto& f : finished) (f.value < 1000 ? from_a : from_b).push_back(f.value);
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(from_a[static_cast<std::size_t>(i)], i);
        EXPECT_EQ(from_b[static_cast<std::size_t>(i)], 1000 + i);
    }
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
}
