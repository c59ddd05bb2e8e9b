/*
 * Checks SharedUiState from the outside. Each reset operation must change exactly its own set of
 * fields of a busy state and trigger exactly one repaint. The repaint callback must run after the
 * lock is released, and an exception thrown inside modify must make the next access stop the
 * program. The command queue's weak senders must not keep it open, and every consent kind must
 * have a question to ask.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ui.hpp"

namespace ui = ravlon_guest::ui;
using ravlon_proto::proto::ConsentKind;
using WS = ui::WindowState;

namespace {

// A state as a session leaves it: a technician, questions, an offer, consents.
ui::UiState busy_state() {
    // Every field an operation may reset holds a non-default value, so any reset shows up in the
    // comparison.
    ui::UiState s;
    s.operator_name = "Anna";
    s.organization = "Kontoret";
    s.case_reference = "Ä-1";
    s.pending_consents = {{"Får teknikern se din skärm?", ConsentKind::View}};
    s.granted_consents = {ConsentKind::View, ConsentKind::Control};
    s.file_offer = ui::FileOffer{"a.txt", 3};
    s.switch_error = "fel";
    s.view_paused = true;
    s.presenting = true;
    s.presentation_control = true;
    s.reconnect_deadline = std::chrono::steady_clock::time_point(std::chrono::seconds(5));
    s.window_state = WS{WS::InSession{}};
    return s;
}

}  // namespace

TEST(SharedUiState, OperationsTable) {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::seconds(99));
    struct Case {
        const char* name;
        std::function<void(ui::SharedUiState&)> op;
        // Expect receives a fresh busy_state and changes only what the operation should change;
        // everything else must stay. For example, a new technician keeps granted_consents, and a
        // reconnect keeps the operator name and the switch error.
        std::function<void(ui::UiState&)> expect;  // applied to busy_state()
    } cases[] = {
        {"new technician", [](ui::SharedUiState& s) { s.begin_new_technician(); },
         [](ui::UiState& e) {
             e.window_state = WS{WS::Connecting{}};
             e.operator_name.clear();
             e.organization.clear();
             e.case_reference.reset();
             e.pending_consents.clear();
             e.file_offer.reset();
             e.switch_error.reset();
             e.view_paused = e.presenting = e.presentation_control = false;
             e.reconnect_deadline.reset();
         }},
        {"reconnect", [&](ui::SharedUiState& s) { s.begin_reconnect(deadline); },
         [&](ui::UiState& e) {
             e.window_state = WS{WS::Connecting{}};
             e.reconnect_deadline = deadline;
             e.pending_consents.clear();
             e.file_offer.reset();
         }},
        {"connect error", [](ui::SharedUiState& s) { s.show_connect_error("Nej", true); },
         [](ui::UiState& e) {
             // A connect error clears both consent lists but leaves the name, the file offer and
             // the reconnect deadline as they were.
             e.window_state = WS{WS::Failed{"Nej"}};
             e.client_too_old = true;
             e.pending_consents.clear();
             e.granted_consents.clear();
         }},
    };
    for (const auto& c : cases) {
        int repaints = 0;
        ui::SharedUiState state([&] { ++repaints; });
        state.modify([](ui::UiState& s) { s = busy_state(); });
        // Setting up through modify also repaints, so the count is zeroed before the operation
        // under test, which must repaint exactly once.
        repaints = 0;
        c.op(state);
        auto expected = busy_state();
        c.expect(expected);
        EXPECT_EQ(state.snapshot(), expected) << c.name;
        EXPECT_EQ(repaints, 1) << c.name;
    }
}

TEST(SharedUiState, RepaintAfterTheLockIsReleased) {
    // self is set only after construction, because the callback has to reach the very object it is
    // given to.
    ui::SharedUiState* self = nullptr;
    bool read_in_repaint = false;
    // The callback reads through the state's own lock, and it sees joined as true only if repaint
    // runs after modify has committed and released it.
    ui::SharedUiState state([&] { read_in_repaint = self->read([](const ui::UiState& s) { return s.joined; }); });
    self = &state;
    state.modify([](ui::UiState& s) { s.joined = true; });
    EXPECT_TRUE(read_in_repaint);
    // Setting joined alone does not move the window away from its initial CodeEntry state.
    EXPECT_EQ(state.snapshot().window_state, WS{WS::CodeEntry{}});
}

TEST(SharedUiStateDeathTest, PoisonedLockStopsTheProgram) {
    // The threadsafe style runs the death statement in a freshly started copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ui::SharedUiState state;
            try {
                // The exception leaves modify while the lock is held. The caught throw is not
                // enough: the later snapshot must stop the program with the given message.
                state.modify([](ui::UiState&) { throw 1; });
            } catch (int) {
            }
            state.snapshot();
        },
        "tillståndslåset förgiftat");
}

TEST(CommandQueue, WeakSendersDoNotKeepItOpen) {
    auto [sender, receiver] = ui::command_queue();
    auto weak = sender.downgrade();
    // A weak sender can still deliver while any full sender exists.
    EXPECT_TRUE(ui::send_weak(weak, ui::SessionCommand{ui::SessionCommand::Cancel{}}));
    {
        auto second = sender;  // a further full sender keeps it open
        // After the copy and the reassignment, a single full sender remains once the inner scope
        // ends.
        sender = ui::CommandSender(second);
    }
    ui::send_window_command(sender, ui::SessionCommand{ui::SessionCommand::Code{12345678}});
    { auto gone = std::move(sender); }
    // Buffered commands stay receivable after the last full sender went.
    EXPECT_FALSE(ui::send_weak(weak, ui::SessionCommand{ui::SessionCommand::Cancel{}}));
    auto first = receiver.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ui::SessionCommand{ui::SessionCommand::Cancel{}});
    auto second = receiver.try_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, ui::SessionCommand{ui::SessionCommand::Code{12345678}});
    // With the buffer drained and no full sender left, try_recv reports Closed rather than empty.
    EXPECT_EQ(receiver.try_recv().error(), ravlon_grund::RecvError::Closed);
}

TEST(ConsentQuestion, EveryKindHasItsQuestion) {
    using ravlon_proto::proto::ConsentKind;
    // Two kinds are checked word for word and the rest only by their common opening, so each kind
    // must map to a question.
    EXPECT_EQ(ui::consent_question(ConsentKind::View), "Vill du låta teknikern se din skärm?");
    EXPECT_EQ(ui::consent_question(ConsentKind::AllowRestart),
              "Vill du låta teknikern starta om datorn om det behövs?");
    for (auto kind :
         {ConsentKind::Control, ConsentKind::Clipboard, ConsentKind::FileTransfer, ConsentKind::SurviveReboot})
        EXPECT_TRUE(ui::consent_question(kind).starts_with("Vill du "));
}
