// Namespace ravlon_transport::peer: the loop of one peer connection (peer::run_connection_loop).
#include "ravlon_transport/peer/forbindelseloop.hpp"

#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/blockerande.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_transport/peer/diagnostik.hpp"
#include "ravlon_transport/peer/natvag.hpp"

#include "handelser.hpp"

namespace ravlon_transport::peer {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using signaling::ClientMessage;
using signaling::SignalEvent;
using signaling::SignalingError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ravlon_transport::peer";

SignalingError disconnected() { return SignalingError{SignalingError::Disconnected{}}; }

// ---------------------------------------------------------------- the link over the set-up's reader

class FeedLink : public SignalLink {
public:
    explicit FeedLink(SignalFeed feed) : feed_(std::move(feed)) {}
    FeedLink(const FeedLink&) = delete;
    FeedLink& operator=(const FeedLink&) = delete;

    // A client nobody took back is dropped: its socket closes without a close
    // frame, which also ends the reader (its reads have no limit of their own).
    ~FeedLink() override {
        if (feed_.client && feed_.client->stream.impl()) signaling::WebSocket closing(feed_.client->stream.impl());
    }

    asio::awaitable<std::optional<SignalItem>> next() override { co_return co_await feed_.events->pop(); }

    std::optional<SignalItem> try_next(bool& ended) override {
        if (auto item = feed_.events->try_pop()) return item;
        ended = feed_.events->is_closed() && feed_.events->size() == 0;
        return std::nullopt;
    }

    asio::awaitable<signaling::SignalingResult<void>> send(ClientMessage msg) override {
        if (!feed_.client) co_return tl::unexpected(disconnected());
        // Started before it is awaited: g++ 12 mishandles a by-value coroutine
        // argument inside a co_await expression.
        auto sending = signaling::send_client_message(feed_.client->stream, std::move(msg), feed_.client->send_timeout);
        co_return co_await std::move(sending);
    }

    asio::awaitable<void> leave_and_close() override {
        if (!feed_.client) co_return;
        SignalingClient client = std::move(*feed_.client);
        feed_.client.reset();
        auto leaving = signaling::leave_and_close(std::move(client));
        co_await std::move(leaving);
    }

    std::optional<SignalingClient> take_client() override {
        if (!feed_.client) return std::nullopt;
        SignalingClient client = std::move(*feed_.client);
        feed_.client.reset();
        return client;
    }

private:
    SignalFeed feed_;
};

// ---------------------------------------------------------------- one turn

struct Turn {
    enum Kind { Command, Signal, Event, Silence } kind = Silence;
    std::optional<ConnectionCommand> command;
    std::optional<SignalItem> signal;  // none: the reader ended
    std::optional<PeerEvent> event;    // none: the event queue ended
};

// Whatever is ready now, looked at from a random branch onwards.
std::optional<Turn> ready_now(int first, bool& commands_open, SignalLink& link, webrtc::Queue<PeerEvent>& events,
                              ravlon_grund::Receiver<ConnectionCommand>& commands) {
    for (int k = 0; k < 3; ++k) {
        switch ((first + k) % 3) {
            case 0:
                if (commands_open) {
                    auto c = commands.try_recv();
                    if (c) return Turn{Turn::Command, std::move(*c), {}, {}};
                    if (c.error() == ravlon_grund::RecvError::Closed) commands_open = false;
                }
                break;
            case 1: {
                bool ended = false;
                auto s = link.try_next(ended);
                if (s || ended) return Turn{Turn::Signal, {}, std::move(s), {}};
                break;
            }
            default: {
                if (auto e = events.try_pop()) return Turn{Turn::Event, {}, {}, std::move(*e)};
                if (events.is_closed() && events.size() == 0) return Turn{Turn::Event, {}, {}, std::nullopt};
                break;
            }
        }
    }
    return std::nullopt;
}

// The turns of one wait: everything the sources handed over, the first to
// finish first. A source that loses the race may already have taken its item
// when it is stopped; it comes back here instead of being dropped.
asio::awaitable<std::vector<Turn>> next_turns(std::mt19937& rng, SignalLink& link, webrtc::Queue<PeerEvent>& events,
                                              ravlon_grund::Receiver<ConnectionCommand>& commands,
                                              Clock::duration read_timeout) {
    // A closed command queue only sits out this turn.
    bool commands_open = true;
    const int first = std::uniform_int_distribution<int>(0, 2)(rng);
    if (auto t = ready_now(first, commands_open, link, events, commands)) co_return std::vector<Turn>{std::move(*t)};

    // The signalling wait starts afresh with every turn.
    auto& clock = ravlon_grund::real_clock();
    const auto deadline = clock.now() + read_timeout;
    for (;;) {
        auto command = commands_open ? commands.async_recv() : ravlon_grund::never<std::optional<ConnectionCommand>>();
        auto signal = link.next();
        auto event = events.pop();
        auto silence = clock.sleep_until(deadline);
        auto raced = co_await ravlon_grund::first_of(rng, std::move(command), std::move(signal), std::move(event),
                                                     std::move(silence));
        auto& [c, s, e, quiet] = raced.values;
        std::vector<Turn> turns;
        const auto take = [&](std::size_t which) {
            switch (which) {
                case 0:
                    if (c && *c) turns.push_back(Turn{Turn::Command, std::move(**c), {}, {}});
                    // A closed queue is no turn: the wait goes on without it, to the same deadline.
                    if (c && !*c) commands_open = false;
                    c.reset();
                    break;
                case 1:
                    if (s) turns.push_back(Turn{Turn::Signal, {}, std::move(*s), {}});
                    s.reset();
                    break;
                case 2:
                    if (e) turns.push_back(Turn{Turn::Event, {}, {}, std::move(*e)});
                    e.reset();
                    break;
                default: break;
            }
        };
        take(raced.first);
        for (std::size_t k = 0; k < 3; ++k) take(k);
        if (!turns.empty()) co_return turns;
        // Silence counts only when nothing else came.
        if (quiet) co_return std::vector<Turn>{Turn{}};
    }
}

// One run of the loop: what its turns share, and one named step per source.
// Each step answers whether the loop goes on; at its end the exit byte is sent.
class LoopRun {
public:
    LoopRun(LoopParts parts, LoopOptions options, asio::any_io_executor executor)
        : parts_(std::move(parts)), options_(options), executor_(std::move(executor)) {}

    asio::awaitable<std::optional<SignalingClient>> run() {
        std::mt19937 rng(std::random_device{}());
        webrtc::Queue<PeerEvent>& events = parts_.pc->events();
        for (bool going = true; going;) {
            auto turns = co_await next_turns(rng, *parts_.signals, events, parts_.commands, options_.read_timeout);
            for (Turn& turn : turns) {
                if (!going) break;
                switch (turn.kind) {
                    case Turn::Silence: going = signalling_closed(disconnected()); break;
                    case Turn::Command: going = co_await on_command(std::move(*turn.command)); break;
                    case Turn::Signal: going = co_await on_signal(std::move(turn.signal)); break;
                    case Turn::Event: going = co_await on_event(std::move(turn.event)); break;
                }
            }
        }
        co_return std::move(returned_);
    }

private:
    bool finish(ConnectionExit exit) {
        parts_.exit.send(exit);
        return false;
    }

    bool signalling_closed(const SignalingError& err) {
        LOG_DEBUG(kTarget, "signaleringen stängdes", rlog::field("err", err));
        return finish(ConnectionExit::Lost);
    }

    // The drop's diagnosis runs as its own task: its requests outlive the turn.
    void snapshot(webrtc::PeerConnectionState state) {
        if (!parts_.stats) return;
        // Named, not a temporary: g++ 12 may copy a temporary coroutine argument bit for bit.
        std::string name(webrtc::state_name(state));
        asio::co_spawn(executor_, natvag::log_connection_drop(parts_.stats, std::move(name)), asio::detached);
    }

    // A send within the send bound; nothing when it never finished.
    asio::awaitable<std::optional<signaling::SignalingResult<void>>> send(ClientMessage msg) {
        auto op = parts_.signals->send(std::move(msg));
        co_return co_await ravlon_grund::within(std::move(op), options_.send_timeout);
    }

    asio::awaitable<bool> on_command(ConnectionCommand command) {
        if (auto* er = std::get_if<ConnectionCommand::ExpectReturn>(&command.kind)) {
            // Named first: g++ 12 mishandles a temporary coroutine argument inside co_await.
            ClientMessage msg{ClientMessage::ExpectReturn{er->expect}};
            auto sent = co_await send(std::move(msg));
            if (!sent || !*sent)
                LOG_WARN(kTarget, "kunde inte tala om återkomsten",
                         rlog::field("err", sent ? sent->error() : disconnected()));
            // A send that never finished leaves a connection nobody can use.
            co_return sent ? true : finish(ConnectionExit::Lost);
        }
        auto& leave = std::get<ConnectionCommand::Leave>(command.kind);
        // Whatever the server makes of it, we are gone.
        auto op = parts_.signals->leave_and_close();
        (void)co_await ravlon_grund::within(std::move(op), options_.send_timeout);
        parts_.signals.reset();
        finish(ConnectionExit::Left);
        (void)leave.done.try_send(Done{});
        co_return false;
    }

    asio::awaitable<bool> on_signal(std::optional<SignalItem> item) {
        SignalStep step = read_signal(std::move(item));
        switch (step.kind) {
            case SignalStep::Skipped: co_return true;
            case SignalStep::Ended: co_return signalling_closed(*step.error);
            case SignalStep::Payload:
                if (auto* cand = std::get_if<SignalPayload::IceCandidate>(&step.payload->kind))
                    add_remote_candidate(*cand, *parts_.pc, "sen ICE-kandidat kunde inte läggas till");
                else
                    LOG_DEBUG(kTarget, "signal efter uppkoppling, kastas",
                              rlog::field("other", signaling::debug_form(*step.payload)));
                co_return true;
            case SignalStep::Away:
                finish(step.restarting ? ConnectionExit::TechnicianRestarting : ConnectionExit::TechnicianAway);
                returned_ = parts_.signals->take_client();
                co_return false;
            case SignalStep::Returned:
                LOG_INFO(kTarget, "handskakningen började om oväntat, ansluter igen");
                co_return finish(ConnectionExit::Lost);
            case SignalStep::Left:
                LOG_DEBUG(kTarget, "motparten lämnade signaleringen");
                co_return finish(ConnectionExit::Left);
        }
        co_return true;
    }

    asio::awaitable<bool> on_event(std::optional<PeerEvent> event) {
        EventStep step = read_event(std::move(event));
        switch (step.kind) {
            case EventStep::Ended: co_return finish(ConnectionExit::Lost);
            case EventStep::Channel: co_return true;  // not ours to keep
            case EventStep::OwnCandidate: {
                ClientMessage msg{ClientMessage::Signal{std::move(*step.signal)}};
                auto sent = co_await send(std::move(msg));
                co_return (sent && *sent) ? true : finish(ConnectionExit::Lost);
            }
            case EventStep::State: co_return on_state(step.state);
        }
        co_return true;
    }

    bool on_state(webrtc::PeerConnectionState state) {
        using S = webrtc::PeerConnectionState;
        if (state == S::Disconnected || state == S::Failed) snapshot(state);
        if (!ends_connection(state)) return true;
        LOG_DEBUG(kTarget, "förbindelsen gick ner", rlog::field("state", webrtc::state_name(state)));
        return finish(ConnectionExit::Lost);
    }

    LoopParts parts_;
    LoopOptions options_;
    asio::any_io_executor executor_;
    std::optional<SignalingClient> returned_;
};

}  // namespace

std::unique_ptr<SignalLink> feed_link(SignalFeed feed) { return std::make_unique<FeedLink>(std::move(feed)); }

// ---------------------------------------------------------------- the loop

asio::awaitable<std::optional<SignalingClient>> run_connection_loop(LoopParts parts, LoopOptions options) {
    LoopRun loop(std::move(parts), options, co_await asio::this_coro::executor);
    co_return co_await loop.run();
}

// ---------------------------------------------------------------- the running loop

struct ConnectionLoop::Task {
    Task(asio::any_io_executor ex, webrtc::PeerConnectionPtr p)
        : executor(ex), strand(asio::make_strand(ex)), pc(std::move(p)) {}
    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal abort;
    asio::cancellation_signal stop_monitor;
    // Ends (closed, empty) once the path monitor's task has ended.
    std::optional<ravlon_grund::Receiver<Done>> monitor_ended;
    webrtc::PeerConnectionPtr pc;
    bool dropped = false;
};

namespace {

// Whether this thread runs the runtime behind `ex`.
bool inside(const asio::any_io_executor& ex) {
    if (auto* e = ex.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return s->get_inner_executor().running_in_this_thread();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return inside(s->get_inner_executor());
    return false;
}

// The path monitor goes first: a connection is never closed under a sample
// still being taken of it. Stopped by the drop, it ends at once.
asio::awaitable<void> close_after_monitor(std::optional<ravlon_grund::Receiver<Done>> monitor_ended,
                                          webrtc::PeerConnectionPtr pc) {
    if (monitor_ended) (void)co_await monitor_ended->async_recv();
    // Named first: g++ 12 mishandles a by-value coroutine argument inside co_await.
    auto closing = close_in_background(std::move(pc));
    co_await std::move(closing);
}

}  // namespace

ConnectionLoop::ConnectionLoop(ravlon_grund::Sender<ConnectionCommand> c, ravlon_grund::Receiver<ConnectionExit> e,
                               ravlon_grund::Receiver<SignalingClient> r, std::shared_ptr<Task> task)
    : commands(std::move(c)), exits(std::move(e)), returned_client(std::move(r)), task_(std::move(task)) {}

ConnectionLoop::~ConnectionLoop() { drop_connection(*this); }

std::unique_ptr<ConnectionLoop> ConnectionLoop::start(asio::any_io_executor executor, SignalFeed feed,
                                                      webrtc::PeerConnectionPtr pc,
                                                      std::shared_ptr<webrtc_stats::StatsSource> stats,
                                                      LoopOptions options) {
    return start(std::move(executor), feed_link(std::move(feed)), std::move(pc), std::move(stats), options);
}

std::unique_ptr<ConnectionLoop> ConnectionLoop::start(asio::any_io_executor executor, std::unique_ptr<SignalLink> link,
                                                      webrtc::PeerConnectionPtr pc,
                                                      std::shared_ptr<webrtc_stats::StatsSource> stats,
                                                      LoopOptions options) {
    auto [command_tx, command_rx] = ravlon_grund::unbounded_queue<ConnectionCommand>();
    auto [exit_tx, exit_rx] = ravlon_grund::unbounded_queue<ConnectionExit>();
    auto [client_tx, client_rx] = ravlon_grund::bounded_queue<SignalingClient>(1);
    auto task = std::make_shared<Task>(executor, pc);
    if (options.path_monitor && stats) {
        std::weak_ptr<webrtc_stats::StatsSource> weak = stats;
        auto monitor = natvag::monitor_connection_path(std::move(weak), *options.path_monitor);
        auto [ended_tx, ended_rx] = ravlon_grund::bounded_queue<Done>(1);
        task->monitor_ended.emplace(std::move(ended_rx));
        asio::co_spawn(task->strand, std::move(monitor),
                       asio::bind_cancellation_slot(
                           task->stop_monitor.slot(),
                           [task, ended = std::move(ended_tx)](std::exception_ptr) mutable { ended.close(); }));
    }
    LoopParts parts{std::move(link), std::move(pc), std::move(stats), std::move(command_rx), std::move(exit_tx)};
    asio::co_spawn(task->strand, run_connection_loop(std::move(parts), options),
                   asio::bind_cancellation_slot(
                       // The handler keeps the task, whose signal the slot lives in, until the end.
                       task->abort.slot(), [task, client_tx = std::move(client_tx)](
                                               std::exception_ptr, std::optional<SignalingClient> c) mutable {
                           if (c) (void)client_tx.try_send(std::move(*c));
                           client_tx.close();
                       }));
    return std::unique_ptr<ConnectionLoop>(
        new ConnectionLoop(std::move(command_tx), std::move(exit_rx), std::move(client_rx), std::move(task)));
}

PeerResult<void> send_expect_return(ConnectionLoop& loop, bool expect) {
    if (!loop.commands.try_send(ConnectionCommand{ConnectionCommand::ExpectReturn{expect}}))
        return tl::unexpected(PeerError{PeerError::ConnectionFailed{}});
    return {};
}

std::pair<ConnectionCommand, ravlon_grund::Receiver<Done>> make_leave() {
    auto [tx, rx] = ravlon_grund::bounded_queue<Done>(1);
    return {ConnectionCommand{ConnectionCommand::Leave{std::move(tx)}}, std::move(rx)};
}

void drop_connection(ConnectionLoop& loop) {
    auto task = loop.task_;
    if (!task || task->dropped) return;
    task->dropped = true;
    // The signal belongs to the loop's strand; an aborted loop sends no exit
    // byte (the exit queue goes with this handle anyway).
    asio::post(task->strand, [task] {
        task->abort.emit(asio::cancellation_type::terminal);
        task->stop_monitor.emit(asio::cancellation_type::terminal);
    });
    if (inside(task->executor) && task->pc) {
        std::optional<ravlon_grund::Receiver<Done>> monitor_ended = std::move(task->monitor_ended);
        task->monitor_ended.reset();
        asio::co_spawn(task->executor, close_after_monitor(std::move(monitor_ended), task->pc), asio::detached);
    }
    task->pc.reset();
}

asio::awaitable<void> close_in_background(webrtc::PeerConnectionPtr pc) {
    static ravlon_grund::BlockingPool pool("stang-forbindelse", 2);
    auto job = [pc] { pc->close(); };
    co_await pool.run(std::move(job));
}

}  // namespace ravlon_transport::peer

namespace ravlon_transport::natvag {

boost::asio::awaitable<peer::PeerError> report_ice_failure(peer::PeerError error, webrtc_stats::StatsSource& stats) {
    using E = peer::PeerError;
    if (std::holds_alternative<E::Timeout>(error.kind) || std::holds_alternative<E::ConnectionFailed>(error.kind))
        co_await log_ice_pairs(stats);
    co_return error;
}

}  // namespace ravlon_transport::natvag
