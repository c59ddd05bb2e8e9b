#pragma once
// Coroutines waiting for a change of a shared state (queue, watch value).
// A waiter is woken by any change and then looks again, so a wake-up never
// carries an item: a cancelled wait (for instance the losing side of a
// select) can never lose one.

#include <algorithm>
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
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "ravlon_grund/detail/atervag.hpp"

namespace ravlon_grund::detail {

// The mutex, a change counter and the waiting threads and coroutines. A
// waiting coroutine is filed under its runtime's return path, which resumes
// it there, or destroys it with the runtime when the runtime ends first, also
// while a change that woke it is still on its way.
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
        std::vector<Pending> woken;
        woken.swap(waiters_);
        lock.unlock();
        cv.notify_all();
        for (auto& w : woken) w.path->done(w.ticket);
    }

    // Completes when the version differs from `seen` (at once if it already does).
    template <typename Token>
    auto async_wait_change(std::uint64_t seen, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [self = shared_from_this(), seen](auto handler) {
                auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
                auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto path =
                    boost::asio::use_service<ReturnService>(boost::asio::query(ex, boost::asio::execution::context))
                        .path;
                const auto ticket = path->next_ticket();
                path->enter(ticket,
                            std::make_unique<WaitingFor<decltype(handler), decltype(work)>>(std::move(handler),
                                                                                            std::move(work)),
                            ReturnPath::AtClose::Destroy);
                std::unique_lock lock(self->mutex);
                if (self->version != seen) {
                    lock.unlock();
                    path->done(ticket);
                    return;
                }
                if (slot.is_connected()) {
                    // Assigned before the waiter can be woken, so that it never
                    // replaces the slot handler of a later operation.
                    slot.assign(
                        [weak_self = std::weak_ptr<ChangeState>(self), path, ticket](boost::asio::cancellation_type) {
                            auto s = weak_self.lock();
                            if (s && s->withdraw(path, ticket)) path->abandon(ticket);
                        });
                }
                self->waiters_.push_back({path, ticket});
            },
            token);
    }

private:
    struct Pending {
        std::shared_ptr<ReturnPath> path;
        ReturnPath::Ticket ticket;
    };

    // Takes a pending waiter off the list; false when it was already woken.
    bool withdraw(const std::shared_ptr<ReturnPath>& path, ReturnPath::Ticket ticket) {
        std::lock_guard lock(mutex);
        return std::erase_if(waiters_, [&](const Pending& p) { return p.path == path && p.ticket == ticket; }) > 0;
    }

    std::vector<Pending> waiters_;  // guarded by mutex
};

}  // namespace ravlon_grund::detail
