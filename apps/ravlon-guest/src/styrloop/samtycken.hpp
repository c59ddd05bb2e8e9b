#pragma once
// Consents (namespace samtycken; the session's prescribed consent functions in
// ravlon_guest::main at the end): the bookkeeping of questions and answers in the window state, the
// answers the session gives itself (restored or pre-approved consents), the
// hold on the technician's input while questions are open, and the return
// record of the moment.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aterkomst.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "sessionstyper.hpp"
#include "ui.hpp"

namespace ravlon_guest::samtycken {

using ravlon_proto::proto::ConsentKind;

// "View", "Control", … for log fields.
std::string_view kind_name(ConsentKind kind);

// What a RequestConsent found, decided under the state lock.
enum class RequestFound { Asked, PreApproved, Already, StillPending };
RequestFound note_request(ui::UiState& state, ConsentKind kind, const std::string& question);

// What an answer changed, decided under the state lock.
struct AnswerEffect {
    bool acted = false;            // false: nothing was asked and nothing was expected
    bool control_revoked = false;  // a View refusal took Control with it
};
// `expected`: the session itself queued this answer (restored or pre-approved).
AnswerEffect note_answer(ui::UiState& state, ConsentKind kind, bool granted, bool expected);

// Answers the session queued for itself and has not yet handled: they are
// acted on even without a pending question. Process-wide, like the window's
// command queue they travel in.
void expect_synthetic(ConsentKind kind);
bool take_synthetic(ConsentKind kind);
void clear_synthetic();

// Queues a yes for `kind` as if the customer had answered; false when the
// queue is gone.
bool queue_synthetic_yes(const ui::WeakCommandSender& commands, ConsentKind kind);

// The return record from the session identity; none without a reconnect key.
std::optional<reboot::Aterkomst> build_record(const main::ReturnData& id, std::vector<ConsentKind> consents,
                                              std::uint64_t unix_now);

}  // namespace ravlon_guest::samtycken

namespace ravlon_guest::main {

// A resumed session's consents: replaces the consents given and queues one
// yes per kind, in list order. An empty list does nothing.
void restore_given_consents(ui::SharedUiState& ui, const ui::WeakCommandSender& commands,
                            const std::vector<ravlon_proto::proto::ConsentKind>& consents);

// The input task's own state: whether it last saw a question open.
struct InputWaitState {
    std::atomic<bool> waiting{false};
};

// The one gate for the technician's input (events and Ctrl+Alt+Del): Control
// given, no question open, the view not paused.
bool input_gate_open(const ui::UiState& state);

// True when an input event must not be injected now: the gate is shut.
// Releasing every key always passes.
bool set_input_waits_for_consent(InputWaitState& state, ui::SharedUiState& ui,
                                 const ravlon_proto::proto::InputEvent& event);
// The rule above with a state of its own, for one input task.
std::function<bool(const ravlon_proto::proto::InputEvent&)> input_consent_rule(ui::SharedUiState& ui);

struct ReturnSnapshot {
    reboot::Aterkomst record;
    main::Instant deadline;
    std::chrono::seconds window{};
};
// The record with the consents given now; no deadline means a fresh window.
std::optional<ReturnSnapshot> return_record_snapshot(ui::SharedUiState& ui, const main::ReturnData& id,
                                                     std::optional<main::Instant> deadline, main::Instant now,
                                                     std::uint64_t unix_now);

}  // namespace ravlon_guest::main
