#pragma once
// A coroutine task that its owner can stop: spawned on an executor at once,
// cancelled there on abort(). The one way a task is started that something
// else may have to end before it ends by itself.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace ravlon_grund {

// abort() emits a terminal cancellation through the executor (never inside
// the caller's frame), so the task ends at its next wait. Dropping the handle
// leaves the task running. Ending by cancellation is no fault; an exception
// that leaves the task is dropped with it.
class CancellableTask {
public:
    CancellableTask(boost::asio::any_io_executor executor, boost::asio::awaitable<void> work);
    void abort();

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

}  // namespace ravlon_grund
