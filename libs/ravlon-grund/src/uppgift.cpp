/*
 * Runs a coroutine on an executor with a cancellation signal that the handle and the completion
 * handler share. abort posts a terminal cancellation onto that executor, so the emit runs there
 * and not on the caller's thread.
 */
#include "ravlon_grund/uppgift.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace ravlon_grund {

namespace asio = boost::asio;

CancellableTask::CancellableTask(asio::any_io_executor executor, asio::awaitable<void> work)
    : executor_(std::move(executor)), signal_(std::make_shared<asio::cancellation_signal>()) {
    // The completion holds the signal, so the slot outlives the handle.
    asio::co_spawn(executor_, std::move(work),
                   asio::bind_cancellation_slot(signal_->slot(), [keep = signal_](std::exception_ptr) {}));
}

void CancellableTask::abort() {
    asio::post(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace ravlon_grund
