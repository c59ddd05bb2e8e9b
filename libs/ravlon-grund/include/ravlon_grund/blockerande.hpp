#pragma once
// A pool of named threads for blocking work (file system, pipes, a library
// call that cannot be made asynchronous), so that it never stalls a coroutine
// runtime. Threads are started when work arrives and no thread is free, up to
// a limit; further work waits in line.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "ravlon_grund/detail/atervag.hpp"

namespace ravlon_grund {

namespace detail {

// What a job produced, shared by the job and the waiting coroutine, so that a
// job outliving its waiter writes into nothing that is gone.
template <typename R>
struct JobOutcome {
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    std::exception_ptr error;

    template <typename F>
    void run(F& f) {
        try {
            if constexpr (std::is_void_v<R>)
                f();
            else
                value.emplace(f());
        } catch (...) {
            error = std::current_exception();
        }
    }
};

}  // namespace detail

class BlockingPool {
public:
    // Threads are named `thread_name` (the OS keeps its first 15 bytes).
    explicit BlockingPool(std::string thread_name, std::size_t max_threads = 8);
    // Runs what is queued to the end, then joins every thread.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. An exception escaping it is a programming
    // error and ends the process (std::terminate).
    template <typename F>
    void spawn(F&& job) {
        push(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(job)));
    }

    // Runs `f` on a pool thread and resumes the awaiting coroutine on its own
    // executor with the result (or the exception `f` threw), or never, when
    // that executor's context was destroyed meanwhile. The blocking work
    // cannot be cancelled: the coroutine waits for it to end, so `f` may use
    // what the coroutine holds.
    template <typename F>
    auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        auto job = run_job(std::move(f), false);
        co_return co_await std::move(job);
    }

    // The same, but a cancellation of the wait resumes the coroutine at once
    // with operation_aborted; the job runs on to its end and its result is
    // dropped. So `f` must own everything it uses.
    template <typename F>
    auto run_cancellable(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        auto job = run_job(std::move(f), true);
        co_return co_await std::move(job);
    }

    std::size_t thread_count() const;

private:
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct JobOf final : Job {
        explicit JobOf(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };

    template <typename F>
    auto run_job(F f, bool cancellable) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        namespace asio = boost::asio;
        auto outcome = std::make_shared<detail::JobOutcome<R>>();
        auto ex = co_await asio::this_coro::executor;
        // Named, not a temporary inside co_await: g++ 12 destroys that twice,
        // and a copy of a strand executor destroyed twice frees the strand
        // under the coroutines still running on it.
        auto initiation = [this, &f, &outcome, &ex, cancellable](auto handler) {
            auto target = asio::get_associated_executor(handler, ex);
            auto work = asio::prefer(target, asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto path = asio::use_service<detail::ReturnService>(asio::query(target, asio::execution::context)).path;
            using Waiting = detail::WaitingFor<decltype(handler), decltype(work)>;
            const auto ticket = path->next_ticket();
            if (cancellable && slot.is_connected())
                slot.assign([path, ticket](asio::cancellation_type) { path->abandon(ticket); });
            path->enter(ticket, std::make_unique<Waiting>(std::move(handler), std::move(work)),
                        detail::ReturnPath::AtClose::KeepForever);
            try {
                spawn([f = std::move(f), outcome, path, ticket]() mutable {
                    outcome->run(f);
                    path->done(ticket);
                });
            } catch (...) {
                // No thread for it: the coroutine gets the failure instead.
                outcome->error = std::current_exception();
                path->done(ticket);
            }
        };
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            std::move(initiation), asio::use_awaitable);
        if (outcome->error) std::rethrow_exception(outcome->error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
    }

    void push(std::unique_ptr<Job> job);
    void worker();

    const std::string name_;
    const std::size_t max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<Job>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace ravlon_grund
