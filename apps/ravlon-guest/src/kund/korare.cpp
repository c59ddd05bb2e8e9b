/*
 * Runs one guest connection from its start to its end: a join with a code, a client a new
 * technician already joined, or a rejoin from a saved or a broken connection's return record, then
 * the peer connection, the session loop and the choice between reconnecting and leaving.
 * run_connection takes the steps in order: join_for, note_joined, the connect, run_session_loop,
 * decide_after_break and the leave. A rejoin loops over rejoin_until_accepted and
 * wait_for_technician until the technician is back, has ended, the customer cancels or the
 * deadline passes. Waits that can take long race a cancel from the UI's command receiver. A coming
 * reconnect is a ReconnectPlan put in ctx.next and a result with empty text.
 */
#include "kund/korare.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "program.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_proto/kod.hpp"
#include "styrloop/samtycken.hpp"

namespace ravlon_guest::main {

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using signaling::ServerMessage;
using signaling::SignalingResult;

constexpr std::string_view kLogTarget = "ravlon_guest::main";

// The successful end text for every path where the technician ended the session, whether while the
// customer was away, during the connect or after a broken loop.
const std::string kEndedByTechnician = "Teknikern avslutade sessionen.";
const std::string kCancelledByCustomer = "Du avbröt sessionen.";

// The operation's result, or none when the customer cancelled first.
template <typename T>
asio::awaitable<std::optional<T>> or_cancel(asio::awaitable<T> op, ui::CommandReceiver& commands) {
    // wait_for_cancel also returns when the command receiver is closed, so a closed UI counts as a
    // cancel here.
    auto cancel = wait_for_cancel(commands);
    auto raced = co_await ravlon_grund::first_of(std::move(op), std::move(cancel));
    // A cancel once taken off the queue is never dropped for a result.
    if (std::get<1>(raced.values)) co_return std::nullopt;
    // No cancel: the operation's slot carries its result, moved out to the caller.
    co_return std::move(std::get<0>(raced.values));
}

// True when the pause ran out, false when the customer cancelled.
asio::awaitable<bool> pause_or_cancel(Clock& clock, Clock::Duration d, ui::CommandReceiver& commands) {
    auto pause = clock.sleep_for(d);
    auto cancel = wait_for_cancel(commands);
    auto raced = co_await ravlon_grund::first_of(std::move(pause), std::move(cancel));
    // A cancel wins even when the pause finished at the same time.
    co_return !std::get<1>(raced.values);
}

// Only these two kinds make on_wait_error pause and rejoin; any other error there ends the wait.
bool is_connection_lost(const signaling::SignalingError& e) {
    return std::holds_alternative<signaling::SignalingError::Connect>(e.kind) ||
           std::holds_alternative<signaling::SignalingError::Disconnected>(e.kind);
}

// A refusal that says the session is gone. A busy or failing server is asked
// again until the deadline.
bool is_final_refusal(const signaling::SignalingError& e) {
    // Rate limiting and an internal server error are not final, nor is any error that is not a
    // refusal at all; every other refusal code is final.
    auto* r = std::get_if<signaling::SignalingError::Refused>(&e.kind);
    return r && r->code != signaling::ErrorCode::RateLimited && r->code != signaling::ErrorCode::Internal;
}

// A linear search; the consent lists are short.
bool holds(const std::vector<ConsentKind>& v, ConsentKind k) { return std::find(v.begin(), v.end(), k) != v.end(); }

// One rejoin attempt: connect, hello, reconnect with the key, the answer.
asio::awaitable<SignalingResult<SignalingClient>> rejoin_attempt(SignalingPort& port, const reboot::Aterkomst& record,
                                                                 std::chrono::steady_clock::duration limit) {
    // Each awaited step gets the same `limit` except the send, which takes none, so one attempt
    // can last longer than `limit`.
    auto ws = co_await port.connect_websocket(record.server, limit);
    if (!ws) co_return tl::unexpected(std::move(ws.error()));
    auto hello = co_await port.say_hello(*ws, limit);
    if (!hello) co_return tl::unexpected(std::move(hello.error()));
    // The reconnect names the record's key; the caller keeps the record up to date with the newest
    // key.
    signaling::ClientMessage msg{signaling::ClientMessage::Reconnect{record.reconnect_key, std::nullopt}};
    auto sent = co_await port.send_client_message(*ws, std::move(msg));
    if (!sent) co_return tl::unexpected(std::move(sent.error()));
    auto reply = co_await port.receive_server_message(*ws, limit);
    if (!reply) co_return tl::unexpected(std::move(reply.error()));
    SignalingClient client;
    // The client's later reads use the full reply timeout, whatever shorter limit this attempt
    // had.
    client.read_timeout = signaling::kReplyTimeout;
    if (auto* accepted = std::get_if<ServerMessage::JoinAccepted>(&reply->kind)) {
        client.session = accepted->session;
        client.ice_servers = std::move(accepted->ice_servers);
        client.reconnect_key = std::move(accepted->reconnect_key);
    } else if (auto* again = std::get_if<ServerMessage::Reconnected>(&reply->kind)) {
        // The same answer under the name some servers give it.
        client.session = again->session;
        client.ice_servers = std::move(again->ice_servers);
        client.reconnect_key = std::move(again->reconnect_key);
    } else {
        // Any other reply fails the attempt; the caller decides from the error whether to try
        // again.
        co_return tl::unexpected(signaling::unexpected_reply(std::move(*reply)));
    }
    // The socket moves into the client only once an accepted answer came; on every failure it is
    // dropped with this coroutine's frame.
    client.stream = std::move(*ws);
    co_return client;
}

// Both carry no client: `ended` is a successful end with a text for the customer, `failed` an
// error.
RejoinOutcome ended(std::string text) { return RejoinOutcome{std::nullopt, RunResult(std::move(text))}; }
RejoinOutcome failed(SessionError e) { return RejoinOutcome{std::nullopt, tl::unexpected(std::move(e))}; }

void restore_consents(RunnerDeps& deps, RunContext& ctx, const std::vector<ConsentKind>& consents) {
    // The restore hook is optional; without it the granted consents are still copied into the
    // session data by the callers.
    if (deps.restore_given_consents) deps.restore_given_consents(*ctx.handles.ui, ctx.handles.weak_commands, consents);
}

// -------------------------------------------------------------------------
// The real client.

class RealSignaling final : public SignalingPort {
public:
    asio::awaitable<SignalingResult<SignalingClient>> join_session(std::string url, std::uint32_t code) override {
        // The join announces this program's version to the server.
        co_return co_await signaling::join_session(std::move(url), std::string(kProgramVersion), code);
    }
    asio::awaitable<SignalingResult<signaling::WebSocket>> connect_websocket(
        std::string url, std::chrono::steady_clock::duration limit) override {
        co_return co_await signaling::connect_websocket(std::move(url), limit);
    }
    asio::awaitable<SignalingResult<void>> say_hello(signaling::WebSocket& ws,
                                                     std::chrono::steady_clock::duration limit) override {
        // The one limit bounds both waiting for the server's answer and sending the hello.
        signaling::Limits limits;
        limits.reply = limit;
        limits.send = limit;
        co_return co_await signaling::say_hello(ws, std::string(kProgramVersion), signaling::Role::Guest, limits);
    }
    asio::awaitable<SignalingResult<void>> send_client_message(signaling::WebSocket& ws,
                                                               signaling::ClientMessage msg) override {
        co_return co_await signaling::send_client_message(ws, std::move(msg));
    }
    asio::awaitable<SignalingResult<ServerMessage>> receive_server_message(
        signaling::WebSocket& ws, std::chrono::steady_clock::duration timeout) override {
        co_return co_await signaling::receive_server_message(ws, timeout);
    }
    asio::awaitable<void> leave_and_close(SignalingClient client) override {
        co_await signaling::leave_and_close(std::move(client));
    }
};

}  // namespace

SignalingPort& real_signaling() {
    // A function-local static: one instance for the process, built on first use in a thread-safe
    // way.
    static RealSignaling port;
    return port;
}

// Fields not set here keep RunnerDeps's defaults; `connection` must outlive the returned deps.
RunnerDeps real_runner_deps(PeerPort& connection) {
    RunnerDeps deps;
    deps.signaling = &real_signaling();
    deps.connection = &connection;
    deps.clock = &ravlon_grund::real_clock();
    deps.endpoint = default_signaling_url();
    deps.restore_given_consents = restore_given_consents;
    return deps;
}

ConnectionRunner connection_runner(RunnerDeps& deps) {
    // The runner holds `deps` by reference, so `deps` must outlive the runner and every connection
    // it runs.
    return [&deps](SessionStart start, RunContext& ctx) -> asio::awaitable<RunResult> {
        co_return co_await run_connection(std::move(start), ctx, deps);
    };
}

asio::awaitable<void> wait_for_cancel(ui::CommandReceiver& commands) {
    for (;;) {
        // A null command means the receiver closed and ends the wait like a cancel; every other
        // command is read and dropped.
        auto command = co_await commands.async_recv();
        if (!command || std::holds_alternative<ui::SessionCommand::Cancel>(command->kind)) co_return;
    }
}

asio::awaitable<bool> wait_for_end_session(const ravlon_transport::channel::ChannelQueue& control, Clock& clock,
                                           std::chrono::milliseconds limit) {
    // Reads control messages until an EndSession; undecodable and other messages are skipped, and
    // a closed queue gives false.
    auto until_end = [](const ravlon_transport::channel::ChannelQueue& queue) -> asio::awaitable<bool> {
        for (;;) {
            auto bytes = co_await ravlon_transport::channel::receive_message(queue);
            if (!bytes) co_return false;
            auto msg = ravlon_proto::proto::decode_control_message(std::span<const std::uint8_t>(*bytes));
            if (msg && std::holds_alternative<ravlon_proto::proto::control::EndSession>(*msg)) co_return true;
        }
    };
    auto ended = until_end(control);
    auto r = co_await ravlon_grund::within(std::move(ended), limit, clock);
    // A wait cut off by `limit` counts as no EndSession.
    co_return r.value_or(false);
}

std::optional<ReconnectPlan> build_return_record(const ReturnData& data, std::optional<Instant> deadline,
                                                 Clock& clock) {
    // No record (build_record failed) means no plan, so callers cannot schedule a reconnect.
    auto record = samtycken::build_record(data, data.consents, clock.unix_now());
    if (!record) return std::nullopt;
    // With a deadline the plan keeps it and the data's window; without one the window is fresh
    // from now, for example now T and fresh 60s give deadline T+60s and window 60s.
    return ReconnectPlan{std::move(*record), deadline.value_or(clock.now() + data.windows.fresh),
                         deadline ? data.window : data.windows.fresh};
}

ravlon_grund::Result<void> write_return_record(const reboot::Aterkomst& record, const ServiceSender& service,
                                               const std::optional<std::filesystem::path>& path) {
    // No protected directory means no write and no message to the service.
    if (!path) return ravlon_grund::fail("hittar inte den skyddade katalogen");
    if (auto r = reboot::write_return_record_file(*path, record); !r)
        return tl::unexpected(std::move(r.error()).context("kunde inte skriva återkomsten i den skyddade katalogen"));
    // The service hears that the session should survive a restart only after the file was written.
    if (service) service(TjanstMeddelande::OverleverOmstart);
    LOG_DEBUG(kLogTarget, "skrev den nya återkomsten", rlog::field("fil", path->string()));
    return {};
}

namespace {

// Attempts until one is answered with join_accepted (the outcome holds the
// client), or the end: the customer cancelled, the session is gone, or the
// window has passed.
asio::awaitable<RejoinOutcome> rejoin_until_accepted(const reboot::Aterkomst& record, Instant deadline, RunContext& ctx,
                                                     RunnerDeps& deps) {
    auto& clock = *deps.clock;
    // `n` counts attempts only for the log line after a late success.
    for (unsigned n = 1;; ++n) {
        const auto left = deadline - clock.now();
        // A window that has (nearly) run out still gets one full attempt.
        const auto limit = left > std::chrono::steady_clock::duration::zero() && left < signaling::kReplyTimeout
                               ? left
                               : std::chrono::steady_clock::duration(signaling::kReplyTimeout);
        auto r = co_await or_cancel(rejoin_attempt(*deps.signaling, record, limit), ctx.commands);
        // A cancel is a successful end with a text, not an error.
        if (!r) co_return ended(kCancelledByCustomer);
        if (*r) {
            if (n >= 2) LOG_INFO(kLogTarget, "återanslutningen kom fram efter omförsök", rlog::field("forsok", n));
            co_return RejoinOutcome{std::move(**r), RunResult(std::string())};
        }
        auto& err = r->error();
        // A final refusal ends successfully: there is no session left to return to.
        if (is_final_refusal(err)) {
            LOG_INFO(kLogTarget, "sessionen fanns inte längre när vi kom tillbaka");
            co_return ended("Sessionen är avslutad.");
        }
        // The deadline is checked only after a failed attempt, so the error returned is that last
        // attempt's.
        if (clock.now() >= deadline)
            co_return failed(SessionError::signaling(std::move(err)).context("kunde inte återansluta till teknikern"));
        LOG_INFO(kLogTarget, fmt::format("återanslutningen kom inte fram, försöker igen om {}s", kRejoinPause.count()),
                 rlog::field("fel", err.display()), rlog::field("forsok", n));
        const bool paused = co_await pause_or_cancel(clock, kRejoinPause, ctx.commands);
        // A cancel during the pause ends the same way as one during an attempt.
        if (!paused) co_return ended(kCancelledByCustomer);
    }
}

// The new key replaces the old one wherever the record is kept.
void keep_new_key(reboot::Aterkomst& record, const SignalingClient& client, ReturnData& data, RunContext& ctx,
                  RunnerDeps& deps) {
    // The record is changed in place, so the caller's next rejoin uses this new key.
    record.reconnect_key = client.reconnect_key;
    record.senast_ansluten = deps.clock->unix_now();
    // An empty key is kept as no key in the session data.
    data.reconnect_key = client.reconnect_key.empty() ? std::nullopt : std::optional(client.reconnect_key);
    ravlon_grund::Result<void> written;
    // With the service, the record goes to the protected file; without it, only a SurviveReboot
    // consent prepares a restart; with neither, `written` stays the default success and nothing is
    // logged.
    if (ctx.handles.service) {
        written = write_return_record(record, *ctx.handles.service, deps.protected_return_file);
    } else if (holds(data.consents, ConsentKind::SurviveReboot)) {
        written = reboot::prepare_for_restart(record, deps.traces);
    }
    // A failed write only logs: the session goes on with the key in memory.
    if (!written)
        LOG_WARN(kLogTarget, "kunde inte skriva den nya nyckeln till den sparade återkomsten",
                 rlog::field("err", written.error().display()));
}

// A failed read while waiting for the technician: none when the signalling
// died before the deadline (rejoin after the pause), else the end.
asio::awaitable<std::optional<RejoinOutcome>> on_wait_error(signaling::SignalingError& err, SignalingClient& client,
                                                            Instant deadline, RunContext& ctx, RunnerDeps& deps) {
    auto& clock = *deps.clock;
    // A lost connection before the deadline pauses and returns none so the caller rejoins; the
    // dead client is not closed here.
    if (is_connection_lost(err)) {
        if (clock.now() >= deadline)
            co_return failed(SessionError::signaling(std::move(err)).context("teknikern kom aldrig tillbaka"));
        LOG_INFO(kLogTarget, "signaleringen dog medan vi väntade på teknikern, återansluter");
        const bool paused = co_await pause_or_cancel(clock, kRejoinPause, ctx.commands);
        if (!paused) co_return ended(kCancelledByCustomer);
        co_return std::nullopt;
    }
    // A refusal while waiting means the technician ended; the client is closed before the end
    // text.
    if (std::holds_alternative<signaling::SignalingError::Refused>(err.kind)) {
        LOG_INFO(kLogTarget, "teknikern avslutade medan vi var borta");
        co_await deps.signaling->leave_and_close(std::move(client));
        co_return ended(kEndedByTechnician);
    }
    // Any other error ends the wait with an error after closing the client.
    co_await deps.signaling->leave_and_close(std::move(client));
    co_return failed(SessionError::signaling(std::move(err)).context("teknikern kom aldrig tillbaka"));
}

// A server message while waiting for the technician: the outcome when he is
// back (the client goes on) or has ended; none while the wait goes on.
asio::awaitable<std::optional<RejoinOutcome>> on_wait_message(ServerMessage& msg, SignalingClient& client,
                                                              ReturnData& data, RunContext& ctx, RunnerDeps& deps) {
    // The technician is back: the server's new ICE servers replace the old ones and the session's
    // consents are restored before the client is handed on.
    if (auto* back = std::get_if<ServerMessage::PeerReturned>(&msg.kind)) {
        LOG_INFO(kLogTarget, "båda parter är på plats igen");
        client.ice_servers = std::move(back->ice_servers);
        restore_consents(deps, ctx, data.consents);
        co_return RejoinOutcome{std::move(client), RunResult(std::string())};
    }
    if (auto* left_msg = std::get_if<ServerMessage::PeerLeft>(&msg.kind))
        LOG_INFO(kLogTarget, "motparten lämnade", rlog::field("reason", left_msg->reason));
    // A peer that left and a server error both end the session as ended by the technician.
    if (std::holds_alternative<ServerMessage::PeerLeft>(msg.kind) ||
        std::holds_alternative<ServerMessage::Error>(msg.kind)) {
        LOG_INFO(kLogTarget, "teknikern avslutade medan vi var borta");
        co_await deps.signaling->leave_and_close(std::move(client));
        co_return ended(kEndedByTechnician);
    }
    // Away, restarting and signal messages only log or pass; every message not handled above keeps
    // the wait going.
    if (std::holds_alternative<ServerMessage::PeerAway>(msg.kind)) {
        LOG_INFO(kLogTarget, "motparten tappade anslutningen och väntas tillbaka");
    } else if (std::holds_alternative<ServerMessage::PeerRestarting>(msg.kind)) {
        LOG_INFO(kLogTarget, "kunden startar om sin dator");
    } else if (!std::holds_alternative<ServerMessage::Signal>(msg.kind)) {
        LOG_DEBUG(kLogTarget, "oväntat meddelande under signalering, kastas",
                  rlog::field("other", signaling::debug_form(msg)));
    }
    co_return std::nullopt;
}

// Waiting for the technician until the deadline. A server that only keeps the
// connection alive does not stretch the deadline. None: the signalling died
// first, rejoin.
asio::awaitable<std::optional<RejoinOutcome>> wait_for_technician(SignalingClient& client, Instant deadline,
                                                                  ReturnData& data, RunContext& ctx, RunnerDeps& deps) {
    auto& clock = *deps.clock;
    auto& port = *deps.signaling;
    for (;;) {
        // Checked first on each turn, so a read stopped by the deadline ends here on the next
        // turn.
        if (clock.now() >= deadline) {
            co_await port.leave_and_close(std::move(client));
            co_return failed(SessionError("Teknikern kom inte tillbaka."));
        }
        // Each read is bounded twice: by the client's read timeout and by the fixed deadline,
        // which messages never move.
        auto received = port.receive_server_message(client.stream, client.read_timeout);
        auto bounded = ravlon_grund::before(std::move(received), deadline, clock);
        // The layers are the cancel race outside, the deadline cut inside it, and the read's own
        // result innermost.
        auto raced = co_await or_cancel(std::move(bounded), ctx.commands);
        if (!raced) {
            co_await port.leave_and_close(std::move(client));
            co_return ended(kCancelledByCustomer);
        }
        // The deadline, checked above; a read it stopped reports a broken
        // connection.
        if (!*raced || (!**raced && clock.now() >= deadline)) continue;
        auto& r = **raced;
        // None from on_wait_error means a rejoin; this returns it up to the rejoin loop.
        if (!r) co_return co_await on_wait_error(r.error(), client, deadline, ctx, deps);
        if (auto outcome = co_await on_wait_message(*r, client, data, ctx, deps)) co_return outcome;
    }
}

// 1. Start: the join with the code, the new technician's client, or a rejoin
// with the saved or the broken connection's record.
asio::awaitable<RejoinOutcome> join_for(SessionStart& start, ReturnData& data, RunContext& ctx, RunnerDeps& deps) {
    // A code always starts a fresh join with the default endpoint and no window.
    if (auto* code = std::get_if<SessionStart::Code>(&start.kind)) {
        // A new code is a new technician: nothing the last one was given
        // carries over, and no answer the last session queued for itself counts.
        ctx.handles.ui->modify([](ui::UiState& s) { s.granted_consents.clear(); });
        // Old consents in the window and queued synthetic answers are cleared before the join, so
        // neither reaches the new technician.
        samtycken::clear_synthetic();
        data.code = code->code;
        auto joined = co_await deps.signaling->join_session(deps.endpoint, code->code);
        if (!joined) co_return failed(SessionError::signaling(std::move(joined.error())).context("kunde inte ansluta"));
        co_return RejoinOutcome{std::move(*joined), RunResult(std::string())};
    }
    // The new technician's client is already joined; its consents replace the data's.
    if (auto* bundle = std::get_if<NewTechnicianBundle>(&start.kind)) {
        restore_consents(deps, ctx, bundle->consents);
        data.consents = bundle->consents;
        data.code = bundle->code;
        co_return RejoinOutcome{std::move(bundle->client), RunResult(std::string())};
    }
    reboot::Aterkomst record;
    if (auto* saved = std::get_if<SessionStart::ReturnRecord>(&start.kind)) {
        record = std::move(saved->record);
        // A saved record starts its window now, with the return-record length; a broken
        // connection's plan keeps its own deadline and window.
        data.deadline = deps.clock->now() + data.windows.return_record;
        data.window = data.windows.return_record;
    } else {
        auto& plan = std::get<ReconnectPlan>(start.kind);
        record = std::move(plan.record);
        data.deadline = plan.deadline;
        data.window = plan.window;
    }
    data.consents = record.granted;
    // The session goes on with the server it comes back to, and the records
    // written from here on must name that one, not this process's own default.
    data.endpoint = record.server;
    data.reconnect_key = record.reconnect_key.empty() ? std::nullopt : std::optional(record.reconnect_key);
    // A code that does not parse leaves `data.code` unset here; the rejoin loop parses it again
    // and fails with its error.
    if (auto parsed = ravlon_proto::proto::parse_session_code(record.code)) data.code = parsed->value;
    // `data.deadline` was set just above in both branches.
    co_return co_await rejoin_and_wait_for_technician(std::move(record), *data.deadline, data, ctx, deps);
}

// 3. Joined: the window learns it, the agent keeps the new record, the log
// gets the session.
void note_joined(const SignalingClient& client, ReturnData& data, RunContext& ctx, RunnerDeps& deps) {
    // The window learns of the join first, before the record write and the log.
    ctx.handles.ui->modify([](ui::UiState& s) { s.joined = true; });
    data.reconnect_key = client.reconnect_key.empty() ? std::nullopt : std::optional(client.reconnect_key);
    // Only with the service is a record written here; with no deadline the record gets a fresh
    // window from now.
    if (ctx.handles.service) {
        if (auto plan = build_return_record(data, data.deadline, *deps.clock)) {
            if (auto r = write_return_record(plan->record, *ctx.handles.service, deps.protected_return_file); !r)
                LOG_WARN(kLogTarget, "kunde inte skriva den nya återkomsten", rlog::field("err", r.error().display()));
        }
    }
    // The 128-bit session id is formatted once for both the log line and the log upload's session
    // list.
    const auto session_text = signaling::format_u128(client.session.value);
    LOG_INFO(kLogTarget, "sessionens id", rlog::field("session", session_text));
    ravlon_logg::logg::add_session(session_text);
}

// 4. A connection that did not come up: the technician left, the proof
// failed, or (in a reconnect window, or when he went away) another try.
RunResult after_failed_connect(SessionError err, ReturnData& data, RunContext& ctx, RunnerDeps& deps) {
    auto& clock = *deps.clock;
    const auto* peer = err.peer_failure();
    // A failure without a peer cause counts as Other, which only the window rule below can retry.
    const auto kind = peer ? peer->kind : PeerFailure::Kind::Other;
    if (kind == PeerFailure::Kind::PeerLeft) {
        LOG_INFO(kLogTarget, "teknikern avslutade medan vi kopplade upp");
        // Converts to a successful RunResult with the end text.
        return kEndedByTechnician;
    }
    if (kind == PeerFailure::Kind::Verification)
        return tl::unexpected(std::move(err).context("Förbindelsen kom inte upp"));
    // The code was right, but the connection is not the one the technician
    // offered: no retry, and nothing that sends the customer back to the code.
    if (kind == PeerFailure::Kind::CertificateMismatch)
        return tl::unexpected(std::move(err).context(std::string(kCertificateMismatchText)));
    // Example: deadline T+30s and now T+10s keeps the window open; a start with a code has no
    // deadline, so only MotpartenBorta retries.
    const bool window_open = data.deadline && clock.now() < *data.deadline;
    if (window_open || kind == PeerFailure::Kind::MotpartenBorta) {
        LOG_INFO(kLogTarget, "uppkopplingen misslyckades under återanslutning, försöker igen",
                 rlog::field("fel", err.error.display()));
        // The retry is a plan in ctx.next and an empty successful text; without a record the
        // failure stands.
        if (auto plan = build_return_record(data, data.deadline, clock)) {
            ctx.next = std::move(*plan);
            return std::string();
        }
    }
    return tl::unexpected(std::move(err).context("Förbindelsen kom inte upp"));
}

// 6. Decide: a connection that broke under the loop reconnects, unless the
// technician had ended first.
asio::awaitable<void> decide_after_break(RunResult& result, LivePeer& connection, ReturnData& data, RunContext& ctx,
                                         RunnerDeps& deps) {
    auto& clock = *deps.clock;
    // Only an error with a peer cause and no next step already chosen is looked at.
    if (result || !result.error().peer_failure() || ctx.next) co_return;
    // A bounded wait on the control channel for an EndSession sent before the break.
    const bool ended_first = co_await connection.wait_for_end_session(clock, kEndSessionWait);
    if (ended_first) {
        LOG_INFO(kLogTarget, "sändningen föll, men teknikern hade avslutat",
                 rlog::field("err", result.error().error.display()));
        result = kEndedByTechnician;
        co_return;
    }
    // The window carried from the start of this call, unless the session got
    // going since (or that window is already over): a working session that
    // breaks gets a fresh one.
    auto deadline = data.deadline;
    // Example: a session that was introduced, or one whose deadline T+30s has passed at T+40s,
    // builds its plan with a fresh window instead.
    if (data.introduced || (deadline && clock.now() >= *deadline)) deadline.reset();
    // Without a record the result stays the loop's error.
    if (auto plan = build_return_record(data, deadline, clock)) {
        LOG_INFO(kLogTarget, "förbindelsen föll under sessionen, återansluter",
                 rlog::field("err", result.error().error.display()));
        ctx.next = std::move(*plan);
        result = std::string();
    }
}

}  // namespace

asio::awaitable<RejoinOutcome> rejoin_and_wait_for_technician(reboot::Aterkomst record, Instant deadline,
                                                              ReturnData& data, RunContext& ctx, RunnerDeps& deps) {
    // Each turn rejoins with the newest key, against the same deadline.
    for (;;) {
        auto rejoined = co_await rejoin_until_accepted(record, deadline, ctx, deps);
        if (!rejoined.joined) co_return rejoined;
        auto client = std::move(*rejoined.joined);
        // The new key is kept before the code is checked, so even a failing code leaves the record
        // with the current key.
        keep_new_key(record, client, data, ctx, deps);
        auto code = ravlon_proto::proto::parse_session_code(record.code);
        // A saved code that does not parse cannot connect; the client is closed and the rejoin
        // ends with an error.
        if (!code) {
            co_await deps.signaling->leave_and_close(std::move(client));
            co_return failed(
                SessionError(ravlon_grund::Error(ravlon_proto::proto::session_code_error_display(code.error())))
                    .context("den sparade sessionskoden gick inte att läsa"));
        }
        data.code = code->value;
        // None means the signalling died while waiting; the loop rejoins.
        if (auto outcome = co_await wait_for_technician(client, deadline, data, ctx, deps))
            co_return std::move(*outcome);
    }
}

asio::awaitable<RunResult> run_connection(SessionStart start, RunContext& ctx, RunnerDeps& deps) {
    // Fresh per call: a rejoin replaces the endpoint with the record's server.
    ReturnData data;
    data.endpoint = deps.endpoint;
    data.windows = deps.windows;

    // 1. Start.
    auto joined = co_await join_for(start, data, ctx, deps);
    // No client: the join's result, an end text or an error, is the whole run's result.
    if (!joined.joined) co_return std::move(joined.result);
    auto client = std::move(*joined.joined);

    // 3. Joined.
    note_joined(client, data, ctx, deps);

    // 4. Connect.
    auto connected = co_await deps.connection->connect(std::move(client), data.code);
    // The connect's failure decides here between an end, an error and a retry plan; no leave
    // follows.
    if (!connected) co_return after_failed_connect(std::move(connected.error()), data, ctx, deps);
    auto connection = std::move(*connected);

    // 5. Run.
    auto result = co_await connection->run_session_loop(data, ctx);
    // Always runs after the loop, whatever its result, before the break is judged.
    connection->stop_session_resources();

    // 6. Decide.
    co_await decide_after_break(result, *connection, data, ctx, deps);

    // 7. Leave, unless we come back.
    const bool reconnecting = ctx.next && std::holds_alternative<ReconnectPlan>(*ctx.next);
    if (!reconnecting) {
        // The leave waits at most kLeaveConfirmWait, cast to milliseconds, for its confirmation.
        co_await connection->leave(*deps.clock,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kLeaveConfirmWait));
        co_await connection->close();
    }
    co_return result;
}

}  // namespace ravlon_guest::main
