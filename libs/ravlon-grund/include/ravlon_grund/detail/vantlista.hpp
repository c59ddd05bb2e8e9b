#pragma once
// Coroutines waiting for a change of a shared state (queue, watch value).
// A waiter is woken by any change and then looks again, so a wake-up never
// carries an item: a cancelled wait (for instance the losing side of a
// select) can never lose one.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace ravlon_grund::detail {

class ChangeState;

struct Waiter {
    struct Callback {
        virtual ~Callback() = default;
        virtual void complete(boost::system::error_code ec) = 0;
    };
    std::unique_ptr<Callback> callback;
    bool done = false;  // guarded by the state's mutex
};

template <typename Handler, typename Work>
struct WaiterCallback final : Waiter::Callback {
    WaiterCallback(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}
    void complete(boost::system::error_code ec) override {
        // Run on the waiter's own executor, never inline under our lock; the
        // tracked executor keeps its io_context running while we wait.
        boost::asio::post(work, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    Work work;
};

// Waits belong to the execution context of the waiter's executor: when that
// context shuts down (an io_context is destroyed) with a wait still pending,
// the wait is withdrawn and its handler destroyed there, as Asio does with its
// own operations, so a later change never posts into a dead context.
class WaitService : public boost::asio::execution_context::service {
public:
    using key_type = WaitService;
    static inline boost::asio::execution_context::id id;

    explicit WaitService(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

    void add(std::weak_ptr<ChangeState> state, std::weak_ptr<Waiter> waiter) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [](const Entry& e) { return e.waiter.expired(); });
        entries_.push_back({std::move(state), std::move(waiter)});
    }

    void shutdown() override;

private:
    struct Entry {
        std::weak_ptr<ChangeState> state;
        std::weak_ptr<Waiter> waiter;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The mutex, a change counter and the waiting threads and coroutines.
class ChangeState : public std::enable_shared_from_this<ChangeState> {
public:
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex; bumped by every wake-up, so that a waiter who looked
    // before it (and waits with the version it saw) is never left asleep.
    std::uint64_t version = 0;

    // After a change made under `lock`: bumps the version, unlocks, wakes all.
    void notify(std::unique_lock<std::mutex>& lock) {
        ++version;
        std::vector<std::shared_ptr<Waiter>> woken;
        woken.swap(waiters_);
        for (auto& w : woken) w->done = true;
        lock.unlock();
        cv.notify_all();
        for (auto& w : woken) w->callback->complete({});
    }

    // Takes a pending waiter off the list; false when it was already woken.
    bool withdraw(const std::shared_ptr<Waiter>& w) {
        std::lock_guard lock(mutex);
        if (w->done) return false;
        w->done = true;
        std::erase(waiters_, w);
        return true;
    }

    // Completes when the version differs from `seen` (at once if it already does).
    template <typename Token>
    auto async_wait_change(std::uint64_t seen, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this(), seen](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
                auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto& service = boost::asio::use_service<WaitService>(
                    boost::asio::query(ex, boost::asio::execution::context));
                auto waiter = std::make_shared<Waiter>();
                waiter->callback = std::make_unique<WaiterCallback<decltype(handler), decltype(work)>>(
                    std::move(handler), std::move(work));
                std::unique_lock lock(self->mutex);
                if (self->version != seen) {
                    waiter->done = true;
                    lock.unlock();
                    waiter->callback->complete({});
                    return;
                }
                if (slot.is_connected()) {
                    // Assigned before the waiter can be woken, so that it never
                    // replaces the slot handler of a later operation. The slot
                    // may outlive the wait; it holds only weak references.
                    slot.assign([weak_self = std::weak_ptr<ChangeState>(self),
                                 weak_waiter = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
                        auto s = weak_self.lock();
                        auto w = weak_waiter.lock();
                        if (s && w && s->withdraw(w)) w->callback->complete(boost::asio::error::operation_aborted);
                    });
                }
                self->waiters_.push_back(waiter);
                lock.unlock();
                service.add(self, waiter);
            },
            token);
    }

private:
    std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex
};

inline void WaitService::shutdown() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
    }
    for (auto& e : entries) {
        auto state = e.state.lock();
        auto waiter = e.waiter.lock();
        // Destroying the handler may destroy a coroutine frame that holds a
        // queue end, which locks the state: no lock is held here.
        if (state && waiter && state->withdraw(waiter)) waiter->callback.reset();
    }
}

}  // namespace ravlon_grund::detail
