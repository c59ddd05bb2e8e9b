/*
 * Tests for the consent rules. note_answer and note_request change a UiState's granted list and
 * its pending questions. set_input_waits_for_consent reads shared UI state to decide whether the
 * technician's input must wait, and logs only when that decision changes. restore_given_consents
 * and queue_synthetic_yes put yes answers into the command queue and record them for
 * take_synthetic; that record is not held in any object passed in, so the tests that use it call
 * clear_synthetic first. return_record_snapshot builds the reboot::Aterkomst record from shared
 * state and the session's ReturnData.
 */
#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "styrloop/samtycken.hpp"

namespace {

namespace sa = ravlon_guest::samtycken;
namespace ui = ravlon_guest::ui;
namespace proto = ravlon_proto::proto;
namespace rlog = ravlon_grund::log;
using K = proto::ConsentKind;

// Only the kinds, in queue order, so the comparisons ignore the question texts.
std::vector<K> pending_kinds(const ui::UiState& s) {
    std::vector<K> out;
    for (const auto& p : s.pending_consents) out.push_back(p.kind);
    return out;
}

// One row per note_answer call. It gives the starting granted and pending lists, the kind and the
// yes or no answer, whether the session queued the answer, and the starting pause flag. It then
// gives the expected lists, acted, control_revoked and the pause flag afterwards.
struct AnswerCase {
    const char* what;
    std::vector<K> granted;
    std::vector<K> pending;
    K kind;
    bool yes;
    bool expected;  // queued by the session itself
    bool view_paused;
    std::vector<K> granted_after;
    std::vector<K> pending_after;
    bool acted;
    bool control_revoked;
    bool paused_after;
};

// A yes moves the kind from pending to granted, and granting twice keeps one entry. An answer with
// no pending question is dropped unless the session queued it. Refusing View removes View and any
// granted or pending Control, reports control_revoked and clears a set pause flag. Refusing
// Clipboard removes only Clipboard and leaves the pause flag set.
TEST(Samtycken, AnswerTable) {
    const std::vector<AnswerCase> cases = {
        {"grant", {}, {K::View, K::Control}, K::View, true, false, false, {K::View}, {K::Control}, true, false, false},
        {"grant twice keeps one", {K::View}, {K::View}, K::View, true, false, false, {K::View}, {}, true, false, false},
        {"unasked answer is dropped", {}, {}, K::Control, true, false, false, {}, {}, false, false, false},
        {"unasked but queued by the session",
         {},
         {},
         K::Control,
         true,
         true,
         false,
         {K::Control},
         {},
         true,
         false,
         false},
        {"View refusal takes given Control",
         {K::View, K::Control, K::Clipboard},
         {K::View},
         K::View,
         false,
         false,
         true,
         {K::Clipboard},
         {},
         true,
         true,
         false},
        {"View refusal takes a pending Control question",
         {},
         {K::View, K::Control},
         K::View,
         false,
         false,
         false,
         {},
         {},
         true,
         true,
         false},
        {"Clipboard refusal only removes it",
         {K::Clipboard, K::Control},
         {K::Clipboard},
         K::Clipboard,
         false,
         false,
         true,
         {K::Control},
         {},
         true,
         false,
         true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ui::UiState s;
        s.granted_consents = tc.granted;
        for (auto k : tc.pending) s.pending_consents.push_back({"?", k});
        s.view_paused = tc.view_paused;
        const auto r = sa::note_answer(s, tc.kind, tc.yes, tc.expected);
        EXPECT_EQ(r.acted, tc.acted);
        EXPECT_EQ(r.control_revoked, tc.control_revoked);
        EXPECT_EQ(s.granted_consents, tc.granted_after);
        EXPECT_EQ(pending_kinds(s), tc.pending_after);
        EXPECT_EQ(s.view_paused, tc.paused_after);
    }
}

// A new kind is Asked and queues one question. A pending kind is StillPending and a granted kind
// is Already, and neither adds a question. SurviveReboot is PreApproved when AllowRestart was
// granted and Asked otherwise.
TEST(Samtycken, RequestTable) {
    struct Case {
        const char* what;
        std::vector<K> granted;
        std::vector<K> pending;
        K kind;
        sa::RequestFound result;
        std::size_t pending_after;
    };
    const std::vector<Case> cases = {
        {"new", {}, {}, K::View, sa::RequestFound::Asked, 1},
        {"pending", {}, {K::View}, K::View, sa::RequestFound::StillPending, 1},
        {"given", {K::View}, {}, K::View, sa::RequestFound::Already, 0},
        {"restart pre-approved", {K::AllowRestart}, {}, K::SurviveReboot, sa::RequestFound::PreApproved, 0},
        {"restart without approval", {}, {}, K::SurviveReboot, sa::RequestFound::Asked, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ui::UiState s;
        s.granted_consents = tc.granted;
        for (auto k : tc.pending) s.pending_consents.push_back({"?", k});
        EXPECT_EQ(sa::note_request(s, tc.kind, "Vill du?"), tc.result);
        EXPECT_EQ(s.pending_consents.size(), tc.pending_after);
    }
}

// An open question, a paused view or a missing Control each make a key event wait. ReleaseAll
// passes even with all three against it.
TEST(Samtycken, InputWaitsForQuestionsPauseAndControl) {
    struct Case {
        const char* what;
        bool question;
        bool paused;
        bool control;
        proto::InputEvent event;
        bool waits;
    };
    const proto::InputEvent key = proto::input::Key{};
    const proto::InputEvent release = proto::input::ReleaseAll{};
    const std::vector<Case> cases = {
        {"nothing open", false, false, true, key, false},
        {"a question open", true, false, true, key, true},
        {"view paused", false, true, true, key, true},
        {"Control not given", false, false, false, key, true},
        {"releasing every key always passes", true, true, false, release, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ui::SharedUiState shared;
        shared.modify([&](ui::UiState& s) {
            if (tc.question) s.pending_consents.push_back({"?", K::Clipboard});
            s.view_paused = tc.paused;
            if (tc.control) s.granted_consents.push_back(K::Control);
        });
        // Each case gets a fresh wait state, so the previous case's decision plays no part.
        ravlon_guest::main::InputWaitState state;
        EXPECT_EQ(ravlon_guest::main::set_input_waits_for_consent(state, shared, tc.event), tc.waits);
    }
}

// Four calls produce exactly two log lines, first true and then false, so calls that leave the
// decision unchanged add no line.
TEST(Samtycken, TheWaitIsLoggedOnlyWhenItChanges) {
    rlog::Capture cap;
    ui::SharedUiState shared;
    ravlon_guest::main::InputWaitState state;
    const proto::InputEvent key = proto::input::Key{};
    ravlon_guest::main::set_input_waits_for_consent(state, shared, key);
    shared.modify([](ui::UiState& s) { s.pending_consents.push_back({"?", K::View}); });
    ravlon_guest::main::set_input_waits_for_consent(state, shared, key);
    ravlon_guest::main::set_input_waits_for_consent(state, shared, key);
    shared.modify([](ui::UiState& s) { s.pending_consents.clear(); });
    ravlon_guest::main::set_input_waits_for_consent(state, shared, key);
    const auto lines = cap.find("teknikerns indata väntar på att kunden svarat på frågorna");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].get("vantar"), "true");
    EXPECT_EQ(lines[1].get("vantar"), "false");
}

// An empty list sends nothing. Given kinds become the granted list in the order given, and one
// ConsentAnswer yes per kind is queued in that same order. Each answer is also recorded, so
// take_synthetic returns true once for that kind and false afterwards.
TEST(Samtycken, RestoringQueuesOneYesPerKindInOrder) {
    sa::clear_synthetic();
    ui::SharedUiState shared;
    auto [tx, rx] = ui::command_queue();
    ravlon_guest::main::restore_given_consents(shared, tx.downgrade(), {});
    EXPECT_EQ(rx.size(), 0U);
    ravlon_guest::main::restore_given_consents(shared, tx.downgrade(), {K::Clipboard, K::View});
    EXPECT_EQ(shared.snapshot().granted_consents, (std::vector<K>{K::Clipboard, K::View}));
    for (const K k : {K::Clipboard, K::View}) {
        auto c = rx.try_recv();
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(c->kind, (ui::SessionCommand::Kind{ui::SessionCommand::ConsentAnswer{k, true}}));
        EXPECT_TRUE(sa::take_synthetic(k));
    }
    EXPECT_FALSE(sa::take_synthetic(K::View));
}

// Both ends of the queue are gone when the lambda returns, so the weak sender cannot deliver.
// queue_synthetic_yes then reports false and records nothing for take_synthetic.
TEST(Samtycken, ASyntheticYesToAClosedQueueIsNotExpected) {
    sa::clear_synthetic();
    ui::WeakCommandSender weak = [] {
        auto [tx, rx] = ui::command_queue();
        return tx.downgrade();
    }();
    EXPECT_FALSE(sa::queue_synthetic_yes(weak, K::View));
    EXPECT_FALSE(sa::take_synthetic(K::View));
}

// The record takes the endpoint and reconnect key, the code as eight zero-padded digits (42
// becomes 00000042), the granted consents and the last argument unchanged. With no deadline
// passed, the deadline is now plus 1800 s; a deadline that is passed is used as is. Without a
// reconnect key there is no snapshot.
TEST(Samtycken, ReturnRecordSnapshot) {
    ui::SharedUiState shared;
    shared.modify([](ui::UiState& s) { s.granted_consents = {K::View, K::SurviveReboot}; });
    ravlon_guest::main::ReturnData id = [] {
        ravlon_guest::main::ReturnData d;
        d.endpoint = "wss://x/ws";
        d.reconnect_key = "k";
        d.code = 42;
        return d;
    }();
    const auto now = ravlon_guest::main::Instant{} + std::chrono::hours(5);
    auto snap = ravlon_guest::main::return_record_snapshot(shared, id, std::nullopt, now, 99);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->record,
              (ravlon_guest::reboot::Aterkomst{"wss://x/ws", "k", "00000042", {K::View, K::SurviveReboot}, 99}));
    EXPECT_EQ(snap->deadline, now + std::chrono::seconds(1800));
    EXPECT_EQ(ravlon_guest::main::return_record_snapshot(shared, id, now, now, 99)->deadline, now);
    id.reconnect_key.reset();
    EXPECT_FALSE(ravlon_guest::main::return_record_snapshot(shared, id, std::nullopt, now, 99).has_value());
}

}  // namespace
