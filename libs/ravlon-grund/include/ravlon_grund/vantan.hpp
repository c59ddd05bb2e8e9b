#pragma once
// The bounded wait and the race: the one way to wait for an operation or a
// time, and for the first of several sources. Both hand back every result
// that was produced, even by a branch that finished after the winner, so an
// item a losing branch already took off a queue is never lost.
//
// Awaited arguments are built as named values first (g++ 12 destroys a braced
// temporary inside `co_await` twice).

#include <algorithm>
#include <cstddef>
#include <exception>
#include <numeric>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ravlon_grund/klocka.hpp"

namespace ravlon_grund {

namespace detail {

// How a cancelled timer, channel or queue ends its wait.
bool is_cancellation(const boost::system::error_code& ec);
[[noreturn]] void throw_cancelled();
std::minstd_rand& race_rng();

// The value, or none when the operation ended by being cancelled.
template <typename T>
boost::asio::awaitable<std::optional<T>> finished(boost::asio::awaitable<T> op) {
    try {
        co_return std::optional<T>(co_await std::move(op));
    } catch (const boost::system::system_error& e) {
        if (!is_cancellation(e.code())) throw;
    }
    co_return std::nullopt;
}

inline boost::asio::awaitable<bool> finished(boost::asio::awaitable<void> op) {
    try {
        co_await std::move(op);
        co_return true;
    } catch (const boost::system::system_error& e) {
        if (!is_cancellation(e.code())) throw;
    }
    co_return false;
}

template <typename R>
boost::asio::awaitable<std::optional<R>> bounded(boost::asio::awaitable<std::optional<R>> work, Clock::Instant deadline,
                                                 Clock& clock) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto running = asio::co_spawn(ex, std::move(work), asio::deferred);
    auto bound = asio::co_spawn(ex, finished(clock.sleep_until(deadline)), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(running), std::move(bound));
    auto [order, work_error, value, bound_error, slept] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (work_error) std::rethrow_exception(work_error);
    // A result wins even when the bound came in the same turn.
    if (value) co_return value;
    if (bound_error) std::rethrow_exception(bound_error);
    if (!slept) throw_cancelled();  // neither finished: the wait itself was cancelled
    co_return std::nullopt;
}

}  // namespace detail

// The result of `op`, or none when `deadline` came first. `op` is cancelled
// at the deadline; a cancellation of the whole wait ends it with
// operation_aborted.
template <typename T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> before(boost::asio::awaitable<T> op,
                                                                             Clock::Instant deadline,
                                                                             Clock& clock = real_clock()) {
    auto work = detail::finished(std::move(op));
    co_return co_await detail::bounded(std::move(work), deadline, clock);
}

// True when `op` finished before `deadline`.
inline boost::asio::awaitable<bool> before(boost::asio::awaitable<void> op, Clock::Instant deadline,
                                           Clock& clock = real_clock()) {
    auto as_value = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<std::optional<bool>> {
        if (co_await detail::finished(std::move(inner))) co_return true;
        co_return std::nullopt;
    };
    auto work = as_value(std::move(op));
    auto r = co_await detail::bounded(std::move(work), deadline, clock);
    co_return r.has_value();
}

// The same with a limit counted from now.
template <typename T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op,
                                                                             Clock::Duration limit,
                                                                             Clock& clock = real_clock()) {
    const auto deadline = clock.now() + limit;
    co_return co_await before(std::move(op), deadline, clock);
}

inline boost::asio::awaitable<bool> within(boost::asio::awaitable<void> op, Clock::Duration limit,
                                           Clock& clock = real_clock()) {
    const auto deadline = clock.now() + limit;
    co_return co_await before(std::move(op), deadline, clock);
}

// One branch of a race that produced a value: its place in the list the
// caller gave, and the value.
template <typename T>
struct Finished {
    std::size_t index;
    T value;
};

// Runs every branch at once until one finishes, then cancels the others.
// The branches start in a random order, so that a source that is always ready
// cannot starve the rest. Answers every branch that produced a value, the
// first to finish first: a branch that took an item before it was stopped
// gives it back here instead of losing it. Branches that ended by being
// cancelled are left out; a cancellation of the whole race ends it with
// operation_aborted.
template <typename T, typename Rng>
boost::asio::awaitable<std::vector<Finished<T>>> race(std::vector<boost::asio::awaitable<T>> branches, Rng& rng) {
    namespace asio = boost::asio;
    std::vector<Finished<T>> out;
    if (branches.empty()) co_return out;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::size_t> launch(branches.size());
    std::iota(launch.begin(), launch.end(), std::size_t{0});
    std::shuffle(launch.begin(), launch.end(), rng);
    using Op = decltype(asio::co_spawn(ex, detail::finished(std::move(branches.front())), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(branches.size());
    for (const std::size_t i : launch)
        ops.push_back(asio::co_spawn(ex, detail::finished(std::move(branches[i])), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, errors, values] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    for (const std::size_t k : order) {
        if (errors[k]) std::rethrow_exception(errors[k]);
        if (values[k]) out.push_back(Finished<T>{launch[k], std::move(*values[k])});
    }
    if (out.empty()) detail::throw_cancelled();
    co_return out;
}

// The same with this thread's own random source.
template <typename T>
boost::asio::awaitable<std::vector<Finished<T>>> race(std::vector<boost::asio::awaitable<T>> branches) {
    co_return co_await race(std::move(branches), detail::race_rng());
}

namespace detail {

template <typename T>
using value_of = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <std::size_t I, typename V, typename T>
boost::asio::awaitable<V> tagged(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return V(std::in_place_index<I>);
    } else {
        co_return V(std::in_place_index<I>, co_await std::move(op));
    }
}

}  // namespace detail

// The outcome of first_of: which branch finished first, and the value of
// every branch that finished (std::monostate for a void one).
template <typename... T>
struct Raced {
    std::size_t first;
    std::tuple<std::optional<detail::value_of<T>>...> values;
};

// The race of branches of different types, with the same rules as race().
template <std::uniform_random_bit_generator Rng, typename... T>
boost::asio::awaitable<Raced<T...>> first_of(Rng& rng, boost::asio::awaitable<T>... ops) {
    static_assert(sizeof...(T) > 0);
    using V = std::variant<detail::value_of<T>...>;
    std::vector<boost::asio::awaitable<V>> branches;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (branches.push_back(detail::tagged<I, V>(std::move(ops))), ...);
    }
    (std::index_sequence_for<T...>{});
    auto finished = co_await race(std::move(branches), rng);
    Raced<T...> out{finished.front().index, {}};
    for (auto& f : finished) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((f.index == I ? void(std::get<I>(out.values).emplace(std::get<I>(std::move(f.value)))) : void()), ...);
        }
        (std::index_sequence_for<T...>{});
    }
    co_return out;
}

template <typename... T>
boost::asio::awaitable<Raced<T...>> first_of(boost::asio::awaitable<T>... ops) {
    co_return co_await first_of(detail::race_rng(), std::move(ops)...);
}

// A wait that ends only by being cancelled: the branch of a source that is
// gone.
template <typename T = void>
boost::asio::awaitable<T> never() {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::use_awaitable);
    detail::throw_cancelled();
}

}  // namespace ravlon_grund
