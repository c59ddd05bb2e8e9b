#pragma once
// Queues between threads and coroutines, unbounded or bounded.
//
// Unlike an Asio channel, closing keeps what is buffered: after the senders
// close (close(), or the last Sender dropped) the receiver still gets every
// queued item and only then sees the end. Dropping the Receiver makes every
// further send fail.
//
// Every operation exists in a blocking form (threads), a try form, a bounded
// wait (`*_for`) and a coroutine form (`async_*`, on any Asio executor). A
// cancelled async wait (e.g. the loser of `a || b`) never consumes an item.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "ravlon_grund/detail/vantlista.hpp"

namespace ravlon_grund {

enum class SendError { Closed, Full };
enum class RecvError { Empty, Closed };  // Empty also means "timed out" for recv_for

namespace detail {

template <typename T>
struct QueueState : ChangeState {
    explicit QueueState(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;  // 0: unbounded
    std::deque<T> items;
    std::size_t senders = 0;
    bool sending_closed = false;
    bool receiver_gone = false;

    bool full() const { return capacity != 0 && items.size() >= capacity; }
    bool can_receive_more() const { return !sending_closed && senders > 0; }
};

}  // namespace detail

template <typename T>
class Receiver;
template <typename T>
class WeakSender;

template <typename T>
class Sender {
public:
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Puts an item; a bounded queue blocks while full. False when the queue is closed.
    bool send(T value) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->full() || closed_locked(); });
        if (closed_locked()) return false;
        state_->items.push_back(std::move(value));
        state_->notify(lock);
        return true;
    }

    // Puts an item only if there is room now; `value` is moved from only on success.
    tl::expected<void, SendError> try_send(T&& value) {
        std::unique_lock lock(state_->mutex);
        if (closed_locked()) return tl::unexpected(SendError::Closed);
        if (state_->full()) return tl::unexpected(SendError::Full);
        state_->items.push_back(std::move(value));
        state_->notify(lock);
        return {};
    }

    // Waits at most `timeout` for room; `value` is moved from only on success.
    template <typename Rep, typename Period>
    tl::expected<void, SendError> send_for(T&& value, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, timeout, [&] { return !state_->full() || closed_locked(); });
        if (closed_locked()) return tl::unexpected(SendError::Closed);
        if (state_->full()) return tl::unexpected(SendError::Full);
        state_->items.push_back(std::move(value));
        state_->notify(lock);
        return {};
    }

    // Coroutine form of send(): waits for room without blocking the thread.
    boost::asio::awaitable<bool> async_send(T value) {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (state->sending_closed || state->receiver_gone) co_return false;
            if (!state->full()) {
                state->items.push_back(std::move(value));
                state->notify(lock);
                co_return true;
            }
            auto seen = state->version;
            lock.unlock();
            co_await state->async_wait_change(seen, boost::asio::use_awaitable);
        }
    }

    // Closes the queue for every sender; buffered items stay receivable.
    void close() {
        std::unique_lock lock(state_->mutex);
        state_->sending_closed = true;
        state_->notify(lock);
    }

    // True when sends fail: closed, or the receiver is gone.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return closed_locked();
    }

    WeakSender<T> downgrade() const { return WeakSender<T>(state_); }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
    friend class WeakSender<T>;

    explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }
    struct Adopt {};
    static constexpr Adopt adopt{};
    Sender(std::shared_ptr<detail::QueueState<T>> state, Adopt) : state_(std::move(state)) {}
    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (--state_->senders == 0) state_->notify(lock);
    }
    bool closed_locked() const { return state_->sending_closed || state_->receiver_gone; }

    std::shared_ptr<detail::QueueState<T>> state_;
};

// A sender that does not keep the queue open; upgrade() gives a Sender while
// another one still lives.
template <typename T>
class WeakSender {
public:
    std::optional<Sender<T>> upgrade() const {
        auto state = state_.lock();
        if (!state) return std::nullopt;
        std::lock_guard lock(state->mutex);
        // Checked and counted in one step, so a queue that has closed stays closed.
        if (state->senders == 0) return std::nullopt;
        ++state->senders;
        return Sender<T>(std::move(state), Sender<T>::adopt);
    }

private:
    friend class Sender<T>;
    explicit WeakSender(std::weak_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
    std::weak_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class Receiver {
public:
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next item; waits for one. None once the queue is closed and empty.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return !state_->items.empty() || !state_->can_receive_more(); });
        return take(lock);
    }

    tl::expected<T, RecvError> try_recv() {
        std::unique_lock lock(state_->mutex);
        if (auto item = take(lock)) return std::move(*item);
        return tl::unexpected(state_->can_receive_more() ? RecvError::Empty : RecvError::Closed);
    }

    // Waits at most `timeout`; RecvError::Empty when none came in time.
    template <typename Rep, typename Period>
    tl::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, timeout, [&] { return !state_->items.empty() || !state_->can_receive_more(); });
        if (auto item = take(lock)) return std::move(*item);
        return tl::unexpected(state_->can_receive_more() ? RecvError::Empty : RecvError::Closed);
    }

    // Coroutine form of recv().
    boost::asio::awaitable<std::optional<T>> async_recv() {
        auto state = state_;
        for (;;) {
            std::unique_lock lock(state->mutex);
            if (!state->items.empty() || !state->can_receive_more()) co_return take(lock);
            auto seen = state->version;
            lock.unlock();
            co_await state->async_wait_change(seen, boost::asio::use_awaitable);
        }
    }

    // Stops the senders; what is buffered can still be received.
    void close() {
        std::unique_lock lock(state_->mutex);
        state_->sending_closed = true;
        state_->notify(lock);
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
    explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (state_->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        state_->notify(lock);  // room for a waiting sender of a bounded queue
        return item;
    }
    void drop() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->receiver_gone = true;
        state_->items.clear();
        state_->notify(lock);
        state_.reset();
    }

    std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::QueueState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_queue() {
    return make_queue<T>(0);
}

// A queue that holds at most `capacity` items (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_queue(std::size_t capacity) {
    return make_queue<T>(capacity == 0 ? 1 : capacity);
}

}  // namespace ravlon_grund
