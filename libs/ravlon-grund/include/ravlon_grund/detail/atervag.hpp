#pragma once
// The way back to a coroutine runtime from another thread: a coroutine that
// waits there for something done elsewhere (a pool job, a change of a queue)
// is resumed on its own executor while that executor's context lives, or not
// at all.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace ravlon_grund::detail {

// The waiting coroutine's handler, with the work count that keeps its runtime
// running, stays on the runtime's side, filed under the runtime's execution
// context; the other thread only asks for a resumption, and touches no
// executor itself. When the context shuts down first (an io_context is
// destroyed), the waits are withdrawn there: a wait whose resumption was
// already posted, or that nothing outside uses, is destroyed as Asio destroys
// its own pending operations; a wait whose job still runs is let go without
// being destroyed, since that job may still use the coroutine's frame. Either
// way the coroutine never resumes.
class ReturnPath : public std::enable_shared_from_this<ReturnPath> {
public:
    using Ticket = std::uint64_t;

    struct Waiting {
        virtual ~Waiting() = default;
        // Posts a resumption with `ec` to the waiter's own executor.
        virtual void post_resume(std::shared_ptr<ReturnPath> path, Ticket ticket, boost::system::error_code ec) = 0;
        // On the waiter's executor: resumes the waiting coroutine.
        virtual void complete(boost::system::error_code ec) = 0;
    };

    // What the context's shutdown does with a wait not yet told to resume.
    enum class AtClose {
        Destroy,      // nothing else reaches into the waiter's frame
        KeepForever,  // a job may still use the frame
    };

    // A ticket first, so that a cancellation handler can name the wait
    // before the wait is filed under it.
    Ticket next_ticket();
    void enter(Ticket ticket, std::unique_ptr<Waiting> waiting, AtClose at_close);
    // From the other thread, once what the waiter waits for has happened.
    void done(Ticket ticket);
    // From the waiter's cancellation: it resumes at once with operation_aborted.
    void abandon(Ticket ticket);
    // On the waiter's executor, where a posted resumption runs.
    void resume(Ticket ticket, boost::system::error_code ec);
    // The context's shutdown.
    void close();

private:
    struct Entry {
        std::unique_ptr<Waiting> waiting;
        AtClose at_close = AtClose::KeepForever;
        bool resuming = false;  // a resumption is posted
    };
    // Under mutex_.
    void post_resume(Entry& entry, Ticket ticket, boost::system::error_code ec);

    std::mutex mutex_;
    bool open_ = true;
    Ticket next_ = 0;
    std::map<Ticket, Entry> entries_;
};

class ReturnService : public boost::asio::execution_context::service {
public:
    using key_type = ReturnService;
    static inline boost::asio::execution_context::id id;

    explicit ReturnService(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), path(std::make_shared<ReturnPath>()) {}
    void shutdown() override { path->close(); }

    const std::shared_ptr<ReturnPath> path;
};

template <typename Handler, typename Work>
class WaitingFor final : public ReturnPath::Waiting {
public:
    WaitingFor(Handler h, Work w) : handler_(std::move(h)), work_(std::move(w)) {}

    void post_resume(std::shared_ptr<ReturnPath> path, ReturnPath::Ticket ticket,
                     boost::system::error_code ec) override {
        // The resumption carries no executor and no handler: destroyed unrun
        // (a strand that already shut down) it leaves the wait to the path.
        boost::asio::post(work_, [path = std::move(path), ticket, ec] { path->resume(ticket, ec); });
    }

    void complete(boost::system::error_code ec) override {
        // A cancellation handler of ours must not outlive this wait.
        boost::asio::get_associated_cancellation_slot(handler_).clear();
        Work keep = std::move(work_);  // released after the coroutine has run on
        std::move(handler_)(ec);
    }

private:
    Handler handler_;
    Work work_;
};

}  // namespace ravlon_grund::detail
