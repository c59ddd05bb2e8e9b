/*
 * Keeps the consent bookkeeping of a guest session. Pure functions update the UI state's pending
 * and granted lists, a process-wide counter tracks yes-answers the session queues for itself, and
 * build_record turns the granted list into a restart record. main's helpers restore consents after
 * a restart and decide whether the technician's input must wait. The control loop records each
 * request, accepts an answer only when a question stands or a self-queued answer was counted, and
 * in the agent saves the record. It then sends the answer and starts or stops what the consent
 * covers.
 */
#include "samtycken.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_proto/kod.hpp"

namespace ravlon_guest::samtycken {

namespace proto = ravlon_proto::proto;

// variant_names lists names in enum order; a value past the list's end gives "?".
std::string_view kind_name(ConsentKind kind) {
    const auto names = variant_names(kind);
    const auto i = static_cast<std::size_t>(kind);
    return i < names.size() ? names[i] : std::string_view("?");
}

namespace {

bool contains(const std::vector<ConsentKind>& list, ConsentKind kind) {
    return std::find(list.begin(), list.end(), kind) != list.end();
}

bool pending(const ui::UiState& s, ConsentKind kind) {
    return std::any_of(s.pending_consents.begin(), s.pending_consents.end(),
                       [&](const ui::PendingConsent& p) { return p.kind == kind; });
}

void remove_pending(ui::UiState& s, ConsentKind kind) {
    std::erase_if(s.pending_consents, [&](const ui::PendingConsent& p) { return p.kind == kind; });
}

// Per kind, how many self-queued yes-answers are still to arrive; each access takes the lock.
struct Synthetic {
    std::mutex lock;
    std::map<ConsentKind, int> count;
};
Synthetic& synthetic() {
    static Synthetic s;
    return s;
}

}  // namespace

// Checks run in order: already granted, then SurviveReboot pre-approved by a granted AllowRestart
// (no question queued), then a question of that kind already pending; only otherwise is the
// question added.
Fraga note_request(ui::UiState& state, ConsentKind kind, const std::string& question) {
    if (contains(state.granted_consents, kind)) return Fraga::Already;
    if (kind == ConsentKind::SurviveReboot && contains(state.granted_consents, ConsentKind::AllowRestart))
        return Fraga::PreApproved;
    if (pending(state, kind)) return Fraga::StillPending;
    state.pending_consents.push_back(ui::PendingConsent{question, kind});
    return Fraga::Asked;
}

// An answer with no pending question that the caller did not expect changes nothing and has acted
// false. A yes adds the kind once. A no removes the grant.
Svar note_answer(ui::UiState& state, ConsentKind kind, bool granted, bool expected) {
    Svar out;
    if (!pending(state, kind) && !expected) return out;
    out.acted = true;
    remove_pending(state, kind);
    if (granted) {
        if (!contains(state.granted_consents, kind)) state.granted_consents.push_back(kind);
        return out;
    }
    std::erase(state.granted_consents, kind);
    // Refusing View also unpauses the view and takes Control with it. Example: granted {View,
    // Control}, View refused, gives granted {} and control_revoked true, so the caller can also
    // tell the server about Control.
    if (kind == ConsentKind::View) {
        state.view_paused = false;
        if (contains(state.granted_consents, ConsentKind::Control) || pending(state, ConsentKind::Control)) {
            std::erase(state.granted_consents, ConsentKind::Control);
            remove_pending(state, ConsentKind::Control);
            out.control_revoked = true;
        }
    }
    return out;
}

void expect_synthetic(ConsentKind kind) {
    auto& s = synthetic();
    std::lock_guard g(s.lock);
    ++s.count[kind];
}

// The count never goes below zero: a kind with no count, or a count of zero, gives false.
bool take_synthetic(ConsentKind kind) {
    auto& s = synthetic();
    std::lock_guard g(s.lock);
    auto it = s.count.find(kind);
    if (it == s.count.end() || it->second == 0) return false;
    --it->second;
    return true;
}

void clear_synthetic() {
    auto& s = synthetic();
    std::lock_guard g(s.lock);
    s.count.clear();
}

bool queue_synthetic_yes(const ui::WeakCommandSender& commands, ConsentKind kind) {
    // Counted before it is sent: the loop may take it off the queue at once.
    expect_synthetic(kind);
    if (ui::send_weak(commands, ui::SessionCommand{ui::SessionCommand::ConsentAnswer{kind, true}})) return true;
    // A send that failed is taken off the count again, so the count matches the answers actually
    // queued.
    take_synthetic(kind);
    return false;
}

std::optional<reboot::Aterkomst> build_record(const main::ReturnData& id, std::vector<ConsentKind> consents,
                                              std::uint64_t unix_now) {
    // With no reconnect key there is no record; the code is stored in its formatted form.
    if (!id.reconnect_key) return std::nullopt;
    return reboot::Aterkomst{id.endpoint, *id.reconnect_key, ravlon_proto::proto::format_session_code({id.code}),
                             std::move(consents), unix_now};
}

}  // namespace ravlon_guest::samtycken

namespace ravlon_guest::main {

namespace log = ravlon_grund::log;
namespace proto = ravlon_proto::proto;
using samtycken::kind_name;

namespace {
constexpr std::string_view target = "ravlon_guest::main";

// Example: two kinds give "[<name>, <name>]" and an empty list gives "[]".
std::string list_form(const std::vector<proto::ConsentKind>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ", ";
        out += kind_name(list[i]);
    }
    return out + "]";
}
}  // namespace

// Overwrites the granted list with the saved one, then queues a self-answer for each kind so the
// control loop starts what each consent allows. An empty list changes nothing.
void restore_given_consents(ui::SharedUiState& ui, const ui::WeakCommandSender& commands,
                            const std::vector<proto::ConsentKind>& consents) {
    if (consents.empty()) return;
    LOG_INFO(target, "återställer samtycken kunden redan gett", log::field("granted", list_form(consents)));
    ui.modify([&](ui::UiState& s) { s.granted_consents = consents; });
    for (const auto kind : consents) samtycken::queue_synthetic_yes(commands, kind);
}

bool set_input_waits_for_consent(InputWaitState& state, ui::SharedUiState& ui, const proto::InputEvent& event) {
    struct Seen {
        bool question = false;
        bool paused = false;
        bool control = false;
    };
    const Seen seen = ui.read([](const ui::UiState& s) {
        return Seen{!s.pending_consents.empty(), s.view_paused,
                    std::find(s.granted_consents.begin(), s.granted_consents.end(), proto::ConsentKind::Control) !=
                        s.granted_consents.end()};
    });
    // exchange returns the old flag, so the message is logged only when waiting flips.
    if (state.waiting.exchange(seen.question) != seen.question)
        LOG_INFO(target, "teknikerns indata väntar på att kunden svarat på frågorna",
                 log::field("vantar", seen.question));
    // ReleaseAll always passes, so held keys can be released even while input waits. Otherwise
    // input waits while any question stands, the view is paused or Control is not granted.
    if (std::holds_alternative<proto::input::ReleaseAll>(event)) return false;
    return seen.question || seen.paused || !seen.control;
}

std::optional<ReturnSnapshot> return_record_snapshot(ui::SharedUiState& ui, const main::ReturnData& id,
                                                     std::optional<styrloop::Instant> deadline,
                                                     styrloop::Instant now, std::uint64_t unix_now) {
    auto consents = ui.read([](const ui::UiState& s) { return s.granted_consents; });
    auto record = samtycken::build_record(id, std::move(consents), unix_now);
    if (!record) return std::nullopt;
    // Without a deadline, the record's deadline is now plus the fresh window.
    return ReturnSnapshot{std::move(*record), deadline.value_or(now + id.windows.fresh)};
}

}  // namespace ravlon_guest::main

// ---------------------------------------------------------- in the control loop

namespace ravlon_guest::styrloop {

namespace log = ravlon_grund::log;
using samtycken::kind_name;

namespace {
constexpr std::string_view loop_target = "ravlon_guest::main";
}  // namespace

asio::awaitable<Utgang> Styrloop::on_request_consent(proto::ConsentKind kind) {
    // With no question builder the queued question text is empty.
    const std::string question = d_.question ? d_.question(kind) : std::string();
    const auto found = d_.ui.modify([&](ui::UiState& s) { return samtycken::note_request(s, kind, question); });
    switch (found) {
        case samtycken::Fraga::PreApproved:
            LOG_INFO(loop_target, "förhandsgodkänt av kunden, aktiverar utan ny fråga", log::field("scope", kind_name(kind)));
            // The self-queued yes arrives later through on_consent_answer, which takes it off the
            // count.
            samtycken::queue_synthetic_yes(d_.weak_commands, kind);
            break;
        case samtycken::Fraga::Asked:
            LOG_INFO(loop_target, "frågar kunden", log::field("scope", kind_name(kind)));
            break;
        case samtycken::Fraga::Already: {
            LOG_INFO(loop_target, "redan godkänt sedan före omstarten", log::field("scope", kind_name(kind)));
            // Already granted: the server gets a yes at once, without asking the customer again.
            const proto::GuestMessage answer = proto::guest::ConsentAnswer{kind, true};
            co_return co_await send_or_end(answer);
        }
        case samtycken::Fraga::StillPending:
            LOG_DEBUG(loop_target, "frågan står redan i kön", log::field("scope", kind_name(kind)));
            break;
    }
    co_return std::nullopt;
}

std::optional<reboot::Aterkomst> Styrloop::record_now() {
    auto consents = d_.ui.read([](const ui::UiState& s) { return s.granted_consents; });
    return samtycken::build_record(id_, std::move(consents), d_.env.unix_now());
}

asio::awaitable<Utgang> Styrloop::on_consent_answer(proto::ConsentKind kind, bool granted) {
    const bool pending = d_.ui.read([&](const ui::UiState& s) {
        return std::any_of(s.pending_consents.begin(), s.pending_consents.end(),
                           [&](const ui::PendingConsent& p) { return p.kind == kind; });
    });
    // An answer the session queued for itself is taken off the expected list
    // only when no real question stands for it.
    const bool expected = !pending && samtycken::take_synthetic(kind);
    if (!pending && !expected) {
        LOG_DEBUG(loop_target, "svar utan fråga, kastas", log::field("scope", kind_name(kind)),
                  log::field("granted", granted));
        co_return std::nullopt;
    }
    LOG_INFO(loop_target, "kunden svarade", log::field("scope", kind_name(kind)), log::field("granted", granted));
    const auto svar = d_.ui.modify([&](ui::UiState& s) { return samtycken::note_answer(s, kind, granted, true); });

    // Runs after note_answer, so the saved record holds the new grant list. SurviveReboot is left
    // out because its grant runs prepare_restart, which saves the record itself.
    if (agent_ && kind != proto::ConsentKind::SurviveReboot) {
        if (auto record = record_now()) {
            if (auto path = d_.service->write_protected_record(*record); path)
                d_.service->overlever_omstart();
            else
                LOG_WARN(loop_target, "kunde inte spara samtyckena", log::field("err", path.error()));
        }
    }
    const proto::GuestMessage answer = proto::guest::ConsentAnswer{kind, granted};
    if (auto end = co_await send_or_end(answer)) co_return end;

    // A yes starts what it allows; a refusal falls through to the stops below.
    if (granted) co_return co_await grant_effect(kind);

    // Withdrawing a consent stops what it allowed.
    switch (kind) {
        // Refusing View stops the stream, the wallpaper and input. When note_answer also revoked
        // Control, the server is told Control is refused too.
        case proto::ConsentKind::View:
            d_.resources.stream.reset();
            d_.resources.wallpaper.reset();
            if (d_.resources.input) {
                d_.resources.input->abort();
                d_.resources.input.reset();
            }
            if (svar.control_revoked) {
                const proto::GuestMessage control_answer = proto::guest::ConsentAnswer{proto::ConsentKind::Control, false};
                co_return co_await send_or_end(control_answer);
            }
            break;
        case proto::ConsentKind::Control:
            if (d_.resources.input) {
                d_.resources.input->abort();
                d_.resources.input.reset();
            }
            break;
        case proto::ConsentKind::Clipboard:
            if (d_.resources.clipboard) {
                d_.resources.clipboard->abort();
                d_.resources.clipboard.reset();
            }
            break;
        default:
            break;
    }
    co_return std::nullopt;
}

asio::awaitable<Utgang> Styrloop::grant_effect(proto::ConsentKind kind) {
    switch (kind) {
        case proto::ConsentKind::View: {
            // No monitors at all ends the session with an error, as does a failed listing.
            auto list = d_.screen.list_monitors();
            if (!list) co_return Utgang(tl::unexpected(std::move(list.error()).context("kunde inte läsa av skärmarna")));
            if (list->empty()) co_return Utgang(ravlon_grund::fail("kunde inte läsa av skärmarna: inga skärmar"));
            monitors_ = std::move(*list);
            const auto primary = std::find_if(monitors_.begin(), monitors_.end(),
                                              [](const proto::MonitorInfo& m) { return m.primary; });
            // The primary monitor is picked; with none marked primary, the first. Example: indexes
            // 0 and 1, 1 primary, gives 1.
            selected_monitor_ = (primary != monitors_.end() ? *primary : monitors_.front()).index;
            const proto::GuestMessage monitors = proto::guest::Monitors{monitors_, selected_monitor_};
            if (auto end = co_await send_or_end(monitors)) co_return end;
            // A stream already running is kept rather than restarted.
            if (!d_.resources.stream) start_stream();
            co_return std::nullopt;
        }
        case proto::ConsentKind::Control:
            // The old input task is aborted before a new one takes its place.
            if (d_.resources.input) d_.resources.input->abort();
            d_.resources.input = d_.input.start_input(agent_);
            co_return std::nullopt;
        case proto::ConsentKind::Clipboard:
            if (d_.resources.clipboard) d_.resources.clipboard->abort();
            d_.resources.clipboard = d_.clipboard.start_watcher();
            co_return std::nullopt;
        case proto::ConsentKind::FileTransfer:
            // Only the first time: the task keeps the queues' ends for the session.
            if (!file_answers_.rx || !files_to_send_.rx) co_return std::nullopt;
            LOG_INFO(loop_target, "filöverföring igång");
            d_.resources.file =
                d_.files.start_file_task(std::move(*file_answers_.rx), std::move(*files_to_send_.rx), progress_);
            file_answers_.rx.reset();
            files_to_send_.rx.reset();
            co_return std::nullopt;
        case proto::ConsentKind::SurviveReboot:
            co_await prepare_restart();
            co_return std::nullopt;
        case proto::ConsentKind::AllowRestart:
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

// The agent writes the protected record and calls overlever_omstart; other roles hand the record
// to handover.prepare_for_restart. A failure is logged and sent to the server as a failed
// "omstart" action, and survives_restart stays unset.
asio::awaitable<void> Styrloop::prepare_restart() {
    auto record = record_now();
    if (!record) {
        LOG_WARN(loop_target, "servern gav ingen återkomstnyckel, omstart går inte");
        co_return;
    }
    Result<void> done;
    if (agent_) {
        auto path = d_.service->write_protected_record(*record);
        if (path) {
            d_.service->overlever_omstart();
            LOG_INFO(loop_target, "förberedde omstart i förhöjt läge", log::field("fil", path->string()));
        } else {
            done = tl::unexpected(std::move(path.error()));
        }
    } else {
        done = d_.handover.prepare_for_restart(*record);
    }
    // No record (no reconnect key) or a failed preparation returns before the UI is marked.
    if (!done) {
        LOG_WARN(loop_target, "kunde inte förbereda omstart", log::field("err", done.error()));
        const proto::GuestMessage failure = proto::guest::ActionFailed{"omstart", done.error().display()};
        (void)co_await d_.connection.send(failure);
        co_return;
    }
    // A failure to tell the server is only logged; survives_restart is still set.
    if (auto r = d_.connection.expect_return(true); !r)
        LOG_WARN(loop_target, "servern fick inte veta om omstarten", log::field("err", r.error()));
    d_.ui.modify([](ui::UiState& s) { s.survives_restart = true; });
}

}  // namespace ravlon_guest::styrloop
