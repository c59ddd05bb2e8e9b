#pragma once
// Namespace ravlon_transport::webrtc.
// An unbounded first-in-first-out queue between any thread and the session's
// coroutines. GStreamer calls back on its own threads; there we may only post,
// so `push` never blocks and never waits for the receiver. Unlike an Asio
// channel, closing keeps what is buffered: receivers take it first and then
// see the end.
//
// Receivers wait on the shared wait list of ravlon_grund, which looks at the
// items and registers the waiter under one lock. (A one-slot Asio channel as
// the doorbell lost rings: once a waiting receive was cancelled, Boost 1.81
// left the channel refusing try_send until the next receive began, so a push
// from another thread between a receiver's look and its wait went unheard.)

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ravlon_grund/detail/vantlista.hpp>

namespace ravlon_transport::webrtc {

template <typename T>
class Queue {
public:
    // A receiver resumes on its own executor; the argument stays for the callers.
    explicit Queue(boost::asio::any_io_executor) : state_(std::make_shared<State>()) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // From any thread; false (and the item dropped) once the queue is closed.
    bool push(T item) {
        std::unique_lock lock(state_->mutex);
        if (state_->closed) return false;
        state_->items.push_back(std::move(item));
        state_->notify(lock);
        return true;
    }

    // Ends the queue after what is already in it. From any thread.
    void close() {
        std::unique_lock lock(state_->mutex);
        state_->closed = true;
        state_->notify(lock);
    }

    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    // The next item if one is buffered, without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // The next item, or nothing once the queue is closed and empty. Cancellation
    // (a lost race in a select) ends the wait with an exception, as Asio's own
    // operations do; no item is taken then.
    boost::asio::awaitable<std::optional<T>> pop() {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (auto item = take_locked()) co_return item;
            if (state->closed) co_return std::nullopt;
            const auto seen = state->version;
            lock.unlock();
            // Completes at once when a push came in since the look above.
            co_await state->async_wait_change(seen, boost::asio::use_awaitable);
        }
    }

private:
    struct State : ravlon_grund::detail::ChangeState {
        std::deque<T> items;  // guarded by mutex
        bool closed = false;  // guarded by mutex
    };

    std::optional<T> take_locked() {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        return item;
    }

    std::shared_ptr<State> state_;
};

}  // namespace ravlon_transport::webrtc
