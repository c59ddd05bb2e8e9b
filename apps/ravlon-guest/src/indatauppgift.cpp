/*
 * Forwards the technician's input events to local injection. A coroutine on the loop's executor
 * waits for whichever comes first: the next technician event or a notice from the helper slot.
 * Notices go back to the technician as a Notice message. Events that the consent rule does not
 * hold back go through an unbounded queue to a named thread, which offers each one to the helper
 * slot and otherwise injects it through a releasing filter. The coroutine and the thread share a
 * stop flag and a cancellation signal. Abort sets the flag once, closes the queue and cancels the
 * coroutine; the destructor then joins the thread.
 */
#include "indatauppgift.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"
#include "samtycken.hpp"
#include "styrloop.hpp"

namespace ravlon_guest::main {

namespace {

namespace asio = boost::asio;
namespace log = ravlon_grund::log;
namespace proto = ravlon_proto::proto;
namespace input = ravlon_input::input;
namespace sl = ravlon_guest::styrloop;

constexpr std::string_view kLogTarget = "ravlon_guest::main";

// Owned through shared_ptr by the task, the coroutine and the thread, so the flag and signal stay
// valid in whichever outlives the others.
struct Shared {
    std::atomic<bool> stopped{false};
    asio::cancellation_signal cancel;
};

void inject_until_closed(ravlon_grund::Receiver<proto::InputEvent> events, const Shared& shared,
                         elevated::HelperSlot& slot, const std::function<input::InputFilter()>& make_filter) {
    // The filter is built here, so make_filter runs on the injecting thread, not on the caller's.
    input::ReleasingFilter held(make_filter(), kLogTarget);
    while (auto event = events.recv()) {
        // What was queued before an abort is not injected any more.
        if (shared.stopped.load()) break;
        // A true result means the helper took the event, so it is not also injected locally.
        if (slot.hand_over(*event)) continue;
        if (auto r = held.inject(*event); !r) LOG_DEBUG(kLogTarget, "indata gick inte fram", log::field("err", r.error()));
    }
    // A helper holding keys lets go of them too.
    slot.hand_over(proto::input::ReleaseAll{});
    held.release_all();
}

// Runs on the loop's executor; after an abort it touches nothing of the
// connection's any more.
asio::awaitable<void> forward(std::shared_ptr<Shared> shared, sl::InputFeed feed,
                              ravlon_grund::Sender<proto::InputEvent> to_injector, elevated::HelperSlot& slot) {
    using namespace asio::experimental::awaitable_operators;
    InputWaitState waits;
    for (;;) {
        auto event = feed.next_event();
        auto notice = slot.notices.second.async_recv();
        // The || operator waits for whichever finishes first and cancels the other; index 0 holds
        // the event, index 1 the notice.
        auto next = co_await (std::move(event) || std::move(notice));
        // Checked after every wake, so after abort neither a notice is sent nor an event queued.
        if (shared->stopped.load()) co_return;
        if (next.index() == 1) {
            // An empty notice sends nothing and the loop keeps waiting.
            if (auto& text = std::get<1>(next)) {
                const proto::GuestMessage message = proto::guest::Notice{std::move(*text)};
                (void)co_await feed.technician.send(message);
            }
            continue;
        }
        auto& got = std::get<0>(next);
        if (!got) break;
        // A true result means the event is held back for consent, and it is dropped rather than
        // queued.
        if (set_input_waits_for_consent(waits, feed.ui, *got)) continue;
        // Sending fails once the queue is closed, which ends forwarding.
        if (!to_injector.send(std::move(*got))) break;
    }
    // The technician's side has ended: the thread releases what it holds.
    to_injector.close();
}

class InputTask final : public sl::Task {
public:
    InputTask(const sl::InputFeed& feed, elevated::HelperSlot& slot, std::function<input::InputFilter()> make_filter)
        : shared_(std::make_shared<Shared>()) {
        // What the technician sent before he was allowed to is not his to replay.
        if (const std::size_t dropped = feed.technician.drop_queued_input(); dropped > 0)
            LOG_INFO(kLogTarget, "indata från före samtycket kastad", log::field("kastade", dropped));
        // Unbounded, so forward never waits on how fast the thread injects.
        auto [tx, rx] = ravlon_grund::unbounded_queue<proto::InputEvent>();
        // A copy of the sender, kept so abort can close the queue while forward still holds its
        // own.
        closer_.emplace(tx);
        injector_ = ravlon_grund::spawn_named(
            "indata", [rx = std::move(rx), shared = shared_, &slot, make_filter = std::move(make_filter)]() mutable {
                inject_until_closed(std::move(rx), *shared, slot, make_filter);
            });
        // Bound to the shared signal, so abort's emit cancels whatever forward is awaiting.
        asio::co_spawn(feed.executor, forward(shared_, feed, std::move(tx), slot),
                       asio::bind_cancellation_slot(shared_->cancel.slot(), asio::detached));
    }
    ~InputTask() override {
        abort();
        // The join waits until the thread has released every held key. Since the thread uses slot
        // by reference, slot must outlive this task.
        if (injector_.joinable()) injector_.join();
    }

    void abort() override {
        // exchange makes abort run once, so the destructor's call after an explicit abort does
        // nothing.
        if (shared_->stopped.exchange(true)) return;
        closer_->close();
        shared_->cancel.emit(asio::cancellation_type::all);
    }

private:
    std::shared_ptr<Shared> shared_;
    std::optional<ravlon_grund::Sender<proto::InputEvent>> closer_;
    std::thread injector_;
};

}  // namespace

sl::TaskPtr start_input_task(const sl::InputFeed& feed, elevated::HelperSlot& slot,
                             std::function<input::InputFilter()> make_filter) {
    return std::make_unique<InputTask>(feed, slot, std::move(make_filter));
}

}  // namespace ravlon_guest::main
