#include "skrivbordsmiljo/indatauppgift.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/rakning.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_grund/vantan.hpp"
#include "skrivbordsmiljo/skrivbord.hpp"

namespace ravlon_guest::main {

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace proto = ravlon_proto::proto;
namespace input = ravlon_input::input;
namespace sl = ravlon_guest::styrloop;

constexpr std::string_view kLogTarget = "ravlon_guest::main";

struct Shared {
    std::atomic<bool> stopped{false};
    asio::cancellation_signal cancel;
};

// Injections that failed, counted: a technician's flood of events that do not
// go through must not wipe the log.
struct Failures {
    ravlon_grund::LineTally lines{ravlon_grund::kRepeatedLineInterval};

    void note(const input::InputError& err) {
        lines.log(ravlon_grund::real_clock().now(), rlog::Level::Debug, kLogTarget, "indata gick inte fram",
                  {rlog::field("err", err)});
    }

    // The next event, none once the queue has ended; while it waits, a count
    // whose burst has ended is logged.
    std::optional<proto::InputEvent> next(ravlon_grund::Receiver<proto::InputEvent>& events) {
        for (;;) {
            const auto due = lines.due();
            if (!due) return events.recv();
            auto event = events.recv_for(*due - ravlon_grund::real_clock().now());
            if (event) return std::move(*event);
            if (event.error() == ravlon_grund::RecvError::Closed) return std::nullopt;
            lines.settle(ravlon_grund::real_clock().now());
        }
    }
};

void inject_until_closed(ravlon_grund::Receiver<proto::InputEvent> events, const Shared& shared,
                         elevated::HelperSlot& slot, const std::function<input::InputFilter()>& make_filter) {
    input::ReleasingFilter held(make_filter(), kLogTarget);
    Failures failures;
    while (auto event = failures.next(events)) {
        // What was queued before an abort is not injected any more.
        if (shared.stopped.load()) break;
        if (slot.hand_over(*event)) continue;
        if (auto r = held.inject(*event); !r) failures.note(r.error());
    }
    // A helper holding keys lets go of them too.
    slot.hand_over(proto::input::ReleaseAll{});
    held.release_all();
}

// What one turn brought: the next event from the technician, a text for him
// from the helper's writer (only where a helper slot is given), or both when
// both came in the same turn.
struct Next {
    std::optional<std::optional<proto::InputEvent>> event;
    std::optional<std::optional<std::string>> notice;
};

asio::awaitable<Next> next_of(const sl::InputFeed& feed, const std::shared_ptr<elevated::HelperSlot>& slot) {
    auto event = feed.next_event();
    if (!slot) co_return Next{co_await std::move(event), std::nullopt};
    auto notice = slot->notices.second.async_recv();
    auto raced = co_await ravlon_grund::first_of(std::move(event), std::move(notice));
    auto& [e, n] = raced.values;
    co_return Next{std::move(e), std::move(n)};
}

// Runs on the loop's executor; after an abort it touches nothing of the
// connection's any more.
asio::awaitable<void> forward(std::shared_ptr<Shared> shared, sl::InputFeed feed,
                              ravlon_grund::Sender<proto::InputEvent> to_injector,
                              std::shared_ptr<elevated::HelperSlot> slot) {
    for (;;) {
        auto next = co_await next_of(feed, slot);
        if (shared->stopped.load()) co_return;
        if (next.notice && *next.notice) {
            const proto::GuestMessage message = proto::guest::Notice{std::move(**next.notice)};
            (void)co_await feed.technician.send(message);
        }
        if (!next.event) continue;
        auto& got = *next.event;
        if (!got) break;
        if (feed.waits_for_consent(*got)) continue;
        if (!to_injector.send(std::move(*got))) break;
    }
    // The technician's side has ended: the thread releases what it holds.
    to_injector.close();
}

// Where the events go: the customer process's thread, which may hand them to
// the elevated helper, or the agent's, which injects them all itself.
struct Injector {
    std::string thread_name;
    std::shared_ptr<elevated::HelperSlot> slot;  // the customer process's helper slot
    std::function<input::InputFilter()> make_filter;
};

class InputTask final : public sl::Task {
public:
    explicit InputTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~InputTask() override {
        abort();
        if (injector_.joinable()) injector_.join();
    }

    // Starts the injecting thread; throws std::system_error when it cannot.
    ravlon_grund::Sender<proto::InputEvent> start(Injector injector) {
        auto [tx, rx] = ravlon_grund::unbounded_queue<proto::InputEvent>();
        closer_.emplace(tx);
        injector_ =
            ravlon_grund::spawn_named(injector.thread_name, [rx = std::move(rx), shared = shared_, slot = injector.slot,
                                                             make_filter = std::move(injector.make_filter)]() mutable {
                if (slot)
                    inject_until_closed(std::move(rx), *shared, *slot, make_filter);
                else
                    agent_input_thread(std::move(rx), make_filter, [&shared] { return shared->stopped.load(); });
            });
        return tx;
    }

    void abort() override {
        if (shared_->stopped.exchange(true)) return;
        if (closer_) closer_->close();
        shared_->cancel.emit(asio::cancellation_type::all);
    }

private:
    std::shared_ptr<Shared> shared_;
    std::optional<ravlon_grund::Sender<proto::InputEvent>> closer_;
    std::thread injector_;
};

sl::TaskPtr start_task(const sl::InputFeed& feed, Injector injector) {
    // What the technician sent before he was allowed to is not his to replay.
    if (const std::size_t dropped = feed.technician.drop_queued_input(); dropped > 0)
        LOG_INFO(kLogTarget, "indata från före samtycket kastad", rlog::field("kastade", dropped));
    auto shared = std::make_shared<Shared>();
    auto task = std::make_unique<InputTask>(shared);
    std::shared_ptr<elevated::HelperSlot> slot = injector.slot;
    const bool agent = slot == nullptr;
    std::optional<ravlon_grund::Sender<proto::InputEvent>> to_injector;
    try {
        to_injector.emplace(task->start(std::move(injector)));
    } catch (const std::system_error& e) {
        if (!agent) throw;
        LOG_ERROR(kLogTarget, "kunde inte starta agentens indatatråd", rlog::field("err", e.what()));
        return nullptr;
    }
    asio::co_spawn(feed.executor, forward(shared, feed, std::move(*to_injector), slot),
                   asio::bind_cancellation_slot(shared->cancel.slot(), asio::detached));
    return task;
}

}  // namespace

void agent_input_thread(ravlon_grund::Receiver<proto::InputEvent> events,
                        const std::function<input::InputFilter()>& make_filter, const std::function<bool()>& stopped) {
    input::ReleasingFilter held(make_filter(), kLogTarget);
    Failures failures;
    while (auto event = failures.next(events)) {
        if (stopped()) break;
        // Input goes to whichever desktop receives it now.
        skrivbord::follow_input_desktop();
        if (auto r = held.inject(*event); !r) failures.note(r.error());
    }
    held.release_all();
}

sl::TaskPtr start_input_task(const sl::InputFeed& feed, std::shared_ptr<elevated::HelperSlot> slot,
                             std::function<input::InputFilter()> make_filter) {
    return start_task(feed, Injector{"indata", std::move(slot), std::move(make_filter)});
}

sl::TaskPtr start_agent_input_task(const sl::InputFeed& feed, std::function<input::InputFilter()> make_filter) {
    return start_task(feed, Injector{"agent-indata", nullptr, std::move(make_filter)});
}

}  // namespace ravlon_guest::main

namespace ravlon_guest::skrivbordsmiljo {

styrloop::TaskPtr ConnectionInput::start_input(bool agent, const styrloop::InputFeed& feed) {
    // Made on the injecting thread: its connection to the display is its own.
    auto filter = [] { return ravlon_input::input::new_input_filter(); };
    if (agent) return main::start_agent_input_task(feed, filter);
    return main::start_input_task(feed, helper_, filter);
}

ConnectionInput::~ConnectionInput() {
    helper_->end();
    if (started_helper() && ui_) ui_->modify([](ui::UiState& s) { s.elevated = false; });
}

bool ConnectionInput::started_helper() const {
    std::lock_guard guard(helper_->lock);
    return helper_->elevated;
}

boost::asio::awaitable<void> ConnectionInput::request_input_helper(styrloop::ControlChannel& technician) {
    auto notice = elevated::request_input_helper(*helper_, prompt_);
    // The customer sees in his window that the technician's input is elevated now.
    if (started_helper() && ui_) ui_->modify([](ui::UiState& s) { s.elevated = true; });
    if (!notice) co_return;
    const ravlon_proto::proto::GuestMessage message = ravlon_proto::proto::guest::Notice{std::move(*notice)};
    (void)co_await technician.send(message);
}

}  // namespace ravlon_guest::skrivbordsmiljo
