#pragma once
// Namespace ravlon_transport::webrtc.
// The unbounded queue of grund, as one object that both sides share: a
// GStreamer thread pushes into it (never blocking, never waiting for the
// receiver), the session's coroutines pop from it. Closing keeps what is
// buffered; receivers take it first and then see the end.

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/kanal.hpp"

namespace ravlon_transport::webrtc {

template <typename T>
class Queue {
public:
    // A receiver resumes on its own executor; the argument stays for the callers.
    explicit Queue(boost::asio::any_io_executor) : Queue(ravlon_grund::unbounded_queue<T>()) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // From any thread; false (and the item dropped) once the queue is closed.
    bool push(T item) { return sender_.try_send(std::move(item)).has_value(); }

    // Ends the queue after what is already in it. From any thread.
    void close() { sender_.close(); }

    bool is_closed() const { return sender_.is_closed(); }

    std::size_t size() const { return receiver_.size(); }

    // The next item if one is buffered, without waiting.
    std::optional<T> try_pop() {
        auto item = receiver_.try_recv();
        if (!item) return std::nullopt;
        return std::move(*item);
    }

    // The next item, or nothing once the queue is closed and empty. Cancellation
    // (a lost race) ends the wait with an exception, as Asio's own operations
    // do; no item is taken then.
    boost::asio::awaitable<std::optional<T>> pop() { return receiver_.async_recv(); }

private:
    explicit Queue(std::pair<ravlon_grund::Sender<T>, ravlon_grund::Receiver<T>> ends)
        : sender_(std::move(ends.first)), receiver_(std::move(ends.second)) {}

    ravlon_grund::Sender<T> sender_;
    ravlon_grund::Receiver<T> receiver_;
};

}  // namespace ravlon_transport::webrtc
