// The control loop's consent handlers: the technician's question, the
// customer's answer, and what a consent given or withdrawn starts or stops.

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "ravlon_grund/log.hpp"
#include "styrloop/samtycken.hpp"
#include "styrloop/styrloop.hpp"

namespace ravlon_guest::styrloop {

namespace rlog = ravlon_grund::log;
using samtycken::kind_name;

namespace {
constexpr std::string_view kLogTarget = "ravlon_guest::main";
}  // namespace

// The question text comes from d_.question when it is set, otherwise it is empty. note_request
// records it in the UI state and returns one of four cases, each handled below.
asio::awaitable<LoopEnd> ControlLoop::on_control(const proto::control::RequestConsent& request) {
    const proto::ConsentKind kind = request.kind;
    const std::string question = d_.question ? d_.question(kind) : std::string();
    const auto found = d_.ui.modify([&](ui::UiState& s) { return samtycken::note_request(s, kind, question); });
    switch (found) {
        case samtycken::RequestFound::PreApproved:
            note(rlog::Level::Info, "förhandsgodkänt av kunden, aktiverar utan ny fråga",
                 {rlog::field("scope", kind_name(kind))}, kind_name(kind));
            // A pre-approved kind is not asked again. A synthetic yes is queued as a window
            // command, and on_consent_answer accepts it through take_synthetic.
            samtycken::queue_synthetic_yes(d_.weak_commands, kind);
            break;
        case samtycken::RequestFound::Asked:
            note(rlog::Level::Info, "frågar kunden", {rlog::field("scope", kind_name(kind))}, kind_name(kind));
            break;
        case samtycken::RequestFound::Already: {
            note(rlog::Level::Info, "redan godkänt sedan före omstarten", {rlog::field("scope", kind_name(kind))},
                 kind_name(kind));
            const proto::GuestMessage answer = proto::guest::ConsentAnswer{kind, true};
            // If the send fails, the loop ends before the View check.
            if (auto end = co_await send_or_end(answer)) co_return end;
            // A View that is given always has its picture: the restored yes
            // that would have started it may have been dropped on the way.
            if (kind == proto::ConsentKind::View && !d_.resources.stream) co_return co_await show_monitors_and_stream();
            co_return std::nullopt;
        }
        // A repeated request for a kind already waiting adds nothing but a debug line.
        case samtycken::RequestFound::StillPending:
            note(rlog::Level::Debug, "frågan står redan i kön", {rlog::field("scope", kind_name(kind))},
                 kind_name(kind));
            break;
    }
    co_return std::nullopt;
}

// The record is built from id_, the granted consents and the current Unix time. When build_record
// gives nothing, callers save nothing.
std::optional<reboot::Aterkomst> ControlLoop::record_now() {
    auto consents = d_.ui.read([](const ui::UiState& s) { return s.granted_consents; });
    return samtycken::build_record(id_, std::move(consents), env_.unix_now());
}

asio::awaitable<LoopEnd> ControlLoop::on_consent_answer(proto::ConsentKind kind, bool granted) {
    // Both facts come from one read, so they describe the same state.
    const auto [pending, given] = d_.ui.read([&](const ui::UiState& s) {
        return std::pair{
            std::any_of(s.pending_consents.begin(), s.pending_consents.end(),
                        [&](const ui::PendingConsent& p) { return p.kind == kind; }),
            std::find(s.granted_consents.begin(), s.granted_consents.end(), kind) != s.granted_consents.end()};
    });
    // A no to a consent already given is the customer taking it back from
    // the window's own list; it needs no question.
    const bool withdrawal = !pending && !granted && given;
    // An answer the session queued for itself is taken off the expected list
    // only when no real question stands for it.
    const bool expected = !pending && !withdrawal && samtycken::take_synthetic(kind);
    // For example, a yes for an already granted kind with no question and no synthetic entry
    // waiting is dropped here.
    if (!pending && !expected && !withdrawal) {
        LOG_DEBUG(kLogTarget, "svar utan fråga, kastas", rlog::field("scope", kind_name(kind)),
                  rlog::field("granted", granted));
        co_return std::nullopt;
    }
    LOG_INFO(kLogTarget, "kunden svarade", rlog::field("scope", kind_name(kind)), rlog::field("granted", granted));
    // note_answer reports whether Control went too; withdraw_effect uses that flag.
    const auto effect = d_.ui.modify([&](ui::UiState& s) { return samtycken::note_answer(s, kind, granted, true); });

    // SurviveReboot is skipped here; granting it writes the record through prepare_restart.
    if (agent_ && kind != proto::ConsentKind::SurviveReboot) save_consents_in_agent();
    const proto::GuestMessage answer = proto::guest::ConsentAnswer{kind, granted};
    // The technician learns the answer before its effect runs; a failed send skips the effect.
    if (auto end = co_await send_or_end(answer)) co_return end;

    if (granted) co_return co_await grant_effect(kind);
    co_return co_await withdraw_effect(kind, effect.control_revoked);
}

// The agent keeps the consents in its protected return file, for a restart.
void ControlLoop::save_consents_in_agent() {
    // Without a record nothing is written and no line is logged.
    auto record = record_now();
    if (!record) return;
    // A successful write is followed by OverleverOmstart to the service; a failure is only logged
    // and the loop goes on.
    if (auto path = d_.service->write_protected_record(*record); path)
        d_.service->send(main::TjanstMeddelande::OverleverOmstart);
    else
        LOG_WARN(kLogTarget, "kunde inte spara samtyckena", rlog::field("err", path.error()));
}

// Withdrawing a consent stops what it allowed.
asio::awaitable<LoopEnd> ControlLoop::withdraw_effect(proto::ConsentKind kind, bool control_revoked) {
    // Aborts and empties a slot; an empty slot is skipped.
    auto abort = [](TaskPtr& task) {
        if (!task) return;
        task->abort();
        task.reset();
    };
    switch (kind) {
        case proto::ConsentKind::View:
            // The stream is dropped before the wallpaper guard, so the wallpaper comes back after
            // the stream has stopped.
            d_.resources.stream.reset();
            d_.resources.wallpaper.reset();
            // Without View, input stops too. When note_answer says Control went with it, the
            // technician also gets a Control no.
            abort(d_.resources.input);
            if (control_revoked) {
                const proto::GuestMessage control_answer =
                    proto::guest::ConsentAnswer{proto::ConsentKind::Control, false};
                co_return co_await send_or_end(control_answer);
            }
            break;
        case proto::ConsentKind::Control: abort(d_.resources.input); break;
        case proto::ConsentKind::Clipboard: abort(d_.resources.clipboard); break;
        // Withdrawing any other kind stops nothing here.
        default: break;
    }
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::grant_effect(proto::ConsentKind kind) {
    switch (kind) {
        case proto::ConsentKind::View: co_return co_await show_monitors_and_stream();
        case proto::ConsentKind::Control:
            // Any earlier input task is aborted before the new one takes the slot.
            if (d_.resources.input) d_.resources.input->abort();
            {
                // The input feed runs on the loop's own executor, taken from the running
                // coroutine.
                const asio::any_io_executor executor = co_await asio::this_coro::executor;
                const InputFeed feed{executor, d_.channel.input_events(), main::input_consent_rule(d_.ui), d_.channel};
                d_.resources.input = d_.desktop.start_input(agent_, feed);
                co_return std::nullopt;
            }
        case proto::ConsentKind::Clipboard:
            if (d_.resources.clipboard) d_.resources.clipboard->abort();
            d_.resources.clipboard = d_.desktop.start_clipboard_watcher();
            co_return std::nullopt;
        case proto::ConsentKind::FileTransfer:
            // Only the first time: the task keeps the queues' ends for the session.
            if (!file_answers_.rx || !files_to_send_.rx) co_return std::nullopt;
            LOG_INFO(kLogTarget, "filöverföring igång");
            d_.resources.file =
                d_.desktop.start_file_task(std::move(*file_answers_.rx), std::move(*files_to_send_.rx), progress_);
            file_answers_.rx.reset();
            files_to_send_.rx.reset();
            co_return std::nullopt;
        // Failures inside prepare_restart reach the technician as ActionFailed; they never end the
        // loop.
        case proto::ConsentKind::SurviveReboot: co_await prepare_restart(); co_return std::nullopt;
        // Granting AllowRestart starts nothing here.
        case proto::ConsentKind::AllowRestart: co_return std::nullopt;
    }
    co_return std::nullopt;
}

// The monitors to the technician, the primary one selected, and the stream
// when none runs yet.
asio::awaitable<LoopEnd> ControlLoop::show_monitors_and_stream() {
    auto list = d_.desktop.list_monitors();
    // A failed monitor read or an empty list ends the loop with an error.
    if (!list) co_return LoopEnd(tl::unexpected(std::move(list.error()).context("kunde inte läsa av skärmarna")));
    if (list->empty()) co_return LoopEnd(ravlon_grund::fail("kunde inte läsa av skärmarna: inga skärmar"));
    monitors_ = std::move(*list);
    const auto primary =
        std::find_if(monitors_.begin(), monitors_.end(), [](const proto::MonitorInfo& m) { return m.primary; });
    // The primary monitor is used if one is flagged, otherwise the first. For example, {0, 1
    // primary} selects 1. Any earlier selection is replaced.
    selected_monitor_ = (primary != monitors_.end() ? *primary : monitors_.front()).index;
    const proto::GuestMessage monitors = proto::guest::Monitors{monitors_, selected_monitor_};
    if (auto end = co_await send_or_end(monitors)) co_return end;
    // A stream that is already running is kept, and its monitor is not changed here.
    if (!d_.resources.stream) start_stream();
    co_return std::nullopt;
}

asio::awaitable<void> ControlLoop::prepare_restart() {
    auto record = record_now();
    if (!record) {
        LOG_WARN(kLogTarget, "servern gav ingen återkomstnyckel, omstart går inte");
        co_return;
    }
    // done starts as success; only a failing branch stores an error.
    Result<void> done;
    if (agent_) {
        auto path = d_.service->write_protected_record(*record);
        if (path) {
            d_.service->send(main::TjanstMeddelande::OverleverOmstart);
            LOG_INFO(kLogTarget, "förberedde omstart i förhöjt läge", rlog::field("fil", path->string()));
        } else {
            done = tl::unexpected(std::move(path.error()));
        }
    } else {
        // Outside the agent, the handover side prepares the return file and autostart.
        done = d_.handover.prepare_for_restart(*record);
    }
    if (!done) {
        LOG_WARN(kLogTarget, "kunde inte förbereda omstart", rlog::field("err", done.error()));
        const proto::GuestMessage failure = proto::guest::ActionFailed{"omstart", done.error().display()};
        (void)co_await d_.channel.send(failure);
        co_return;
    }
    // A failure here is only logged; survives_restart is still set below.
    if (auto r = d_.channel.expect_return(true); !r)
        LOG_WARN(kLogTarget, "servern fick inte veta om omstarten", rlog::field("err", r.error()));
    d_.ui.modify([](ui::UiState& s) { s.survives_restart = true; });
}

}  // namespace ravlon_guest::styrloop
