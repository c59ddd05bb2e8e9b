#pragma once
// A pool of named threads for blocking work (file system, pipes, a library
// call that cannot be made asynchronous), so that it never stalls a coroutine
// runtime. Threads are started when work arrives and no thread is free, up to
// a limit; further work waits in line.

#include <condition_variable>
#include <cstddef>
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

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ravlon_grund {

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
    // executor with the result (or the exception `f` threw). The blocking work
    // cannot be cancelled: the coroutine waits for it to end.
    template <typename F>
    auto run(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto ex = co_await boost::asio::this_coro::executor;
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [&, ex](auto handler) {
                auto target = boost::asio::get_associated_executor(handler, ex);
                auto work = boost::asio::prefer(target, boost::asio::execution::outstanding_work.tracked);
                spawn([&, h = std::move(handler), work = std::move(work)]() mutable {
                    try {
                        if constexpr (std::is_void_v<R>)
                            f();
                        else
                            result.emplace(f());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    // The work guard travels inside the posted completion and is
                    // released on the runtime's own thread: once this thread has
                    // posted, it no longer touches a runtime whose owner may already
                    // be destroying it.
                    auto plain = boost::asio::prefer(work, boost::asio::execution::outstanding_work.untracked);
                    boost::asio::post(plain, [h = std::move(h), w = std::move(work)]() mutable { std::move(h)(); });
                });
            },
            boost::asio::use_awaitable);
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*result);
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
