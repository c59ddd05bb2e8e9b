#pragma once
// Runs a coroutine to its end from a test.

#include <concepts>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ravlon_grund::testing {

// Runs `op` on `io` until `io` has no work left (the tasks it started beside
// `op` run too); answers its value and rethrows what it threw. An `op` that
// never finished, because everything it waited for went away, is an error.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    std::exception_ptr failure;
    std::optional<T> value;
    bool done = false;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e) value.emplace(std::move(v));
        done = true;
    });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::logic_error("the coroutine never finished");
    return std::move(*value);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> op) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::logic_error("the coroutine never finished");
}

// `body` is a coroutine lambda; it stays alive while its coroutine runs.
template <std::invocable F>
auto run(boost::asio::io_context& io, F body) {
    return run(io, body());
}

// The same on a fresh io_context of its own.
template <typename T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    return run(io, std::move(op));
}

}  // namespace ravlon_grund::testing
