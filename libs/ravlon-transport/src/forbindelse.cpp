/*
 * Runs one peer connection's signalling loop after set-up, together with the handle that owns it.
 * Each turn of run_connection_loop takes whichever is ready first among caller commands,
 * signalling items from a SignalLink and the peer connection's own events. It trickles local ICE
 * candidates out and adds remote ones, until something ends the loop; it then sends one
 * ConnectionExit and may hand the signalling client back. ConnectionLoop::start spawns that loop
 * on a strand and wires the command, exit and client queues. drop_connection cancels the loop and
 * closes the peer connection on a blocking pool, and FeedLink adapts a set-up SignalFeed to
 * SignalLink.
 */
#include "ravlon_transport/forbindelse.hpp"

#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ravlon_grund/blockerande.hpp>
#include <ravlon_grund/log.hpp>
#include <ravlon_transport/diagnostik.hpp>
#include <ravlon_transport/natvag.hpp>

namespace ravlon_transport::peer {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using namespace asio::experimental::awaitable_operators;
using signaling::ClientMessage;
using signaling::SignalEvent;
using signaling::SignalingError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view target = "ravlon_transport::peer";

// The error used when the client has been moved out, the reader has ended or nothing arrived in
// time, as opposed to an error the reader itself returned.
SignalingError disconnected() { return SignalingError{SignalingError::Disconnected{}}; }

// ---------------------------------------------------------------- the link over the set-up's reader

class FeedLink : public SignalLink {
public:
    // Owns the feed: its event queue serves next and try_next, and its client serves send until
    // leave_and_close or take_client moves it out, after which send fails with Disconnected.
    explicit FeedLink(SignalFeed feed) : feed_(std::move(feed)) {}
    FeedLink(const FeedLink&) = delete;
    FeedLink& operator=(const FeedLink&) = delete;

    // A client nobody took back is dropped: its socket closes without a close
    // frame, which also ends the reader (its reads have no limit of their own).
    ~FeedLink() override {
        // The local WebSocket built from the leftover stream is destroyed at the end of this
        // statement, which is what drops the socket; after take_client or leave_and_close the
        // client is empty and nothing happens.
        if (feed_.client && feed_.client->stream.impl()) signaling::WebSocket closing(feed_.client->stream.impl());
    }

    asio::awaitable<std::optional<SignalItem>> next() override { co_return co_await feed_.events->pop(); }

    // Polls without waiting; `ended` becomes true only when the queue is both closed and drained,
    // so an open but empty queue gives nothing with ended false and the caller has to wait
    // instead.
    std::optional<SignalItem> try_next(bool& ended) override {
        if (auto item = feed_.events->try_pop()) return item;
        ended = feed_.events->is_closed() && feed_.events->size() == 0;
        return std::nullopt;
    }

    // Uses the client's own send timeout; the loop wraps this in its own send_timeout as well.
    asio::awaitable<signaling::SignalingResult<void>> send(ClientMessage msg) override {
        if (!feed_.client) co_return tl::unexpected(disconnected());
        // Started before it is awaited: g++ 12 mishandles a by-value coroutine
        // argument inside a co_await expression.
        auto sending = signaling::send_client_message(feed_.client->stream, std::move(msg), feed_.client->send_timeout);
        co_return co_await std::move(sending);
    }

    asio::awaitable<void> leave_and_close() override {
        // The client is moved out and reset before leaving, so a later send or take_client finds
        // no client even when the leave is abandoned by the loop's timeout.
        if (!feed_.client) co_return;
        SignalingClient client = std::move(*feed_.client);
        feed_.client.reset();
        auto leaving = signaling::leave_and_close(std::move(client));
        co_await std::move(leaving);
    }

    // Hands the still-open client to the caller; the destructor then has nothing left to close.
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
    // Silence, the default, is what a turn holds when read_timeout passed with nothing from any
    // source.
    enum Kind { Command, Signal, Event, Silence } kind = Silence;
    std::optional<ConnectionCommand> command;
    std::optional<SignalItem> signal;  // none: the reader ended
    std::optional<PeerEvent> event;    // none: the event queue ended
};

// Whatever is ready now, looked at from a random branch onwards.
std::optional<Turn> ready_now(int first, bool& commands_open, SignalLink& link, webrtc::Queue<PeerEvent>& events,
                              ravlon_grund::Receiver<ConnectionCommand>& commands) {
    // Tries the three sources once each in rotation from `first`: with first = 2 the order is
    // events, commands, signalling. A closed command queue clears commands_open so the wait that
    // follows leaves it out. A finished signal reader, or a closed and empty event queue, is
    // returned as a turn with no item.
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

asio::awaitable<Turn> next_turn(std::mt19937& rng, SignalLink& link, webrtc::Queue<PeerEvent>& events,
                                ravlon_grund::Receiver<ConnectionCommand>& commands, Clock::duration read_timeout) {
    // A closed command queue only sits out this turn.
    bool commands_open = true;
    // A random first branch keeps a source that always has something ready from always winning
    // over the others in the ready check.
    const int first = std::uniform_int_distribution<int>(0, 2)(rng);
    if (auto t = ready_now(first, commands_open, link, events, commands)) co_return std::move(*t);

    // The signalling wait starts afresh with every turn.
    asio::steady_timer timer(co_await asio::this_coro::executor, read_timeout);
    // The timer is not rearmed inside the loop, so the wait repeated after the command queue
    // closes still ends at the same deadline.
    for (;;) {
        if (commands_open) {
            // The first of the four waits to complete wins and the others are cancelled; a timer
            // win gives Silence.
            auto r = co_await (commands.async_recv() || link.next() || events.pop() ||
                               timer.async_wait(asio::use_awaitable));
            switch (r.index()) {
                case 0: {
                    auto c = std::get<0>(std::move(r));
                    // An empty result means the command queue has closed: the wait is repeated
                    // without it, against the same timer.
                    if (!c) {
                        commands_open = false;
                        continue;
                    }
                    co_return Turn{Turn::Command, std::move(*c), {}, {}};
                }
                case 1: co_return Turn{Turn::Signal, {}, std::get<1>(std::move(r)), {}};
                case 2: co_return Turn{Turn::Event, {}, {}, std::get<2>(std::move(r))};
                // Index 3 is the timer: nothing arrived within read_timeout.
                default: co_return Turn{};
            }
        }
        auto r = co_await (link.next() || events.pop() || timer.async_wait(asio::use_awaitable));
        switch (r.index()) {
            case 0: co_return Turn{Turn::Signal, {}, std::get<0>(std::move(r)), {}};
            case 1: co_return Turn{Turn::Event, {}, {}, std::get<1>(std::move(r))};
            default: co_return Turn{};
        }
    }
}

// The result of `op`, or nothing when it took longer than `limit`.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::duration limit) {
    // Racing op against the timer cancels op when the limit passes first, so a timed-out operation
    // does not go on running.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// For a void operation: true when it finished within `limit`, false when the timer won.
asio::awaitable<bool> within(asio::awaitable<void> op, Clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
}

// Adds a candidate that arrives after set-up. The media section is sdp_mline_index, or, when only
// a mid is given, the remote section found for that mid. An index at or past remote_media_count is
// refused here rather than passed on.
ravlon_grund::Result<void> add_late_candidate(webrtc::PeerConnection& pc, const SignalPayload::IceCandidate& c) {
    if (!pc.has_remote_description()) return ravlon_grund::fail("ingen fjärrbeskrivning är satt");
    std::optional<std::uint16_t> mline = c.sdp_mline_index;
    if (!mline && c.sdp_mid) mline = pc.remote_mline_for_mid(*c.sdp_mid);
    if (!mline) return ravlon_grund::fail("kandidaten hör inte till någon mediesektion");
    if (*mline >= pc.remote_media_count()) return ravlon_grund::fail("mediesektion {} finns inte", *mline);
    return pc.add_ice_candidate(*mline, c.candidate);
}

}  // namespace

// Used by the feed overload of ConnectionLoop::start.
std::unique_ptr<SignalLink> feed_link(SignalFeed feed) { return std::make_unique<FeedLink>(std::move(feed)); }

// ---------------------------------------------------------------- the loop

asio::awaitable<std::optional<SignalingClient>> run_connection_loop(LoopParts parts, LoopOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    std::mt19937 rng(std::random_device{}());
    SignalLink& link = *parts.signals;
    webrtc::Queue<PeerEvent>& events = parts.pc->events();
    // Each return path of the loop below calls finish once before returning, so one ConnectionExit
    // is queued per run unless the loop is cancelled.
    const auto finish = [&](ConnectionExit exit) { parts.exit.send(exit); };
    const auto signalling_closed = [&](const SignalingError& err) {
        LOG_DEBUG(target, "signaleringen stängdes", rlog::field("err", err));
        finish(ConnectionExit::Lost);
    };
    // The stats are logged in a detached coroutine, so the loop does not wait for a report;
    // without a stats source nothing is logged.
    const auto snapshot = [&](webrtc::PeerConnectionState state) {
        if (!parts.stats) return;
        // Named, not a temporary: g++ 12 may copy a temporary coroutine argument bit for bit.
        std::string name(webrtc::state_name(state));
        asio::co_spawn(executor, natvag::log_connection_drop(parts.stats, std::move(name)), asio::detached);
    };

    for (;;) {
        Turn turn = co_await next_turn(rng, link, events, parts.commands, options.read_timeout);
        switch (turn.kind) {
            // No command, signal or event within read_timeout is treated as lost signalling.
            case Turn::Silence:
                signalling_closed(disconnected());
                co_return std::nullopt;

            case Turn::Command: {
                // ExpectReturn is forwarded to the server; a command that is not ExpectReturn is
                // read as Leave below.
                if (auto* er = std::get_if<ConnectionCommand::ExpectReturn>(&turn.command->kind)) {
                    // Named first: g++ 12 mishandles a temporary coroutine argument inside co_await.
                    ClientMessage msg{ClientMessage::ExpectReturn{er->expect}};
                    auto op = link.send(std::move(msg));
                    auto sent = co_await within(std::move(op), options.send_timeout);
                    // Both failures are logged; a timed-out send has no error of its own, so
                    // Disconnected is logged in its place. A send that finished with an error only
                    // gets this warning and the loop goes on.
                    if (!sent || !*sent) {
                        LOG_WARN(target, "kunde inte tala om återkomsten",
                                 rlog::field("err", sent ? sent->error() : disconnected()));
                    }
                    // A send that never finished leaves a connection nobody can use.
                    if (!sent) {
                        finish(ConnectionExit::Lost);
                        co_return std::nullopt;
                    }
                    break;
                }
                auto& leave = std::get<ConnectionCommand::Leave>(turn.command->kind);
                // Whatever the server makes of it, we are gone.
                auto op = link.leave_and_close();
                (void)co_await within(std::move(op), options.send_timeout);
                // Destroying the link here, after leave_and_close has moved its client out, leaves
                // its destructor no socket to drop.
                parts.signals.reset();
                // The exit is queued before Done is sent, so a caller woken by Done already finds
                // Left; a refused Done is ignored.
                finish(ConnectionExit::Left);
                (void)leave.done.try_send(Done{});
                co_return std::nullopt;
            }

            case Turn::Signal: {
                if (!turn.signal) {
                    signalling_closed(disconnected());
                    co_return std::nullopt;
                }
                // A skipped item carries nothing to act on and does not end the loop.
                if (std::holds_alternative<SignalSkipped>(*turn.signal)) break;
                auto& result = std::get<0>(*turn.signal);
                if (!result) {
                    signalling_closed(result.error());
                    co_return std::nullopt;
                }
                SignalEvent& ev = *result;
                // After set-up only ICE candidates are acted on; any other signal payload is
                // logged and dropped.
                if (auto* sig = std::get_if<SignalEvent::Signal>(&ev.kind)) {
                    auto* cand = std::get_if<SignalPayload::IceCandidate>(&sig->payload.kind);
                    if (!cand) {
                        LOG_DEBUG(target, "signal efter uppkoppling, kastas",
                                  rlog::field("other", signaling::debug_form(sig->payload)));
                        break;
                    }
                    LOG_DEBUG(target, "motpartens ICE-kandidat", rlog::field("candidate", cand->candidate));
                    // Remote candidates that natvag::is_tailscale_candidate recognises are never
                    // added.
                    if (natvag::is_tailscale_candidate(cand->candidate)) {
                        LOG_DEBUG(target, "motpartens Tailscale-kandidat kastas",
                                  rlog::field("candidate", cand->candidate));
                        break;
                    }
                    // A candidate that cannot be added is only logged and the connection goes on.
                    if (auto added = add_late_candidate(*parts.pc, *cand); !added)
                        LOG_DEBUG(target, "sen ICE-kandidat kunde inte läggas till", rlog::field("err", added.error()));
                    break;
                }
                // The peer going away is the one exit that keeps the signalling client: it is
                // returned from the coroutine and reaches returned_client through start's
                // completion handler.
                if (auto* away = std::get_if<SignalEvent::PeerAway>(&ev.kind)) {
                    finish(away->restarting ? ConnectionExit::TechnicianRestarting : ConnectionExit::TechnicianAway);
                    co_return link.take_client();
                }
                // PeerReturned at this stage means the handshake restarted, which this loop does
                // not follow, so it ends as Lost.
                if (std::holds_alternative<SignalEvent::PeerReturned>(ev.kind)) {
                    LOG_INFO(target, "handskakningen började om oväntat, ansluter igen");
                    finish(ConnectionExit::Lost);
                    co_return std::nullopt;
                }
                // Any remaining signalling event kind ends the loop as Left.
                LOG_DEBUG(target, "motparten lämnade signaleringen");
                finish(ConnectionExit::Left);
                co_return std::nullopt;
            }

            case Turn::Event: {
                if (!turn.event) {
                    finish(ConnectionExit::Lost);
                    co_return std::nullopt;
                }
                // Own candidates are trickled to the peer; unlike a failed ExpectReturn, a failed
                // or timed-out send here ends the loop as Lost.
                if (auto* own = std::get_if<webrtc::LocalCandidate>(&*turn.event)) {
                    LOG_DEBUG(target, "egen ICE-kandidat", rlog::field("candidate", own->candidate));
                    ClientMessage msg{ClientMessage::Signal{
                        SignalPayload{SignalPayload::IceCandidate{own->candidate, own->sdp_mid, own->sdp_mline_index}}}};
                    auto op = link.send(std::move(msg));
                    auto sent = co_await within(std::move(op), options.send_timeout);
                    if (!sent || !*sent) {
                        finish(ConnectionExit::Lost);
                        co_return std::nullopt;
                    }
                    break;
                }
                if (std::holds_alternative<webrtc::DataChannelPtr>(*turn.event)) break;  // not ours to keep
                const auto state = std::get<webrtc::PeerConnectionState>(*turn.event);
                LOG_DEBUG(target, "förbindelsens tillstånd ändrades", rlog::field("state", webrtc::state_name(state)));
                using S = webrtc::PeerConnectionState;
                // Disconnected is only snapshotted and the loop goes on; Failed is snapshotted and
                // ends it, and Closed ends it without a snapshot.
                if (state == S::Disconnected) snapshot(state);
                if (state == S::Failed || state == S::Closed) {
                    if (state == S::Failed) snapshot(state);
                    LOG_DEBUG(target, "förbindelsen gick ner", rlog::field("state", webrtc::state_name(state)));
                    finish(ConnectionExit::Lost);
                    co_return std::nullopt;
                }
                break;
            }
        }
    }
}

// ---------------------------------------------------------------- the running loop

struct ConnectionLoop::Task {
    // Shared by the handle and the spawned loop's completion handler. The loop runs on `strand`,
    // its cancellation slot belongs to `abort`, and `dropped` lets drop_connection act once.
    Task(asio::any_io_executor ex, webrtc::PeerConnectionPtr p)
        : executor(ex), strand(asio::make_strand(ex)), pc(std::move(p)) {}
    asio::any_io_executor executor;
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal abort;
    webrtc::PeerConnectionPtr pc;
    bool dropped = false;
};

namespace {

// Whether this thread runs the runtime behind `ex`.
bool inside(const asio::any_io_executor& ex) {
    // Looks through the executor's concrete type: a plain io_context executor, a strand over one,
    // or a strand over any_io_executor unwrapped recursively. Any other executor counts as not
    // inside, and drop_connection then skips the background close.
    if (auto* e = ex.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
    if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
        return s->get_inner_executor().running_in_this_thread();
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return inside(s->get_inner_executor());
    return false;
}

}  // namespace

ConnectionLoop::ConnectionLoop(ravlon_grund::Sender<ConnectionCommand> c, ravlon_grund::Receiver<ConnectionExit> e,
                               ravlon_grund::Receiver<SignalingClient> r, std::shared_ptr<Task> task)
    : commands(std::move(c)), exits(std::move(e)), returned_client(std::move(r)), task_(std::move(task)) {}

// Dropping the handle cancels the loop and releases its reference to the peer connection.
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
    // Commands and exits are unbounded; the client queue holds one, as the loop returns at most
    // one client.
    auto [command_tx, command_rx] = ravlon_grund::unbounded_queue<ConnectionCommand>();
    auto [exit_tx, exit_rx] = ravlon_grund::unbounded_queue<ConnectionExit>();
    auto [client_tx, client_rx] = ravlon_grund::bounded_queue<SignalingClient>(1);
    auto task = std::make_shared<Task>(executor, pc);
    LoopParts parts{std::move(link), std::move(pc), std::move(stats), std::move(command_rx), std::move(exit_tx)};
    // Running the loop on the task's strand puts it on the same strand where drop_connection posts
    // the cancellation.
    asio::co_spawn(task->strand, run_connection_loop(std::move(parts), options),
                   asio::bind_cancellation_slot(
                       // The handler keeps the task, whose signal the slot lives in, until the end.
                       task->abort.slot(), [task, client_tx = std::move(client_tx)](
                                               std::exception_ptr, std::optional<SignalingClient> c) mutable {
                           // Closing after the optional send lets a reader of returned_client tell
                           // a finished loop from a running one. When the loop ends with an
                           // exception, c is empty and only the close happens.
                           if (c) (void)client_tx.try_send(std::move(*c));
                           client_tx.close();
                       }));
    return std::unique_ptr<ConnectionLoop>(
        new ConnectionLoop(std::move(command_tx), std::move(exit_rx), std::move(client_rx), std::move(task)));
}

// Fails with ConnectionFailed only when the command cannot be queued; success does not mean the
// server got it.
PeerResult<void> send_expect_return(ConnectionLoop& loop, bool expect) {
    if (!loop.commands.try_send(ConnectionCommand{ConnectionCommand::ExpectReturn{expect}}))
        return tl::unexpected(PeerError{PeerError::ConnectionFailed{}});
    return {};
}

// The caller queues the command and waits on the receiver; the loop sends a single Done after
// leaving, which the one-slot queue holds.
std::pair<ConnectionCommand, ravlon_grund::Receiver<Done>> make_leave() {
    auto [tx, rx] = ravlon_grund::bounded_queue<Done>(1);
    return {ConnectionCommand{ConnectionCommand::Leave{std::move(tx)}}, std::move(rx)};
}

void drop_connection(ConnectionLoop& loop) {
    auto task = loop.task_;
    // A second call, or one on a handle without a task, does nothing.
    if (!task || task->dropped) return;
    task->dropped = true;
    // The signal belongs to the loop's strand; an aborted loop sends no exit
    // byte (the exit queue goes with this handle anyway).
    asio::post(task->strand, [task] { task->abort.emit(asio::cancellation_type::terminal); });
    // The connection is closed in the background only when called on a thread running the loop's
    // executor; otherwise this handle just releases its reference.
    if (inside(task->executor) && task->pc)
        asio::co_spawn(task->executor, close_in_background(task->pc), asio::detached);
    task->pc.reset();
}

// pc->close() runs on one static pool of two threads shared by every call, so the close waits off
// the executor's thread. The job's copy of pc keeps the connection alive until close returns.
asio::awaitable<void> close_in_background(webrtc::PeerConnectionPtr pc) {
    static ravlon_grund::BlockingPool pool("stang-forbindelse", 2);
    auto job = [pc] { pc->close(); };
    co_await pool.run(std::move(job));
}

}  // namespace ravlon_transport::peer

namespace ravlon_transport::natvag {

// Logs the ICE pairs tried only for Timeout and ConnectionFailed, then returns the error unchanged
// for the caller to pass on.
boost::asio::awaitable<peer::PeerError> report_ice_failure(peer::PeerError error, webrtc_stats::StatsSource& stats) {
    using E = peer::PeerError;
    if (std::holds_alternative<E::Timeout>(error.kind) || std::holds_alternative<E::ConnectionFailed>(error.kind))
        co_await log_ice_pairs(stats);
    co_return error;
}

}  // namespace ravlon_transport::natvag
