/*
 * Tracks consent questions and answers in the shared window state: note_request decides whether a
 * request becomes a new pending question, and note_answer clears the question and then adds or
 * withdraws the grant, with a View refusal also taking Control. Yes answers the session sends
 * itself are counted in a process-wide, mutex-guarded map before they are queued, and are taken
 * back one at a time with take_synthetic. The main-namespace part restores a resumed session's
 * consents, gates the technician's input on Control being granted with no open question and no
 * paused view, and snapshots the granted consents into a return record.
 */
#include "styrloop/samtycken.hpp"

#include <algorithm>
#include <memory>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_proto/kod.hpp"

namespace ravlon_guest::samtycken {

namespace proto = ravlon_proto::proto;

// Indexes the name table by the enum's numeric value; a value past the table's end gives "?"
// instead of reading out of range.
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

// A function-local static, so the map is built on first use and shared by every caller in the
// process.
struct Synthetic {
    std::mutex lock;
    // Entries stay in the map at zero after their last take; only clear_synthetic removes them.
    std::map<ConsentKind, int> count;
};
Synthetic& synthetic() {
    static Synthetic s;
    return s;
}

}  // namespace

// Checks run in this order, so a kind already granted reports Already even while a question for it
// is pending. A SurviveReboot request is treated as answered when AllowRestart was given, without
// adding it to either list. A repeated request while one is open adds no second entry.
RequestFound note_request(ui::UiState& state, ConsentKind kind, const std::string& question) {
    if (contains(state.granted_consents, kind)) return RequestFound::Already;
    if (kind == ConsentKind::SurviveReboot && contains(state.granted_consents, ConsentKind::AllowRestart))
        return RequestFound::PreApproved;
    if (pending(state, kind)) return RequestFound::StillPending;
    state.pending_consents.push_back(ui::PendingConsent{question, kind});
    return RequestFound::Asked;
}

// An answer with no open question counts only if the session queued it itself; otherwise nothing
// changes and acted stays false.
AnswerEffect note_answer(ui::UiState& state, ConsentKind kind, bool granted, bool expected) {
    AnswerEffect out;
    if (!pending(state, kind) && !expected) return out;
    out.acted = true;
    remove_pending(state, kind);
    if (granted) {
        // Guards against a kind appearing twice when a restored yes and a customer's yes both
        // arrive.
        if (!contains(state.granted_consents, kind)) state.granted_consents.push_back(kind);
        return out;
    }
    // A refusal withdraws an earlier grant of the same kind, not just the open question.
    std::erase(state.granted_consents, kind);
    if (kind == ConsentKind::View) {
        state.view_paused = false;
        // Control is dropped whether it was granted or still being asked; if it was neither,
        // control_revoked stays false.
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

// Each call uses up one expected answer, so two queued yeses for View match exactly two View
// answers; an unknown kind or a count of zero gives false.
bool take_synthetic(ConsentKind kind) {
    auto& s = synthetic();
    std::lock_guard g(s.lock);
    auto it = s.count.find(kind);
    if (it == s.count.end() || it->second == 0) return false;
    --it->second;
    return true;
}

// Drops every outstanding expectation for all kinds at once.
void clear_synthetic() {
    auto& s = synthetic();
    std::lock_guard g(s.lock);
    s.count.clear();
}

bool queue_synthetic_yes(const ui::WeakCommandSender& commands, ConsentKind kind) {
    // Counted before it is sent: the loop may take it off the queue at once.
    expect_synthetic(kind);
    if (ui::send_weak(commands, ui::SessionCommand{ui::SessionCommand::ConsentAnswer{kind, true}})) return true;
    // The send failed, so no answer will arrive to use up the count added above; taking it back
    // keeps the count matching the queue.
    take_synthetic(kind);
    return false;
}

std::optional<reboot::Aterkomst> build_record(const main::ReturnData& id, std::vector<ConsentKind> consents,
                                              std::uint64_t unix_now) {
    // Without a reconnect key there is nothing to resume with, so no record is built.
    if (!id.reconnect_key) return std::nullopt;
    return reboot::Aterkomst{id.endpoint, *id.reconnect_key, ravlon_proto::proto::format_session_code({id.code}),
                             std::move(consents), unix_now};
}

}  // namespace ravlon_guest::samtycken

namespace ravlon_guest::main {

namespace rlog = ravlon_grund::log;
namespace proto = ravlon_proto::proto;
using samtycken::kind_name;

namespace {
constexpr std::string_view kLogTarget = "ravlon_guest::main";

// Renders kinds for a log field, for example View then Control as "[View, Control]"; an empty list
// gives "[]".
std::string list_form(const std::vector<proto::ConsentKind>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ", ";
        out += kind_name(list[i]);
    }
    return out + "]";
}
}  // namespace

void restore_given_consents(ui::SharedUiState& ui, const ui::WeakCommandSender& commands,
                            const std::vector<proto::ConsentKind>& consents) {
    if (consents.empty()) return;
    LOG_INFO(kLogTarget, "återställer samtycken kunden redan gett", rlog::field("granted", list_form(consents)));
    // Replaces the granted list wholesale, then queues one yes per kind; a failed queueing is not
    // reported to the caller.
    ui.modify([&](ui::UiState& s) { s.granted_consents = consents; });
    for (const auto kind : consents) samtycken::queue_synthetic_yes(commands, kind);
}

// All three conditions must hold: Control granted, no question pending, and the view not paused.
bool input_gate_open(const ui::UiState& s) {
    return std::find(s.granted_consents.begin(), s.granted_consents.end(), proto::ConsentKind::Control) !=
               s.granted_consents.end() &&
           s.pending_consents.empty() && !s.view_paused;
}

bool set_input_waits_for_consent(InputWaitState& state, ui::SharedUiState& ui, const proto::InputEvent& event) {
    struct Seen {
        bool question = false;
        bool open = false;
    };
    // Both values come from one read, so the question flag and the gate reflect the same state.
    const Seen seen = ui.read([](const ui::UiState& s) {
        return Seen{!s.pending_consents.empty(), input_gate_open(s)};
    });
    // exchange returns the previous flag, so the log line appears only when waiting turns on or
    // off, not for every event.
    if (state.waiting.exchange(seen.question) != seen.question)
        LOG_INFO(kLogTarget, "teknikerns indata väntar på att kunden svarat på frågorna",
                 rlog::field("vantar", seen.question));
    // A release of every key passes even while the gate is shut.
    if (std::holds_alternative<proto::input::ReleaseAll>(event)) return false;
    return !seen.open;
}

std::function<bool(const proto::InputEvent&)> input_consent_rule(ui::SharedUiState& ui) {
    // The state lives in a shared_ptr so copies of the returned function share one waiting flag;
    // ui is captured by reference and must outlive the rule.
    return [state = std::make_shared<InputWaitState>(), &ui](const proto::InputEvent& event) {
        return set_input_waits_for_consent(*state, ui, event);
    };
}

std::optional<ReturnSnapshot> return_record_snapshot(ui::SharedUiState& ui, const main::ReturnData& id,
                                                     std::optional<Instant> deadline, Instant now,
                                                     std::uint64_t unix_now) {
    auto consents = ui.read([](const ui::UiState& s) { return s.granted_consents; });
    auto record = samtycken::build_record(id, std::move(consents), unix_now);
    if (!record) return std::nullopt;
    // With a deadline the record keeps it and id.window; without one it gets now plus
    // windows.fresh, e.g. now=100 s and fresh=60 s give a deadline of 160 s and a 60 s window.
    return ReturnSnapshot{std::move(*record), deadline.value_or(now + id.windows.fresh),
                          deadline ? id.window : id.windows.fresh};
}

}  // namespace ravlon_guest::main
