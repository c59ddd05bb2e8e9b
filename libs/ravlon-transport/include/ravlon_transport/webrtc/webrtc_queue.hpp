#pragma once
// Namespace ravlon_transport::webrtc.
// The unbounded queue of grund, as one object that both sides share: a
// GStreamer thread pushes into it (never blocking, never waiting for the
// receiver), the session's coroutines pop from it. Closing keeps what is
// buffered; receivers take it first and then see the end.
//
// What the far side sends is queued under a byte budget: a push that would
// pass it is refused, so a sender nobody reads cannot grow the process.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/kanal.hpp"

namespace ravlon_transport::webrtc {

// What the allocator keeps beside each allocation, roughly. A queued item is
// counted with it, so that a flood of tiny items is held to a budget too.
inline constexpr std::size_t kPerAllocation = 32;

// Bytes held by one or more queues, against a limit that may change. Safe
// from any thread.
class ByteBudget {
public:
    explicit ByteBudget(std::size_t limit) : limit_(limit) {}
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Counts `n` bytes more, unless that would pass the limit; written so
    // that neither side can wrap.
    bool take(std::size_t n) {
        std::size_t used = used_.load();
        do {
            const std::size_t limit = limit_.load();
            if (n > limit || used > limit - n) {
                refused_.store(true);
                return false;
            }
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void give_back(std::size_t n) { used_.fetch_sub(n); }

    void set_limit(std::size_t limit) { limit_.store(limit); }
    std::size_t limit() const { return limit_.load(); }
    std::size_t used() const { return used_.load(); }

    // True once, at the first call after a push was refused: one warning per budget.
    bool first_refusal() { return refused_.load() && !reported_.exchange(true); }

private:
    std::atomic<std::size_t> limit_;
    std::atomic<std::size_t> used_{0};
    std::atomic<bool> refused_{false};
    std::atomic<bool> reported_{false};
};

template <typename T>
class Queue {
public:
    // What an item keeps alive, in bytes.
    using Weigh = std::size_t (*)(const T&);

    // A receiver resumes on its own executor; the argument stays for the callers.
    explicit Queue(boost::asio::any_io_executor) : Queue(ravlon_grund::unbounded_queue<T>()) {}
    // Items count against `budget` from their push until their pop.
    Queue(boost::asio::any_io_executor executor, std::shared_ptr<ByteBudget> budget, Weigh weigh)
        : Queue(std::move(executor)) {
        budget_ = std::move(budget);
        weigh_ = weigh;
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    // What nobody took goes back to a budget that may outlive the queue.
    ~Queue() {
        if (budget_)
            while (try_pop()) {
            }
    }

    // From any thread; false (and the item dropped) once the queue is closed
    // or when the item does not fit the budget.
    bool push(T item) {
        const std::size_t n = budget_ ? weigh_(item) : 0;
        if (budget_ && !budget_->take(n)) return false;
        if (sender_.try_send(std::move(item))) return true;
        if (budget_) budget_->give_back(n);
        return false;
    }

    // Ends the queue after what is already in it. From any thread.
    void close() { sender_.close(); }

    bool is_closed() const { return sender_.is_closed(); }

    std::size_t size() const { return receiver_.size(); }

    // The budget the queue counts against (other queues may share it); none
    // for an unbounded queue.
    const std::shared_ptr<ByteBudget>& budget() const { return budget_; }

    // The next item if one is buffered, without waiting.
    std::optional<T> try_pop() {
        auto item = receiver_.try_recv();
        if (!item) return std::nullopt;
        release(*item);
        return std::move(*item);
    }

    // The next item, or nothing once the queue is closed and empty. Cancellation
    // (a lost race) ends the wait with an exception, as Asio's own operations
    // do; no item is taken then.
    boost::asio::awaitable<std::optional<T>> pop() {
        if (!budget_) return receiver_.async_recv();
        return pop_counted();
    }

private:
    explicit Queue(std::pair<ravlon_grund::Sender<T>, ravlon_grund::Receiver<T>> ends)
        : sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}

    void release(const T& item) {
        if (budget_) budget_->give_back(weigh_(item));
    }

    boost::asio::awaitable<std::optional<T>> pop_counted() {
        auto item = co_await receiver_.async_recv();
        if (item) release(*item);
        co_return item;
    }

    ravlon_grund::Sender<T> sender_;
    ravlon_grund::Receiver<T> receiver_;
    std::shared_ptr<ByteBudget> budget_;
    Weigh weigh_ = nullptr;
};

}  // namespace ravlon_transport::webrtc
