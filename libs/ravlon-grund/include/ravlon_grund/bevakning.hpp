#pragma once
// A watch value: one current value, changed by senders and read by any number
// of receivers, each of which can wait until it changes (again). Receivers see
// the latest value only; changes in between may be skipped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/detail/vantlista.hpp"

namespace ravlon_grund {

namespace detail {

template <typename T>
struct WatchState : ChangeState {
    explicit WatchState(T v) : value(std::move(v)) {}
    T value;
    std::size_t senders = 0;
    // Bumped by every change of the value; the wait list's own version also
    // moves when the last sender goes, which is no change.
    std::uint64_t changes = 0;
};

}  // namespace detail

template <typename T>
class WatchReceiver {
public:
    // A copy of the current value; marks it seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->changes;
        return state_->value;
    }
    // A copy of the current value, leaving it unseen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // True when the value changed since this receiver last looked.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->changes != seen_;
    }

    // Waits until the value changes after what this receiver has seen, and
    // marks it seen. False when every sender is gone (the value stays readable).
    bool changed() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->changes != seen_ || state_->senders == 0; });
        return mark_locked();
    }

    // As changed(), waiting at most `timeout`; false on timeout too.
    template <typename Rep, typename Period>
    bool changed_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, timeout, [&] { return state_->changes != seen_ || state_->senders == 0; });
        return mark_locked();
    }

    // Coroutine form of changed().
    boost::asio::awaitable<bool> async_changed() {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (state->changes != seen_ || state->senders == 0) co_return mark_locked();
            auto version = state->version;
            lock.unlock();
            co_await state->async_wait_change(version, boost::asio::use_awaitable);
        }
    }

private:
    template <typename U>
    friend class WatchSender;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

    bool mark_locked() {
        if (state_->changes == seen_) return false;
        seen_ = state_->changes;
        return true;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <typename T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {
        state_->senders = 1;
    }
    WatchSender(const WatchSender& o) : state_(o.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
    WatchSender& operator=(WatchSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~WatchSender() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->notify(lock);  // wakes the waiters; not a change
        }
    }

    void send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->value = std::move(value);
        ++state_->changes;
        state_->notify(lock);
    }

    // Changes the value in place; `f(T&)` returns whether it changed (and
    // only then are receivers woken).
    template <typename F>
    bool modify(F&& f) {
        std::unique_lock lock(state_->mutex);
        if (!f(state_->value)) return false;
        ++state_->changes;
        state_->notify(lock);
        return true;
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A receiver that has seen the current value.
    WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_, state_->changes);
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace ravlon_grund
