#pragma once
// Namespace ravlon_transport::webrtc.
// An unbounded first-in-first-out queue between any thread and the session's
// coroutines. GStreamer calls back on its own threads; there we may only post,
// so `push` never blocks and never waits for the receiver. Unlike an Asio
// channel, closing keeps what is buffered: receivers take it first and then
// see the end.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ravlon_transport::webrtc {

template <typename T>
class Queue {
public:
    explicit Queue(boost::asio::any_io_executor executor) : bell_(std::move(executor), 1) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // From any thread; false (and the item dropped) once the queue is closed.
    bool push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ring();
        return true;
    }

    // Ends the queue after what is already in it. From any thread.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ring();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    // The next item if one is buffered, without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // The next item, or nothing once the queue is closed and empty. Cancellation
    // (a lost race in a select) ends the wait with an exception, as Asio's own
    // operations do; no item is taken then.
    boost::asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            bool ended = false;
            std::optional<T> item;
            bool more = false;
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    item.emplace(std::move(items_.front()));
                    items_.pop_front();
                    more = !items_.empty() || closed_;
                } else if (closed_) {
                    ended = true;
                }
            }
            if (item) {
                // The bell holds one ring; pass it on so a second receiver is not
                // left asleep while items remain.
                if (more) ring();
                co_return item;
            }
            if (ended) {
                ring();
                co_return std::nullopt;
            }
            co_await bell_.async_receive(boost::asio::use_awaitable);
        }
    }

private:
    void ring() { bell_.try_send(boost::system::error_code{}); }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace ravlon_transport::webrtc
