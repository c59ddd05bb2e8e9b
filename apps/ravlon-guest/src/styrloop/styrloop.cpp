/*
 * Runs one guest session's control loop as an Asio coroutine. run sends the opening status
 * messages, may hand over to an elevated agent before any consent is asked, waits for the
 * technician's introduction, then loops, each turn racing the power timer, a turn timer, window
 * commands, the connection's exit report and control messages. Events that finish in the same race
 * are kept in pending_ for later turns, and control messages already queued are taken directly, up
 * to kQueuedRun in a row. Window commands dispatch by overload on their kind, and a lost
 * connection either ends the session or stores a ReconnectPlan in next_ built from the consents
 * granted. After run returns, run_session_loop gives unread control messages back to the channel.
 */
#include "styrloop/styrloop.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_proto/kod.hpp"
#include "styrloop/samtycken.hpp"

namespace ravlon_guest::styrloop {

namespace rlog = ravlon_grund::log;
using ravlon_grund::fail;

namespace {

constexpr std::string_view kLogTarget = "ravlon_guest::main";

// The loop's sources, in the order a turn numbers them.
enum Branch : int { kPowerBranch, kTimerBranch, kCommandBranch, kExitBranch, kControlBranch, kBranchCount };
// Queued control messages taken in a row before the other branches' turn.
constexpr int kQueuedRun = 64;

// Two power states are equal when they are the same alternative; for SkarmSlackt the lid flag must
// match too, and the other alternatives compare by kind alone.
bool same_power(const proto::Stromlage& a, const proto::Stromlage& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<proto::stromlage::SkarmSlackt>(&a))
        return x->locket_stangt == std::get<proto::stromlage::SkarmSlackt>(b).locket_stangt;
    return true;
}

bool is_pa(const proto::Stromlage& s) { return std::holds_alternative<proto::stromlage::Pa>(s); }

// True at an EndSession, false when the channel closes; other messages are
// dropped.
asio::awaitable<bool> until_end_session(ControlChannel& channel) {
    // Every other message received here is discarded.
    for (;;) {
        auto message = co_await channel.receive_control();
        if (!message) co_return false;
        if (std::holds_alternative<proto::control::EndSession>(*message)) co_return true;
    }
}

}  // namespace

// agent_ is true when a service link was given, meaning this process already runs elevated;
// deadline_copy_ starts from the identity's deadline; random_ is seeded once and passed to every
// race.
ControlLoop::ControlLoop(Dependencies deps, ReturnData identity, NextStep& next)
    : d_(std::move(deps)),
      env_(d_.desktop.environment()),
      id_(std::move(identity)),
      next_(next),
      agent_(d_.service != nullptr),
      deadline_copy_(id_.deadline),
      random_(std::random_device{}()) {}

// An empty result lets the caller continue; a send error becomes the loop's end carrying that
// error.
asio::awaitable<LoopEnd> ControlLoop::send_or_end(const proto::GuestMessage& message) {
    auto r = co_await d_.channel.send(message);
    if (!r) co_return LoopEnd(tl::unexpected(std::move(r.error())));
    co_return std::nullopt;
}

// Stopping from the destructor means every exit path from the loop releases the session's tasks.
SessionResources::~SessionResources() { main::stop_session_resources(*this); }

void ControlLoop::stop_resources() { main::stop_session_resources(d_.resources); }

// ------------------------------------------------------------------ start-up

asio::awaitable<Result<std::string>> ControlLoop::run() {
    // The order is fixed: status first, then the possible early hand-over, then the introduction;
    // only after that is the agent told and the power timer started.
    if (auto sent = co_await send_status(); !sent) co_return tl::unexpected(std::move(sent.error()));
    if (auto end = co_await early_handover()) co_return std::move(*end);
    if (auto end = co_await wait_for_introduction()) co_return std::move(*end);
    if (agent_) co_await tell_agent_runs_elevated();

    auto ex = co_await asio::this_coro::executor;
    // The power timer exists only from here on; before this point next_event is called starting
    // from kCommandBranch, so the power branch never dereferences it.
    power_timer_.emplace(ex, d_.timings.power_watch);
    for (;;) {
        // The loop runs until handling an event returns an end.
        auto event = co_await next_event();
        if (auto end = co_await handle(std::move(event))) co_return std::move(*end);
    }
}

// Greeting, computer name, video path, power state and lock keys; only a
// failed greeting ends the loop.
asio::awaitable<Result<void>> ControlLoop::send_status() {
    // Only the greeting's failure ends the session; every later status message merely logs a
    // warning when it cannot be sent.
    const proto::GuestMessage greeting = proto::guest::Greeting{};
    if (auto r = co_await d_.channel.send(greeting); !r)
        co_return tl::unexpected(std::move(r.error()).context("kunde inte kvittera förbindelsen"));

    if (auto name = env_.computer_name()) {
        // A name that is blank after trimming is not sent at all.
        const std::string trimmed(ravlon_grund::blanksteg::trim(*name));
        if (!trimmed.empty()) {
            const proto::GuestMessage computer_name = proto::guest::ComputerName{trimmed};
            if (auto r = co_await d_.channel.send(computer_name); !r)
                LOG_WARN(kLogTarget, "kunde inte skicka datornamnet", rlog::field("err", r.error()));
        }
    }

    video_path_ = d_.channel.has_video_track();
    LOG_INFO(kLogTarget, "bildväg", rlog::field("kodek", video_path_ ? "H264" : "rutor"));
    {
        proto::guest::VideoPath path;
        // The codec is left unset when there is no video track, which the technician reads as the
        // tile path.
        if (video_path_) path.codec = proto::VideoCodec::H264;
        if (auto r = co_await d_.channel.send(path); !r)
            LOG_WARN(kLogTarget, "kunde inte skicka bildvägen", rlog::field("err", r.error()));
    }

    // These values become the baseline that power_watch compares against on each tick.
    last_power_ = env_.power_state();
    last_keys_ = env_.lock_keys();
    const proto::GuestMessage power_state = proto::guest::PowerState{last_power_};
    if (auto r = co_await d_.channel.send(power_state); !r)
        LOG_WARN(kLogTarget, "kunde inte skicka kundens läge", rlog::field("err", r.error()));
    const proto::GuestMessage lock_keys = proto::guest::LockKeys{last_keys_.caps, last_keys_.num};
    if (auto r = co_await d_.channel.send(lock_keys); !r)
        LOG_WARN(kLogTarget, "kunde inte skicka kundens läge", rlog::field("err", r.error()));
    co_return Result<void>{};
}

// Waiting for the introduction. The connection's end report is watched too: a
// technician who drops at once may leave a channel that never closes. So is
// the window: a customer who gives up waiting (or a termination signal, which
// closes the window) ends the session here; the window's other commands wait
// for the loop.
asio::awaitable<LoopEnd> ControlLoop::wait_for_introduction() {
    for (;;) {
        // Starting at kCommandBranch leaves out the power and turn timers, so only commands, the
        // exit report and control messages can wake this wait.
        auto event = co_await next_event(kCommandBranch);
        if (auto* c = std::get_if<Command>(&event)) {
            // A closed window or a Cancel is acted on at once; any other command is held until the
            // introduction arrives.
            if (!c->command || std::holds_alternative<C::Cancel>(c->command->kind))
                co_return co_await handle_command(c->command);
            held_commands_.push_back(std::move(*c));
            continue;
        }
        if (const auto* x = std::get_if<Exit>(&event)) {
            // Exit code 2 is handled as the technician leaving; any other code falls back to a
            // reconnect plan when one can be built.
            if (x->code == 2) co_return co_await connection_exit(x->code);
            LOG_INFO(kLogTarget, "förbindelsen till teknikern bröts", rlog::field("besked", x->code));
            co_return ended_before_introduction("förbindelsen bröts före presentationen, återansluter");
        }
        auto* control = std::get_if<Control>(&event);
        // Any other kind of event is skipped while waiting.
        if (!control) continue;
        auto& message = control->message;
        if (!message) co_return ended_before_introduction("styrkanalen stängdes före presentationen, återansluter");
        // Pings are answered even before the introduction; a failed pong is ignored.
        if (const auto* ping = std::get_if<proto::control::Ping>(&*message)) {
            const proto::GuestMessage pong = proto::guest::Pong{ping->nonce, ping->sent_at_ms};
            (void)co_await d_.channel.send(pong);
            continue;
        }
        if (const auto* intro = std::get_if<proto::control::Introduce>(&*message)) {
            after_introduce(*intro);
            // Held commands go after any race leftovers already in pending_, so next_event hands
            // them out first in the turns that follow.
            pending_.insert(pending_.end(), std::make_move_iterator(held_commands_.begin()),
                            std::make_move_iterator(held_commands_.end()));
            held_commands_.clear();
            co_return std::nullopt;
        }
        // Before the introduction nothing else is allowed.
        co_return LoopEnd(fail("teknikern presenterade sig aldrig"));
    }
}

asio::awaitable<void> ControlLoop::tell_agent_runs_elevated() {
    const proto::GuestMessage elevated = proto::guest::Elevated{true};
    if (auto r = co_await d_.channel.send(elevated); !r)
        LOG_WARN(kLogTarget, "kunde inte tala om att vi kör förhöjt", rlog::field("err", r.error()));
    // Safe to dereference only because agent_ was true, which the constructor derives from service
    // being non-null.
    d_.service->send(main::TjanstMeddelande::Ateranslot);
}

// Uses deadline_copy_, which before the introduction is still the identity's deadline, so a
// resumed session keeps its original deadline. An empty text goes with the plan stored in next_;
// with no reconnect key the loop fails instead.
Result<std::string> ControlLoop::ended_before_introduction(std::string_view reconnect_line) {
    if (auto snap = main::return_record_snapshot(d_.ui, id_, deadline_copy_, env_.now(), env_.unix_now())) {
        LOG_INFO(kLogTarget, reconnect_line);
        next_ = main::ReconnectPlan{std::move(snap->record), snap->deadline, snap->window};
        return std::string();
    }
    return fail("teknikern presenterade sig aldrig");
}

asio::awaitable<LoopEnd> ControlLoop::early_handover() {
    // Skipped when already running as the agent, when resuming with a deadline, when the
    // environment rules out elevation, or without a reconnect key.
    if (agent_ || id_.deadline || env_.no_elevation() || !id_.reconnect_key) co_return std::nullopt;
    // The record uses the default endpoint and the consents carried in the identity, stamped with
    // the current Unix time.
    const reboot::Aterkomst record{d_.default_endpoint, *id_.reconnect_key, proto::format_session_code({id_.code}),
                                   id_.consents, env_.unix_now()};
    const proto::GuestMessage handover = proto::guest::ElevationHandover{};
    (void)co_await d_.channel.send(handover);
    // The server is told to expect a return before elevation starts; the Declined and Failed
    // branches below tell it not to.
    if (auto r = d_.channel.expect_return(true); !r)
        LOG_WARN(kLogTarget, "servern fick inte veta om övergången", rlog::field("err", r.error()));
    LOG_INFO(kLogTarget, "startar övergång till förhöjt läge (före samtycken)");

    const HandoverResult result = co_await elevate_on_pool(record);
    switch (result.outcome) {
        // exit_after_handover is expected to end the process, so the return below is reached only
        // in tests.
        case HandoverOutcome::HandedOver:
            LOG_INFO(kLogTarget, "lämnar över till agenten och avslutar");
            d_.handover.exit_after_handover();
            // Only a test's stand-in comes back here.
            co_return LoopEnd(std::string());
        // A declined UAC prompt lets the session continue unelevated, with a notice to the
        // technician.
        case HandoverOutcome::Declined: {
            (void)d_.channel.expect_return(false);
            const proto::GuestMessage declined = proto::guest::Notice{"Kunden svarade nej i UAC-rutan."};
            (void)co_await d_.channel.send(declined);
            co_return std::nullopt;
        }
        case HandoverOutcome::Failed: break;
    }
    // A failure without an error of its own still gets a message for the log and the notice.
    const Error err = result.error.value_or(Error("okänt fel"));
    LOG_WARN(kLogTarget, "övergången misslyckades", rlog::field("err", err));
    (void)d_.channel.expect_return(false);
    const proto::GuestMessage failed_note = proto::guest::Notice{fmt::format("Kunde inte höja rättigheterna: {}", err)};
    (void)co_await d_.channel.send(failed_note);
    co_return std::nullopt;
}

// The blocking hand-over on the pool; a thread that fell counts as a failure.
asio::awaitable<HandoverResult> ControlLoop::elevate_on_pool(const reboot::Aterkomst& record) {
    try {
        // The lambda captures record by reference; the coroutine frame holds it until the pool job
        // finishes.
        co_return co_await d_.pool.run([&] { return d_.handover.elevate_for_install(record); });
    } catch (const std::exception& e) {
        co_return HandoverResult{HandoverOutcome::Failed, Error(fmt::format("övergångstråden föll: {}", e.what()))};
    } catch (...) {
        co_return HandoverResult{HandoverOutcome::Failed, Error("övergångstråden föll: okänt fel")};
    }
}

// Clearing deadline_copy_ makes any later snapshot taken from it start a fresh window instead of
// the old deadline.
void ControlLoop::after_introduce(const proto::control::Introduce& intro) {
    deadline_copy_.reset();
    if (d_.introduced) d_.introduced();
    d_.ui.modify([&](ui::UiState& s) {
        s.window_state = ui::WindowState{ui::WindowState::InSession{}};
        s.operator_name = intro.operator_name;
        s.organization = intro.organization;
        s.case_reference = intro.case_reference;
        s.switching_technician = false;
        s.reconnect_deadline.reset();
        // elevated is only ever set here, never cleared.
        if (agent_) s.elevated = true;
    });
}

// ----------------------------------------------------------------- the turns

asio::awaitable<ControlLoop::Event> ControlLoop::branch(int index, asio::steady_timer& turn_timer) {
    // Each index waits on exactly one source; kControlBranch and anything above fall to the
    // default case.
    try {
        switch (index) {
            case kPowerBranch: co_await power_timer_->async_wait(asio::use_awaitable); co_return Tick{};
            case kTimerBranch: co_await turn_timer.async_wait(asio::use_awaitable); co_return Timer{};
            case kCommandBranch: {
                auto command = co_await d_.commands.async_recv();
                co_return Command{std::move(command)};
            }
            case kExitBranch: {
                const std::uint8_t code = co_await d_.channel.receive_exit();
                co_return Exit{code};
            }
            default: {
                auto message = co_await d_.channel.receive_control();
                co_return Control{std::move(message)};
            }
        }
    } catch (const boost::system::system_error& e) {
        // A lost race: timers end aborted, the channels' queues cancelled.
        if (e.code() != asio::error::operation_aborted && e.code() != asio::experimental::error::channel_cancelled)
            throw;
    }
    // An empty result marks a branch that was stopped after losing the race.
    co_return std::monostate{};
}

asio::awaitable<ControlLoop::Event> ControlLoop::next_event(int first) {
    // Leftovers from earlier races and held commands are served before any new waiting.
    if (!pending_.empty()) {
        Event e = std::move(pending_.front());
        pending_.pop_front();
        co_return e;
    }
    // The technician's messages already queued are taken in a row without a
    // race each, which costs many times what most of them do; every
    // kQueuedRun of them the other branches get a turn.
    if (queued_run_ < kQueuedRun) {
        // Counted so that at most kQueuedRun queued messages pass before the other branches get a
        // turn.
        if (auto message = d_.channel.take_queued_control()) {
            ++queued_run_;
            co_return Control{std::move(message)};
        }
    }
    // The run counter restarts whenever a full race happens, whether or not the queue was empty.
    queued_run_ = 0;
    auto ex = co_await asio::this_coro::executor;
    // The turn timer is new for every call, so a Timer event means a whole d_.timings.timer passed
    // with no other event winning.
    asio::steady_timer turn_timer(ex, d_.timings.timer);
    for (;;) {
        std::vector<asio::awaitable<Event>> branches;
        // first drops the branches below it, e.g. kCommandBranch leaves three branches: command,
        // exit and control.
        branches.reserve(kBranchCount - first);
        for (int i = first; i < kBranchCount; ++i) branches.push_back(branch(i, turn_timer));
        auto finished = co_await ravlon_grund::race(std::move(branches), random_);
        // A branch that took its item before the others were stopped keeps it
        // for a later turn instead of losing it.
        std::optional<Event> winner;
        for (auto& f : finished) {
            // Stopped branches produced nothing to keep.
            if (std::holds_alternative<std::monostate>(f.value)) continue;
            if (!winner)
                winner = std::move(f.value);
            else
                pending_.push_back(std::move(f.value));
        }
        // If every branch came back empty, the race is run again.
        if (winner) co_return std::move(*winner);
    }
}

asio::awaitable<LoopEnd> ControlLoop::handle(const Event& event) {
    // The next power tick is scheduled only after this check has finished.
    if (std::holds_alternative<Tick>(event)) {
        auto end = co_await power_watch();
        // Delayed, not bunched: the next tick counts from now.
        power_timer_->expires_after(d_.timings.power_watch);
        co_return end;
    }
    if (std::holds_alternative<Timer>(event)) {
        // A quiet turn: a burst of the technician's messages has ended.
        lines_.settle(env_.now());
        copy_progress();
        restart_failed_stream();
        co_return std::nullopt;
    }
    if (const auto* c = std::get_if<Command>(&event)) co_return co_await handle_command(c->command);
    if (const auto* x = std::get_if<Exit>(&event)) co_return co_await connection_exit(x->code);
    if (const auto* m = std::get_if<Control>(&event)) {
        // An empty control message means the channel closed.
        if (!m->message) co_return co_await control_ended();
        co_return co_await handle_control(*m->message);
    }
    co_return std::nullopt;
}

// ------------------------------------------------------------- power watch

asio::awaitable<LoopEnd> ControlLoop::power_watch() {
    // The customer's restart consent decides both whether a shutdown ends the session and whether
    // sleep changes are reported to the server.
    const bool prepared = d_.ui.read([](const ui::UiState& s) { return s.survives_restart; });
    // Without that consent, a shutdown stops the session's work, tells the server not to wait for
    // a return, and ends the loop.
    if (env_.shutting_down() && !prepared) {
        LOG_INFO(kLogTarget, "datorn stängs av utan omstartssamtycke -- avslutar sessionen");
        stop_resources();
        (void)d_.channel.expect_return(false);
        co_await send_end(proto::EndReason::DatornStangsAv);
        co_return LoopEnd(std::string("Datorn stängs av."));
    }
    const proto::Stromlage now = env_.power_state();
    if (!same_power(now, last_power_)) {
        LOG_INFO(kLogTarget, "kundens strömläge ändrades", rlog::field("strom", proto::debug_form(now)));
        const proto::GuestMessage power_state = proto::guest::PowerState{now};
        if (auto end = co_await send_or_end(power_state)) co_return end;
        // Only moves into or out of Pa count: leaving Pa asks the server to wait for a return,
        // coming back to Pa tells it not to; with restart consent this step is skipped.
        if (is_pa(now) != is_pa(last_power_) && !prepared) {
            const bool will_return = !is_pa(now);
            LOG_INFO(kLogTarget, "säger till servern om vi kommer tillbaka efter vilan",
                     rlog::field("vanta", will_return));
            if (auto r = d_.channel.expect_return(will_return); !r)
                LOG_WARN(kLogTarget, "servern fick inte veta om vilan", rlog::field("err", r.error()));
        }
        // The baseline moves only after a successful send; a failed send has already ended the
        // loop.
        last_power_ = now;
    }
    const LockKeys keys = env_.lock_keys();
    // Lock keys follow the same pattern: sent only on change, baseline updated after the send.
    if (keys != last_keys_) {
        LOG_DEBUG(kLogTarget, "kundens lås-tangenter ändrades", rlog::field("caps", keys.caps),
                  rlog::field("num", keys.num));
        const proto::GuestMessage lock_keys = proto::guest::LockKeys{keys.caps, keys.num};
        if (auto end = co_await send_or_end(lock_keys)) co_return end;
        last_keys_ = keys;
    }
    co_return std::nullopt;
}

// Copies the transfer progress under its own lock first, then writes the window state only when
// the value differs, sparing an unneeded modify on each quiet turn.
void ControlLoop::copy_progress() {
    std::optional<ui::TransferProgress> now;
    {
        std::lock_guard g(progress_->lock);
        now = progress_->progress;
    }
    const bool same = d_.ui.read([&](const ui::UiState& s) { return s.transfer == now; });
    if (!same) d_.ui.modify([&](ui::UiState& s) { s.transfer = now; });
}

// ------------------------------------------------------------ window commands

// The session's end told to the technician. Nothing waits for its result, so
// the log says what became of it.
asio::awaitable<void> ControlLoop::send_end(proto::EndReason reason) {
    // The send's outcome is only logged at debug level because callers have already decided to
    // end.
    const proto::GuestMessage end = proto::guest::EndSession{reason};
    if (auto r = co_await d_.channel.send(end); !r)
        LOG_DEBUG(kLogTarget, "avslutet kom inte i styrkanalen", rlog::field("meddelande", proto::debug_form(end)),
                  rlog::field("err", r.error()));
    else
        LOG_DEBUG(kLogTarget, "avslutet ligger i styrkanalen", rlog::field("meddelande", proto::debug_form(end)));
}

// Stops the session's work, tells the server not to expect a return, then tells the technician, in
// that order.
asio::awaitable<LoopEnd> ControlLoop::end_by_customer(const char* text) {
    stop_resources();
    (void)d_.channel.expect_return(false);
    co_await send_end(proto::EndReason::ClosedByUser);
    co_return LoopEnd(std::string(text));
}

asio::awaitable<LoopEnd> ControlLoop::handle_command(const std::optional<ui::SessionCommand>& command) {
    // An empty command means the window was closed.
    if (!command) return end_by_customer("Fönstret stängdes.");
    return std::visit([this](const auto& kind) { return on_command(kind); }, command->kind);
}

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::Resume&) {
    LOG_DEBUG(kLogTarget, "återkomst under pågående session, ignoreras");
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::SendFile& command) {
    // A failed send only logs a warning; the session continues.
    if (!files_to_send_.tx.send(command.path)) LOG_WARN(kLogTarget, "filöverföringen är inte igång");
    co_return std::nullopt;
}

// A code during a session changes nothing.
asio::awaitable<LoopEnd> ControlLoop::on_command(const C::Code&) { co_return std::nullopt; }

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::ConsentAnswer& command) {
    return on_consent_answer(command.kind, command.granted);
}

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::Cancel&) { return end_by_customer("Du avbröt sessionen."); }

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::ViewClosed&) {
    // Ignored when nothing is being presented, so a repeated close sends nothing.
    const bool open = d_.ui.read([](const ui::UiState& s) { return s.presenting; });
    if (!open) co_return std::nullopt;
    LOG_INFO(kLogTarget, "kunden stängde visningen");
    main::clear_session_handle(d_.resources.view_tiles, d_.ui, d_.resources.stream.get());
    const proto::GuestMessage view_closed = proto::guest::ViewOpen{false};
    co_return co_await send_or_end(view_closed);
}

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::ViewInput& command) {
    // Window input is forwarded only while presenting with presentation control on; otherwise it
    // is dropped silently.
    const bool allowed = d_.ui.read([](const ui::UiState& s) { return s.presenting && s.presentation_control; });
    if (!allowed) co_return std::nullopt;
    // A failed input send ends the loop with that error.
    if (auto r = co_await d_.channel.send_input(command.event); !r)
        co_return LoopEnd(tl::unexpected(std::move(r.error())));
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::RequestKeyframe&) {
    // The window's view, behind the agent: its encoder hears the request by
    // RTCP, the technician's program on the control channel.
    d_.desktop.request_view_keyframe();
    const proto::GuestMessage keyframe = proto::guest::RequestKeyframe{};
    co_return co_await send_or_end(keyframe);
}

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::ViewDelay& command) {
    const proto::GuestMessage view_delay = proto::guest::ViewDelay{command.queue_ms};
    co_return co_await send_or_end(view_delay);
}

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::SwitchTechnician& command) {
    return switch_technician(command.code);
}

asio::awaitable<LoopEnd> ControlLoop::on_command(const C::FileAnswer& command) {
    const bool accept = command.accept;
    // Only an answer to an offer on screen goes through: a second click must
    // not answer the next offer before the customer has seen it.
    const bool asked = d_.ui.read([](const ui::UiState& s) { return s.file_offer.has_value(); });
    if (!asked) {
        LOG_DEBUG(kLogTarget, "filsvar utan fråga, kastas", rlog::field("accepted", accept));
        co_return std::nullopt;
    }
    LOG_INFO(kLogTarget, "kunden svarade på filfrågan", rlog::field("accepted", accept));
    // The offer is cleared before the answer is passed on, so a repeated click finds no offer and
    // is dropped.
    d_.ui.modify([](ui::UiState& s) { s.file_offer.reset(); });
    if (!file_answers_.tx.send(accept)) LOG_WARN(kLogTarget, "filsvaret gick inte fram -- ingen filuppgift lyssnar");
    co_return std::nullopt;
}

// Flags the switch in the window state while joining; a failed join shows the switcher's text for
// the error and the current session carries on.
asio::awaitable<LoopEnd> ControlLoop::switch_technician(std::uint32_t code) {
    d_.ui.modify([](ui::UiState& s) {
        s.switching_technician = true;
        s.switch_error.reset();
    });
    auto joined = co_await d_.switcher.join(code);
    if (!joined) {
        LOG_INFO(kLogTarget, "den nya koden gick inte att använda", rlog::field("err", joined.error()));
        std::string text = d_.switcher.user_text(joined.error());
        d_.ui.modify([&](ui::UiState& s) {
            s.switching_technician = false;
            s.switch_error = std::move(text);
        });
        co_return std::nullopt;
    }
    LOG_INFO(kLogTarget, "kunden byter tekniker");
    (void)d_.channel.expect_return(false);
    co_await send_end(proto::EndReason::BytteTekniker);
    stop_resources();
    // The consents granted so far travel with the new technician's bundle.
    auto consents = d_.ui.read([](const ui::UiState& s) { return s.granted_consents; });
    next_ = main::NewTechnicianBundle{std::move(*joined), std::move(consents), code};
    co_return LoopEnd(std::string("Bytte tekniker."));
}

void ControlLoop::note(rlog::Level level, std::string_view message, std::initializer_list<rlog::Field> fields,
                       std::string_view apart) {
    // Log lines go through lines_ stamped with the current time, instead of straight to the log.
    lines_.log(env_.now(), level, kLogTarget, message, fields, apart);
}

// ---------------------------------------------------------- connection's end

void ControlLoop::hand_back_unread() {
    // Newest first: each goes in front of the ones already back.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it)
        if (auto* c = std::get_if<Control>(&*it); c && c->message) d_.channel.unread(std::move(*c->message));
    // Commands, exits and timer events left in pending_ are dropped; only control messages are
    // handed back.
    pending_.clear();
}

asio::awaitable<bool> ControlLoop::wait_for_end_session() {
    // A message an earlier turn already took off the channel counts too.
    for (const Event& e : pending_) {
        if (const auto* c = std::get_if<Control>(&e)) {
            // A channel-closed marker already taken means no EndSession can follow.
            if (!c->message) co_return false;
            if (std::holds_alternative<proto::control::EndSession>(*c->message)) co_return true;
        }
    }
    auto ended = until_end_session(d_.channel);
    // If no EndSession arrives within end_session_wait, the result counts as false.
    const auto in_time = co_await ravlon_grund::within(std::move(ended), d_.timings.end_session_wait);
    co_return in_time.value_or(false);
}

asio::awaitable<LoopEnd> ControlLoop::connection_exit(std::uint8_t code) {
    // Code 2 ends without waiting for an EndSession.
    if (code == 2) {
        LOG_INFO(kLogTarget, "teknikern lämnade sessionen");
        stop_resources();
        co_return LoopEnd(std::string("Teknikern avslutade sessionen."));
    }
    // Resources stop before the wait, so nothing keeps running while the loop looks for an
    // EndSession.
    stop_resources();
    if (co_await wait_for_end_session()) {
        LOG_INFO(kLogTarget, "teknikern avslutade just innan förbindelsen stängdes");
        co_return LoopEnd(std::string("Teknikern avslutade sessionen."));
    }
    LOG_INFO(kLogTarget, "förbindelsen till teknikern bröts", rlog::field("besked", code));
    // Passing no deadline gives the reconnect a fresh window.
    if (auto snap = main::return_record_snapshot(d_.ui, id_, std::nullopt, env_.now(), env_.unix_now())) {
        next_ = main::ReconnectPlan{std::move(snap->record), snap->deadline, snap->window};
        co_return LoopEnd(std::string());
    }
    co_return LoopEnd(std::string("Förbindelsen till teknikern bröts."));
}

asio::awaitable<LoopEnd> ControlLoop::control_ended() {
    stop_resources();
    // Same as a broken connection: an EndSession found in time ends the session, otherwise a
    // reconnect plan is tried.
    if (co_await wait_for_end_session()) co_return LoopEnd(std::string("Teknikern avslutade sessionen."));
    if (auto snap = main::return_record_snapshot(d_.ui, id_, std::nullopt, env_.now(), env_.unix_now())) {
        LOG_INFO(kLogTarget, "styrkanalen stängdes utan avslut, återansluter");
        next_ = main::ReconnectPlan{std::move(snap->record), snap->deadline, snap->window};
        co_return LoopEnd(std::string());
    }
    co_return LoopEnd(std::string("Teknikern kopplade ner."));
}

}  // namespace ravlon_guest::styrloop

namespace ravlon_guest::main {

boost::asio::awaitable<ravlon_grund::Result<std::string>> run_session_loop(const styrloop::Dependencies& deps,
                                                                           const main::ReturnData& identity,
                                                                           main::NextStep& next) {
    styrloop::ControlLoop loop(deps, identity, next);
    auto result = co_await loop.run();
    // Runs after run returns, whatever the result, so the channel's next reader still sees control
    // messages the loop took but never handled.
    loop.hand_back_unread();
    co_return result;
}

// The stream and wallpaper are simply reset; each running task is aborted before its pointer is
// reset, and empty slots are skipped.
void stop_session_resources(styrloop::SessionResources& r) {
    r.stream.reset();
    r.wallpaper.reset();
    for (auto* slot : {&r.input, &r.file, &r.clipboard, &r.view_tiles, &r.video_track}) {
        if (*slot) {
            (*slot)->abort();
            slot->reset();
        }
    }
}

// Aborts the view-tile task if there is one, clears both presentation flags, and reads view_paused
// in the same modify so the stream follows the state just written.
void clear_session_handle(styrloop::TaskPtr& view_tiles, ui::SharedUiState& ui, styrloop::StreamHandle* stream) {
    if (view_tiles) {
        view_tiles->abort();
        view_tiles.reset();
    }
    const bool paused = ui.modify([](ui::UiState& s) {
        s.presenting = false;
        s.presentation_control = false;
        return s.view_paused;
    });
    if (stream != nullptr) {
        // Keyframe first, so the picture that comes back starts whole.
        if (!paused) stream->want_keyframe();
        // The stream may be null, in which case only the tile task and the window state are
        // changed.
        stream->set_paused(paused);
    }
}

}  // namespace ravlon_guest::main
