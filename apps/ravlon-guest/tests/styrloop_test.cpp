/*
 * Drives the guest's session loop through the Harness from styrloop_fakes.hpp and checks what it
 * journals, sends, logs and returns, one scenario per test or table row. The start-up sends the
 * greeting and then the status messages in fixed order; the tests then cover early hand-over,
 * waiting for the introduction, the ways a session ends, the power watch, consents, file answers,
 * and how session resources stop. Most rows build a fresh Harness, set its fake environment,
 * connection and work before start or introduce, clear the journal, act, then compare the journal
 * with h.result and h.next. Expected journals mix S(...) forms of sent messages with the plain
 * words the fakes journal.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/tjanstehanterare.hpp"
#include "skrivbordsmiljo/skrivbordsmiljo.hpp"
#include "skrivbordsmiljo/stromlage.hpp"

#include "styrloop_fakes.hpp"

namespace {

using namespace fakes;
namespace c = proto::control;
namespace g = proto::guest;
namespace rlog = ravlon_grund::log;
using C = ui::SessionCommand;

// Same role as in the handler tests: expected sent messages as journal strings.
std::string S(const proto::GuestMessage& m) { return sent_form(m); }

// ------------------------------------------------------------------ start-up

struct StartCase {
    const char* what;
    // nullopt and a blank name both lead to no ComputerName message.
    std::optional<std::string> name;
    // Chooses the VideoPath: true gives H264, false gives nullopt.
    bool video;
    proto::Stromlage power;
    sl::LockKeys keys;
    // The whole journal after start, greeting first.
    std::vector<std::string> expected;
};

TEST(Styrloop, GreetingNameVideoPathPowerAndLockKeysInOrder) {
    // "  pc  " is sent trimmed as "pc"; " \t " trims to nothing and no ComputerName is sent at
    // all.
    const std::vector<StartCase> cases = {
        {"trimmed name, tiles",
         std::string("  pc  "),
         false,
         proto::stromlage::Pa{},
         {true, false},
         {S(g::Greeting{}), S(g::ComputerName{"pc"}), S(g::VideoPath{std::nullopt}),
          S(g::PowerState{proto::stromlage::Pa{}}), S(g::LockKeys{true, false})}},
        {"blank name sends none, video",
         std::string(" \t "),
         true,
         proto::stromlage::SkarmSlackt{true},
         {false, true},
         {S(g::Greeting{}), S(g::VideoPath{proto::VideoCodec::H264}),
          S(g::PowerState{proto::stromlage::SkarmSlackt{true}}), S(g::LockKeys{false, true})}},
        {"no name at all",
         std::nullopt,
         false,
         proto::stromlage::Vila{},
         {},
         {S(g::Greeting{}), S(g::VideoPath{std::nullopt}), S(g::PowerState{proto::stromlage::Vila{}}),
          S(g::LockKeys{false, false})}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Harness h;
        h.env.name = tc.name;
        h.conn.video = tc.video;
        h.env.power = tc.power;
        // The third row leaves keys default, and LockKeys goes out as {false, false}.
        h.env.keys = tc.keys;
        h.start();
        EXPECT_EQ(h.journal, tc.expected);
    }
}

// Only the greeting failure is fatal: the end error wraps the channel's error in the greeting's
// context.
TEST(Styrloop, FailedGreetingEndsTheLoop) {
    Harness h;
    h.conn.fail_if = [](const proto::GuestMessage& m) { return std::holds_alternative<g::Greeting>(m); };
    h.start();
    EXPECT_EQ(h.end_error(), "kunde inte kvittera förbindelsen: kanalen är stängd");
}

// Every send after the greeting fails, yet the loop keeps running and only logs each failure.
TEST(Styrloop, FailedStatusSendsAreOnlyLogged) {
    rlog::Capture cap;
    Harness h;
    h.conn.fail_if = [](const proto::GuestMessage& m) { return !std::holds_alternative<g::Greeting>(m); };
    h.start();
    EXPECT_FALSE(h.result.has_value());
    EXPECT_EQ(cap.find("kunde inte skicka datornamnet").size(), 1U);
    EXPECT_EQ(cap.find("kunde inte skicka bildvägen").size(), 1U);
    // Counted twice, matching the two remaining status sends, power state and lock keys.
    EXPECT_EQ(cap.find("kunde inte skicka kundens läge").size(), 2U);
}

// The switch reads only whether the variable is set: unset is off, an empty value and "1" both
// switch elevation off.
TEST(Styrloop, ElevationSwitchCountsWhenSetEvenEmpty) {
    struct Case {
        const char* value;  // null: unset
        bool off;
    };
    // Reads the real process environment, so each case sets or unsets the variable first.
    auto& env = ravlon_guest::skrivbordsmiljo::linux_environment();
    for (const Case tc : {Case{nullptr, false}, Case{"", true}, Case{"1", true}}) {
        SCOPED_TRACE(tc.value ? tc.value : "unset");
        if (tc.value)
            setenv("RAVLON_INGEN_FORHOJNING", tc.value, 1);
        else
            unsetenv("RAVLON_INGEN_FORHOJNING");
        EXPECT_EQ(env.no_elevation(), tc.off);
    }
    // Left unset so later tests start from a clean variable.
    unsetenv("RAVLON_INGEN_FORHOJNING");
    EXPECT_TRUE(env.computer_name().has_value());
}

// --------------------------------------------------------- early hand-over

struct HandoverCase {
    // The hand-over is only tried for a non-agent, first connection, with a reconnect key and the
    // switch unset.
    const char* what;
    bool agent;
    bool reconnect;
    bool no_elevation;
    bool key;
    sl::HandoverResult outcome;
    // The five lines before these (greeting and four status messages) are skipped.
    std::vector<std::string> expected;  // after the four status messages
};

TEST(Styrloop, EarlyHandover) {
    // A failed hand-over is told to the technician with the error text appended.
    const std::string notice_fail = S(g::Notice{"Kunde inte höja rättigheterna: ingen UAC"});
    const std::vector<HandoverCase> cases = {
        {"declined",
         false,
         false,
         false,
         true,
         {sl::HandoverOutcome::Declined, std::nullopt},
         {S(g::ElevationHandover{}), "expect_return true", "expect_return false",
          S(g::Notice{"Kunden svarade nej i UAC-rutan."})}},
        {"failed",
         false,
         false,
         false,
         true,
         {sl::HandoverOutcome::Failed, ravlon_grund::Error("ingen UAC")},
         {S(g::ElevationHandover{}), "expect_return true", "expect_return false", notice_fail}},
        {"handed over",
         false,
         false,
         false,
         true,
         {sl::HandoverOutcome::HandedOver, std::nullopt},
         {S(g::ElevationHandover{}), "expect_return true", "exit 0"}},
        {"variable set (empty counts)", false, false, true, true, {}, {}},
        {"a reconnection never hands over", false, true, false, true, {}, {}},
        {"no reconnect key", false, false, false, false, {}, {}},
        {"the agent itself", true, false, false, true, {}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Harness h;
        h.agent = tc.agent;
        h.env.no_elev = tc.no_elevation;
        // A deadline marks the identity as a reconnection.
        if (tc.reconnect) h.id.deadline = h.env.clock + std::chrono::seconds(300);
        if (!tc.key) h.id.reconnect_key.reset();
        h.work.handover = tc.outcome;
        h.start();
        // 5 is the greeting plus the four status messages sent by default.
        h.run_until([&] { return h.journal.size() >= 5 + tc.expected.size(); });
        h.settle();
        const std::vector<std::string> after(h.journal.begin() + 5, h.journal.end());
        EXPECT_EQ(after, tc.expected);
        // elevated_with is read under its lock.
        std::lock_guard g(h.work.elevated_lock);
        // The hand-over was tried exactly when a row expects any lines.
        EXPECT_EQ(h.work.elevated_with.has_value(), !tc.expected.empty());
        if (h.work.elevated_with) {
            // Code 1234 goes out padded to eight digits as "00001234".
            EXPECT_EQ(h.work.elevated_with->code, "00001234");
            EXPECT_EQ(h.work.elevated_with->server, "wss://signal.test/ws");
            EXPECT_EQ(h.work.elevated_with->reconnect_key, "nyckel");
        }
    }
}

// A lost race ends the transport's channel wait with channel_cancelled: the
// loop takes it as the lost race it is and goes on.
TEST(Styrloop, AControlWaitCancelledByTheChannelKeepsTheLoopGoing) {
    // Control waits end with channel_cancelled, as a lost race does; the loop must treat that as
    // nothing.
    Harness h;
    h.conn.cancel_as_channel = true;
    h.introduce();
    // Gives the loop a turn in which the control wait is cancelled.
    h.command(ui::SessionCommand::ViewClosed{});
    EXPECT_FALSE(h.result.has_value());
    h.control(c::Ping{5, 6});
    // The next control message is still read and answered.
    EXPECT_EQ(h.journal, (Journal{S(g::Pong{5, 6})}));
    EXPECT_FALSE(h.result.has_value());
}

// A send failure and the technician's EndSession ready in the same turn: the
// EndSession wins, or it goes back to the channel for the runner's look.
TEST(Styrloop, AnEndSessionTakenInALostRaceIsHandedBack) {
    // Counts rounds where the send failure ended the loop before the EndSession was handled.
    int lost_races = 0;
    for (int i = 0; i < 40; ++i) {
        Harness h;
        h.introduce();
        h.control(c::RequestConsent{proto::ConsentKind::View});
        // Fails only the answer, so the window's ConsentAnswer ends the loop with a send error.
        h.conn.fail_if = [](const proto::GuestMessage& m) { return std::holds_alternative<g::ConsentAnswer>(m); };
        h.window->send(ui::SessionCommand{ui::SessionCommand::ConsentAnswer{proto::ConsentKind::View, true}});
        // Queued before settle, so the failing answer and the EndSession are ready in the same
        // turn.
        h.conn.ctl.first.send(c::EndSession{proto::EndReason::Completed});
        h.settle();
        ASSERT_TRUE(h.result.has_value());
        // EndSession handled first: the end is the technician's, not the send error.
        if (*h.result) {
            EXPECT_EQ(h.end_text(), "Teknikern avslutade sessionen.");
            continue;
        }
        ++lost_races;
        // The send failure won: the error ends the loop and the EndSession goes back to the
        // channel once.
        EXPECT_EQ(h.end_error(), "kanalen är stängd");
        ASSERT_EQ(h.conn.handed_back.size(), 1u);
        EXPECT_TRUE(std::holds_alternative<c::EndSession>(h.conn.handed_back[0]));
    }
    // 40 rounds with a random first source per turn; at least one must lose for the hand-back path
    // to be tested.
    EXPECT_GT(lost_races, 0);  // each turn's first source is drawn at random
}

// ------------------------------------------------- waiting for the introduction

TEST(Styrloop, PingBeforeIntroduceIsAnsweredAndTheWaitGoesOn) {
    Harness h;
    h.start();
    h.journal.clear();
    // Answered before the introduction, and the wait for it goes on.
    h.control(c::Ping{77, 123456});
    EXPECT_EQ(h.journal, (Journal{S(g::Pong{77, 123456})}));
    EXPECT_FALSE(h.result.has_value());
    // The Ping did not count as the introduction.
    EXPECT_FALSE(h.introduced);
    // The case reference given here is the one the window state is expected to show.
    h.control(c::Introduce{"Tove", "Hjälpen AB", std::string("ärende 5")});
    const auto state = h.ui.snapshot();
    EXPECT_EQ(state.window_state, ui::WindowState{ui::WindowState::InSession{}});
    EXPECT_EQ(state.operator_name, "Tove");
    EXPECT_TRUE(h.introduced);
    EXPECT_EQ(state.case_reference, std::optional<std::string>("ärende 5"));
}

// Any message other than Ping or Introduce while waiting ends the loop with an error.
TEST(Styrloop, AnythingElseBeforeIntroduceEndsTheLoop) {
    Harness h;
    h.start();
    h.control(c::RequestConsent{proto::ConsentKind::View});
    EXPECT_EQ(h.end_error(), "teknikern presenterade sig aldrig");
}

// The channel ending, and the connection's end report, before the
// introduction: a technician who drops at once may leave a channel that never
// closes, so the report alone must end the wait.
TEST(Styrloop, ConnectionEndsBeforeIntroduce) {
    struct Row {
        const char* name;
        std::function<void(Harness&)> end;
        bool key;
        // An empty `error` selects comparing the end text, which may itself be empty.
        std::string text;  // the end text, when `error` is empty
        std::string error;
        bool reconnect;
    };
    // Closing the control channel's sender ends the channel.
    const auto channel_closed = [](Harness& h) { h.conn.ctl.first.close(); };
    // Builds an act that reports the connection's end with the given exit code.
    const auto report = [](std::uint8_t code) { return [code](Harness& h) { h.conn.exits.first.send(code); }; };
    // With a key, codes 0, 1 and 3 and a closed channel give a reconnect plan with no text; code 2
    // ends with the technician's text; without a key the wait ends as if no introduction came.
    const Row rows[] = {
        {"channel closed", channel_closed, true, "", "", true},
        {"channel closed, no key", channel_closed, false, "", "teknikern presenterade sig aldrig", false},
        {"technician away", report(0), true, "", "", true},
        {"technician restarting", report(1), true, "", "", true},
        {"connection lost", report(3), true, "", "", true},
        {"connection lost, no key", report(3), false, "", "teknikern presenterade sig aldrig", false},
        {"technician left", report(2), true, "Teknikern avslutade sessionen.", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        if (!row.key) h.id.reconnect_key.reset();
        // A deadline 42 s ahead marks this as a reconnection with its own deadline.
        h.id.deadline = h.env.clock + std::chrono::seconds(42);
        h.start();
        row.end(h);
        h.settle();
        if (row.error.empty()) {
            EXPECT_EQ(h.end_text(), row.text);
        } else {
            EXPECT_EQ(h.end_error(), row.error);
        }
        // h.next holds the next step; only a ReconnectPlan counts here.
        auto* r = (h.next ? std::get_if<ravlon_guest::main::ReconnectPlan>(&*h.next) : nullptr);
        ASSERT_EQ(r != nullptr, row.reconnect);
        if (r) {
            // Before the introduction the plan keeps this connection's deadline, unlike the 1800 s
            // a plan gets after it.
            EXPECT_EQ(r->deadline, h.env.clock + std::chrono::seconds(42));  // this connection's
        }
    }
}

// The window while waiting for the introduction: its close (a termination
// signal closes it too) and its cancel end the session at once, as in the
// loop; its other commands wait for the introduction.
TEST(Styrloop, TheWindowBeforeTheIntroduction) {
    struct Row {
        const char* name;
        std::function<void(Harness&)> act;
        Journal journal;   // before the introduction
        std::string text;  // "<inget>": still waiting
        Journal after;     // once introduced, when still waiting
    };
    // The message both the window's close and the customer's cancel send before ending.
    const std::string closed_by_user = S(g::EndSession{proto::EndReason::ClosedByUser});
    const Row rows[] = {
        {"window gone",
         [](Harness& h) {
             // Dropping the window's sender is how the window's close is simulated; settle lets
             // the loop see it.
             h.window.reset();
             h.settle();
         },
         {"expect_return false", closed_by_user},
         "Fönstret stängdes.",
         {}},
        {"customer cancelled",
         [](Harness& h) { h.command(C::Cancel{}); },
         {"expect_return false", closed_by_user},
         "Du avbröt sessionen.",
         {}},
        {"another command waits",
         [](Harness& h) { h.command(C::ViewDelay{40}); },
         {},
         "<inget>",
         {S(g::ViewDelay{40})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.start();
        h.journal.clear();
        row.act(h);
        EXPECT_EQ(h.journal, row.journal);
        EXPECT_EQ(h.end_text(), row.text);
        // Rows that ended the session have no introduction to test.
        if (h.result) continue;
        h.journal.clear();
        // The held command goes out now, and only for the row that left it waiting.
        h.control(c::Introduce{"Tove", "Hjälpen AB", std::nullopt});
        EXPECT_EQ(h.journal, row.after);
    }
}

TEST(Styrloop, AgentTellsItRunsElevatedAtTheIntroduction) {
    Harness h;
    h.agent = true;
    h.start();
    h.journal.clear();
    h.control(c::Introduce{"Tove", "Hjälpen AB", std::nullopt});
    // The agent announces it runs elevated and calls the service at the introduction, and the
    // window shows elevated.
    EXPECT_EQ(h.journal, (Journal{S(g::Elevated{true}), "service Ateranslot"}));
    EXPECT_TRUE(h.ui.snapshot().elevated);
}

// ----------------------------------------------------------------- the ends

struct EndCase {
    const char* what;
    // Runs before introduce, for settings the loop reads from its start.
    std::function<void(Harness&)> setup;  // before the loop starts
    std::function<void(Harness&)> act;
    std::vector<std::string> journal;  // after the act
    // "<inget>" is what the fake reports when the end was an error, and is also used when there
    // was no result.
    std::string text;                  // "<inget>" for an error end
    std::string error;
    // Mapped from h.next as in the loop below.
    std::size_t next_kind;  // 0 none, 1 Reconnect, 2 NewTechnician
};

// Every end the loop can take after the introduction, with what is stopped and told, the end text
// or error, and the next step.
TEST(Styrloop, EndTable) {
    const std::string none = "<inget>";
    const std::vector<EndCase> cases = {
        {"window gone",
         nothing,
         [](Harness& h) {
             h.window.reset();
             h.settle();
         },
         {"abort input", "expect_return false", S(g::EndSession{proto::EndReason::ClosedByUser})},
         "Fönstret stängdes.",
         none,
         0},
        {"customer cancelled",
         nothing,
         [](Harness& h) { h.command(C::Cancel{}); },
         {"abort input", "expect_return false", S(g::EndSession{proto::EndReason::ClosedByUser})},
         "Du avbröt sessionen.",
         none,
         0},
        {"new technician joined",
         nothing,
         [](Harness& h) { h.command(C::SwitchTechnician{87654321}); },
         {"join 87654321", "expect_return false", S(g::EndSession{proto::EndReason::BytteTekniker}), "abort input"},
         "Bytte tekniker.",
         none,
         2},
        {"shutdown without prepared restart",
         [](Harness& h) {
             // The environment reports a shutdown, and a 1 ms power watch finds it quickly.
             h.env.shutting = true;
             h.timings.power_watch = std::chrono::milliseconds(1);
         },
         until_end,
         {"abort input", "expect_return false", S(g::EndSession{proto::EndReason::DatornStangsAv})},
         "Datorn stängs av.",
         none,
         0},
        {"technician sent EndSession",
         nothing,
         [](Harness& h) { h.control(c::EndSession{proto::EndReason::Completed}); },
         {"abort input"},
         "Teknikern avslutade sessionen.",
         none,
         0},
        {"technician left",
         nothing,
         [](Harness& h) {
             // Exit code 2 ends with the technician's text and no next step.
             h.conn.exits.first.send(2);
             h.settle();
         },
         {"abort input"},
         "Teknikern avslutade sessionen.",
         none,
         0},
        {"connection lost, EndSession still queued",
         nothing,
         [](Harness& h) {
             // Exit code 3 with an EndSession still queued: the EndSession decides the end text.
             h.conn.exits.first.send(3);
             h.conn.ctl.first.send(c::EndSession{});
             until_end(h);
         },
         {"abort input"},
         "Teknikern avslutade sessionen.",
         none,
         0},
        {"connection lost, record built",
         nothing,
         [](Harness& h) {
             // Exit code 0 with a reconnect key: the end text is empty and the next step is a
             // reconnect.
             h.conn.exits.first.send(0);
             until_end(h);
         },
         {"abort input"},
         "",
         none,
         1},
        {"connection lost, no record",
         no_key,
         [](Harness& h) {
             // no_key removes the record, so the same kind of loss ends with a text instead.
             h.conn.exits.first.send(1);
             until_end(h);
         },
         {"abort input"},
         "Förbindelsen till teknikern bröts.",
         none,
         0},
        {"channel ended, record built",
         nothing,
         [](Harness& h) {
             h.conn.ctl.first.close();
             until_end(h);
         },
         {"abort input"},
         "",
         none,
         1},
        {"channel ended, no record",
         no_key,
         [](Harness& h) {
             h.conn.ctl.first.close();
             until_end(h);
         },
         {"abort input"},
         "Teknikern kopplade ner.",
         none,
         0},
        {"failed send inside the loop",
         nothing,
         [](Harness& h) {
             // The failed pong is journalled by the fake, and the error ends the loop with no
             // reconnect.
             h.conn.fail_if = [](const proto::GuestMessage& m) { return std::holds_alternative<g::Pong>(m); };
             h.control(c::Ping{1, 2});
         },
         {"fail " + proto::debug_form(proto::GuestMessage{g::Pong{1, 2}})},
         none,
         "kanalen är stängd",
         0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Harness h;
        tc.setup(h);
        h.introduce();
        // A running input task for every row, so each end shows whether it aborts input.
        h.resources.input = std::make_unique<Task>(h.journal, "input");
        h.journal.clear();
        tc.act(h);
        ASSERT_TRUE(h.result.has_value());
        EXPECT_EQ(h.journal, tc.journal);
        EXPECT_EQ(h.end_text(), tc.text);
        EXPECT_EQ(h.end_error(), tc.error);
        // 0 nothing, 1 Reconnect, 2 NewTechnician
        const std::size_t kind = !h.next                                                              ? 0U
                                 : std::holds_alternative<ravlon_guest::main::ReconnectPlan>(*h.next) ? 1U
                                                                                                      : 2U;
        EXPECT_EQ(kind, tc.next_kind);
    }
}

// The machine's environment hears of a shutdown from the service manager,
// and the loop ends the session on its next power tick.
TEST(Styrloop, AShutdownTheServiceManagerAnnouncesEndsTheSession) {
    // The service manager and the machine's environment share one simulated root in a temporary
    // directory.
    ravlon_grund::testing::TempDir tmp{"ravlon-stanger"};
    const ravlon_plattform::simulering::SimRoot root{tmp.path() / "sim"};
    const ravlon_plattform::tjanstehanterare::Manager manager(root);
    ravlon_guest::skrivbordsmiljo::LinuxEnvironment machine(root);
    EXPECT_FALSE(machine.shutting_down());

    Harness h;
    // The harness asks the real environment whether the machine is shutting down.
    h.env.shutdown_query = [&machine] { return machine.shutting_down(); };
    h.timings.power_watch = std::chrono::milliseconds(1);
    h.introduce();
    h.resources.input = std::make_unique<Task>(h.journal, "input");
    h.journal.clear();
    // Announced with no delay; the environment and the agent's check both see it at once.
    manager.shutdown(std::chrono::milliseconds(0));
    EXPECT_TRUE(ravlon_guest::agent::system_is_shutting_down(root));
    // The 1 ms power watch then ends the session, as in the EndTable row.
    until_end(h);
    EXPECT_EQ(h.end_text(), "Datorn stängs av.");
    EXPECT_EQ(h.journal,
              (Journal{"abort input", "expect_return false", S(g::EndSession{proto::EndReason::DatornStangsAv})}));

    // Booting clears the shutdown state the test left in the simulated root.
    ASSERT_TRUE(manager.boot());
    EXPECT_FALSE(machine.shutting_down());
}

TEST(Styrloop, ReconnectAfterTheIntroductionGetsAFreshWindow) {
    Harness h;
    // A 10 s deadline from this connection, which the plan below must not keep.
    h.id.deadline = h.env.clock + std::chrono::seconds(10);
    h.introduce();
    h.ui.modify([](ui::UiState& s) { s.granted_consents = {proto::ConsentKind::View}; });
    h.conn.exits.first.send(3);
    until_end(h);
    const auto* r = (h.next ? std::get_if<ravlon_guest::main::ReconnectPlan>(&*h.next) : nullptr);
    ASSERT_NE(r, nullptr);
    // After the introduction the plan gets a fresh deadline of 1800 s from now, not the 10 s
    // given.
    EXPECT_EQ(r->deadline, h.env.clock + std::chrono::seconds(1800));
    EXPECT_EQ(r->record.code, "00001234");
    // The record carries the code, padded to eight digits, and the consents granted in the window.
    EXPECT_EQ(r->record.granted, (std::vector<proto::ConsentKind>{proto::ConsentKind::View}));
}

TEST(Styrloop, AWrongNewCodeKeepsTheSession) {
    Harness h;
    h.introduce();
    // The join fails; the session goes on and the window shows the error.
    h.work.join_result = ravlon_grund::fail("kunde inte ansluta: okänd kod");
    h.command(C::SwitchTechnician{11112222});
    EXPECT_FALSE(h.result.has_value());
    const auto s = h.ui.snapshot();
    EXPECT_FALSE(s.switching_technician);
    // The UI error prefixes the join's error text.
    EXPECT_EQ(s.switch_error, std::optional<std::string>("Koden fungerade inte: kunde inte ansluta: okänd kod"));
}

// ------------------------------------------------------------- power watch

TEST(Styrloop, PowerWatchTellsTheServerAroundTheScreenGoingDark) {
    // Run once with and once without a prepared restart; only the unprepared run expects and takes
    // back a return.
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared);
        Harness h;
        h.timings.power_watch = std::chrono::milliseconds(1);
        h.introduce();
        h.ui.modify([&](ui::UiState& s) { s.survives_restart = prepared; });
        h.env.power = proto::stromlage::SkarmSlackt{false};
        // The screen going dark sends PowerState and, unprepared, expect_return true.
        h.run_until([&] { return h.journal.size() >= (prepared ? 1U : 2U); });
        // Same kind with another field is still a change and sends a new PowerState.
        h.env.power = proto::stromlage::SkarmSlackt{true};  // same kind, lid differs
        h.run_until([&] { return h.journal.size() >= (prepared ? 2U : 3U); });
        h.env.power = proto::stromlage::Pa{};
        // On again sends PowerState and, unprepared, expect_return false: five lines unprepared,
        // three prepared.
        h.run_until([&] { return h.journal.size() >= (prepared ? 3U : 5U); });
        Journal expected = {S(g::PowerState{proto::stromlage::SkarmSlackt{false}}), "expect_return true",
                            S(g::PowerState{proto::stromlage::SkarmSlackt{true}}),
                            S(g::PowerState{proto::stromlage::Pa{}}), "expect_return false"};
        if (prepared) std::erase_if(expected, [](const std::string& e) { return e.starts_with("expect_return"); });
        EXPECT_EQ(h.journal, expected);
    }
}

TEST(Styrloop, LockKeysAreSentOnChangeAndAFailedSendEndsTheLoop) {
    Harness h;
    h.timings.power_watch = std::chrono::milliseconds(1);
    h.introduce();
    h.env.keys = {true, false};
    h.run_until([&] { return !h.journal.empty(); });
    h.settle();
    // One LockKeys message per change, none repeated while the keys stay the same.
    EXPECT_EQ(h.journal, (Journal{S(g::LockKeys{true, false})}));
    h.conn.fail_if = [](const proto::GuestMessage& m) { return std::holds_alternative<g::LockKeys>(m); };
    h.env.keys = {true, true};
    // The next change's send fails, and that failure ends the loop.
    until_end(h);
    EXPECT_EQ(h.end_error(), "kanalen är stängd");
}

TEST(Styrloop, TimerCopiesTheTransferProgressIntoTheWindow) {
    Harness h;
    h.timings.timer = std::chrono::milliseconds(1);
    h.introduce();
    h.control(c::RequestConsent{proto::ConsentKind::FileTransfer});
    h.command(C::ConsentAnswer{proto::ConsentKind::FileTransfer, true});
    // The file task's progress cell exists once FileTransfer is granted.
    ASSERT_TRUE(h.work.progress);
    const ui::TransferProgress p{"faktura.pdf", 100, 40, 0};
    {
        std::lock_guard g(h.work.progress->lock);
        h.work.progress->progress = p;
    }
    // The timer copies the cell into the window's transfer field on a later turn.
    h.run_until([&] { return h.ui.snapshot().transfer == std::optional(p); });
    EXPECT_EQ(h.ui.snapshot().transfer, std::optional(p));
}

// ------------------------------------------------------------------ consents

TEST(Styrloop, RequestConsentTable) {
    using K = proto::ConsentKind;
    struct Case {
        const char* what;
        std::vector<K> granted;
        std::vector<K> asked_before;
        K kind;
        // Questions left on screen after the compared RequestConsent.
        std::size_t pending_after;
        Journal expected;
    };
    const std::vector<Case> cases = {
        {"new question", {}, {}, K::Clipboard, 1, {}},
        {"same question still open", {}, {K::Clipboard}, K::Clipboard, 1, {}},
        {"already given", {K::Clipboard}, {}, K::Clipboard, 0, {S(g::ConsentAnswer{K::Clipboard, true})}},
        {"pre-approved restart",
         {K::AllowRestart},
         {},
         K::SurviveReboot,
         0,
         {S(g::ConsentAnswer{K::SurviveReboot, true}), "prepare_for_restart", "expect_return true"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Harness h;
        h.introduce();
        // Granted directly in the UI state, without any journal lines.
        h.ui.modify([&](ui::UiState& s) { s.granted_consents = tc.granted; });
        // Earlier questions; one for the same kind is left waiting.
        for (auto k : tc.asked_before) h.control(c::RequestConsent{k});
        h.journal.clear();
        h.control(c::RequestConsent{tc.kind});
        h.settle();
        const auto s = h.ui.snapshot();
        EXPECT_EQ(s.pending_consents.size(), tc.pending_after);
        if (tc.pending_after == 1) {
            // The question text comes from the harness's question function, here with the kind's
            // number.
            EXPECT_EQ(s.pending_consents[0].question, fmt::format("fråga {}", int(tc.kind)));
        }
        EXPECT_EQ(h.journal, tc.expected);
    }
}

// A View that is given always has its picture: asked again while none runs
// (a restored yes that never arrived), it starts one; while one runs, it only
// answers.
TEST(Styrloop, AGivenViewAskedAgainHasItsPicture) {
    using K = proto::ConsentKind;
    const auto mons = default_monitors();
    struct Case {
        const char* what;
        bool running;
        Journal expected;
    };
    const std::vector<Case> cases = {
        {"no picture yet",
         false,
         {S(g::ConsentAnswer{K::View, true}), S(g::Monitors{mons, 1}), "stream start monitor 1 preset 0 follow false"}},
        {"picture running", true, {S(g::ConsentAnswer{K::View, true})}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Harness h;
        h.introduce();
        // grant starts a stream; the other branch only marks View given with no stream.
        if (tc.running)
            grant(h, K::View);
        else
            h.ui.modify([](ui::UiState& s) { s.granted_consents = {K::View}; });
        h.settle();
        h.journal.clear();
        h.control(c::RequestConsent{K::View});
        h.settle();
        EXPECT_EQ(h.journal, tc.expected);
        // Neither case leaves a question on screen.
        EXPECT_TRUE(h.ui.snapshot().pending_consents.empty());
    }
}

TEST(Styrloop, ConsentAnswerTable) {
    using K = proto::ConsentKind;
    struct Case {
        const char* what;
        bool agent;
        std::function<void(Harness&)> setup;  // before the loop starts
        std::function<void(Harness&)> before;
        std::vector<ui::SessionCommand::Kind> answers;
        Journal expected;
        // Consents in the window after all answers.
        std::vector<K> granted_after;
    };
    const auto mons = default_monitors();
    const std::vector<Case> cases = {
        {"answer without a question is dropped", false, nothing, nothing, {C::ConsentAnswer{K::Control, true}}, {}, {}},
        {"View granted",
         false,
         nothing,
         [](Harness& h) { h.control(c::RequestConsent{K::View}); },
         {C::ConsentAnswer{K::View, true}},
         {S(g::ConsentAnswer{K::View, true}), S(g::Monitors{mons, 1}), "stream start monitor 1 preset 0 follow false"},
         {K::View}},
        {"View granted during a presentation starts paused",
         false,
         nothing,
         [](Harness& h) {
             // Presentation first, so the new stream must start paused.
             h.control(c::Presentation{true});
             h.control(c::RequestConsent{K::View});
         },
         {C::ConsentAnswer{K::View, true}},
         {S(g::ConsentAnswer{K::View, true}), S(g::Monitors{mons, 1}), "stream start monitor 1 preset 0 follow false",
          "paused true"},
         {K::View}},
        {"View granted while paused starts paused",
         false,
         nothing,
         [](Harness& h) {
             h.control(c::SetViewPaused{true});
             h.control(c::RequestConsent{K::View});
         },
         {C::ConsentAnswer{K::View, true}},
         {S(g::ConsentAnswer{K::View, true}), S(g::Monitors{mons, 1}), "stream start monitor 1 preset 0 follow false",
          "paused true"},
         {K::View}},
        {"View refused with Control given",
         false,
         nothing,
         [](Harness& h) {
             grant(h, K::View);
             grant(h, K::Control);
             // A question still on screen for a given kind: its no takes it back too.
             h.ui.modify([](ui::UiState& s) { s.pending_consents.push_back({"fråga 0", K::View}); });
         },
         {C::ConsentAnswer{K::View, false}},
         {S(g::ConsentAnswer{K::View, false}), "stream stop", "wallpaper restored", "abort input",
          S(g::ConsentAnswer{K::Control, false})},
         {}},
        {"Control granted, then refused: the input task stops",
         false,
         nothing,
         [](Harness& h) { h.control(c::RequestConsent{K::Control}); },
         {C::ConsentAnswer{K::Control, true}},
         {S(g::ConsentAnswer{K::Control, true}), "start input"},
         {K::Control}},
        {"Clipboard refused after a grant stops the watcher",
         false,
         nothing,
         [](Harness& h) {
             grant(h, K::Clipboard);
             // Already granted, so this is answered yes at once and leaves no question.
             h.control(c::RequestConsent{K::Clipboard});  // already: answered yes at once
             h.ui.modify([](ui::UiState& s) { s.pending_consents.push_back({"fråga 2", K::Clipboard}); });
         },
         {C::ConsentAnswer{K::Clipboard, false}},
         {S(g::ConsentAnswer{K::Clipboard, false}), "abort clipboard"},
         {}},
        {"FileTransfer granted twice starts one task",
         false,
         nothing,
         [](Harness& h) { h.control(c::RequestConsent{K::FileTransfer}); },
         {C::ConsentAnswer{K::FileTransfer, true}, C::ConsentAnswer{K::FileTransfer, true}},
         {S(g::ConsentAnswer{K::FileTransfer, true}), "start files"},
         {K::FileTransfer}},
        {"the agent saves the consents before answering",
         true,
         nothing,
         [](Harness& h) { h.control(c::RequestConsent{K::Control}); },
         {C::ConsentAnswer{K::Control, true}},
         {"write record Control,", "service OverleverOmstart", S(g::ConsentAnswer{K::Control, true}),
          "start input(agent)"},
         {K::Control}},
        {"restart prepared in the agent",
         true,
         nothing,
         [](Harness& h) { h.control(c::RequestConsent{K::SurviveReboot}); },
         {C::ConsentAnswer{K::SurviveReboot, true}},
         {S(g::ConsentAnswer{K::SurviveReboot, true}), "write record SurviveReboot,", "service OverleverOmstart",
          "expect_return true"},
         {K::SurviveReboot}},
        {"restart preparation fails",
         false,
         nothing,
         [](Harness& h) {
             // Preparation fails; the technician gets ActionFailed, yet SurviveReboot stays
             // granted.
             h.work.restart_prep = ravlon_grund::fail("kunde inte skriva återkomstfilen");
             h.control(c::RequestConsent{K::SurviveReboot});
         },
         {C::ConsentAnswer{K::SurviveReboot, true}},
         {S(g::ConsentAnswer{K::SurviveReboot, true}), "prepare_for_restart",
          S(g::ActionFailed{"omstart", "kunde inte skriva återkomstfilen"})},
         {K::SurviveReboot}},
        {"restart without a reconnect key",
         false,
         no_key,
         [](Harness& h) { h.control(c::RequestConsent{K::SurviveReboot}); },
         {C::ConsentAnswer{K::SurviveReboot, true}},
         {S(g::ConsentAnswer{K::SurviveReboot, true})},
         {K::SurviveReboot}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        Harness h;
        h.agent = tc.agent;
        tc.setup(h);
        h.introduce();
        tc.before(h);
        h.journal.clear();
        // Answers are given in order, each as a window command.
        for (const auto& a : tc.answers) h.command(a);
        EXPECT_FALSE(h.result.has_value());
        EXPECT_EQ(h.journal, tc.expected);
        EXPECT_EQ(h.ui.snapshot().granted_consents, tc.granted_after);
        // No row leaves a question open.
        EXPECT_TRUE(h.ui.snapshot().pending_consents.empty());
    }
}

TEST(Styrloop, ControlRefusalAbortsTheInputTask) {
    Harness h;
    h.introduce();
    grant(h, proto::ConsentKind::Control);
    // A question on screen for an already granted kind, so its no takes the grant back.
    h.ui.modify([](ui::UiState& s) { s.pending_consents.push_back({"fråga 1", proto::ConsentKind::Control}); });
    h.journal.clear();
    h.command(C::ConsentAnswer{proto::ConsentKind::Control, false});
    // Refusing Control aborts the input task right after the answer.
    EXPECT_EQ(h.journal, (Journal{S(g::ConsentAnswer{proto::ConsentKind::Control, false}), "abort input"}));
}

// The customer takes back one given consent from the window's list, with no
// question on screen: only that kind goes, and what it allowed stops.
TEST(Styrloop, EachGivenConsentCanBeTakenBackAlone) {
    using K = proto::ConsentKind;
    struct Case {
        K kind;
        Journal expected;
        std::vector<K> granted_after;
    };
    const std::vector<Case> cases = {
        {K::Control, {S(g::ConsentAnswer{K::Control, false}), "abort input"}, {K::View, K::Clipboard, K::FileTransfer}},
        {K::View,
         {S(g::ConsentAnswer{K::View, false}), "stream stop", "wallpaper restored", "abort input",
          S(g::ConsentAnswer{K::Control, false})},
         {K::Clipboard, K::FileTransfer}},
        {K::Clipboard,
         {S(g::ConsentAnswer{K::Clipboard, false}), "abort clipboard"},
         {K::View, K::Control, K::FileTransfer}},
        {K::FileTransfer, {S(g::ConsentAnswer{K::FileTransfer, false})}, {K::View, K::Control, K::Clipboard}},
    };
    for (const auto& tc : cases) {
        // The kind's number names each trace.
        SCOPED_TRACE(static_cast<int>(tc.kind));
        Harness h;
        h.introduce();
        // All four given in this order, which is the order granted_after keeps.
        for (auto k : {K::View, K::Control, K::Clipboard, K::FileTransfer}) grant(h, k);
        h.journal.clear();
        h.command(C::ConsentAnswer{tc.kind, false});
        // A second click on the same line finds nothing left to take back.
        h.command(C::ConsentAnswer{tc.kind, false});
        EXPECT_FALSE(h.result.has_value());
        EXPECT_EQ(h.journal, tc.expected);
        EXPECT_EQ(h.ui.snapshot().granted_consents, tc.granted_after);
    }
}

TEST(Styrloop, AYesWithoutAQuestionOrANoToAKindNeverGivenIsDropped) {
    using K = proto::ConsentKind;
    Harness h;
    h.introduce();
    grant(h, K::View);
    h.journal.clear();
    // No Control question is open and Control was never given, so neither answer is taken.
    h.command(C::ConsentAnswer{K::Control, true});
    h.command(C::ConsentAnswer{K::Control, false});
    // View is given but no question is open, so this yes is dropped too.
    h.command(C::ConsentAnswer{K::View, true});
    EXPECT_EQ(h.journal, Journal{});
    EXPECT_EQ(h.ui.snapshot().granted_consents, std::vector<K>{K::View});
}

TEST(Styrloop, AFailedMonitorListingEndsTheLoop) {
    Harness h;
    h.introduce();
    h.work.monitors = ravlon_grund::fail("ingen X-server");
    grant(h, proto::ConsentKind::View);
    EXPECT_EQ(h.end_error(), "kunde inte läsa av skärmarna: ingen X-server");
}

TEST(Styrloop, RestoredConsentsAreActedOnLikeAYes) {
    using K = proto::ConsentKind;
    Harness h;
    // An empty list sends nothing and leaves the window's queue open.
    ravlon_guest::main::restore_given_consents(h.ui, h.weak, {});
    EXPECT_EQ(h.window->is_closed(), false);
    // The answers are queued as window commands before the loop exists.
    ravlon_guest::main::restore_given_consents(h.ui, h.weak, {K::View, K::Control});
    // Taken once the loop runs, after the introduction.
    h.introduce();  // the answers wait in the queue until the loop runs
    h.settle();
    const auto mons = *h.work.monitors;
    EXPECT_EQ(h.ui.snapshot().granted_consents, (std::vector<K>{K::View, K::Control}));
    // 5 greeting and status messages, then View's answer, the monitor list, and Control's answer.
    EXPECT_EQ(h.conn.sent.size(), 5U + 3U);  // the five of the greeting, then the two answers and the monitors
    EXPECT_EQ(S(h.conn.sent[5]), S(g::ConsentAnswer{K::View, true}));
    EXPECT_EQ(S(h.conn.sent[6]), S(g::Monitors{mons, 1}));
    EXPECT_EQ(S(h.conn.sent[7]), S(g::ConsentAnswer{K::Control, true}));
}

// ------------------------------------------------------------ file answers

TEST(Styrloop, FileAnswersGoThroughOnlyWhileAnOfferIsShown) {
    Harness h;
    h.introduce();
    // A file dropped before the consent waits for the file task.
    h.command(C::SendFile{"/tmp/a.txt"});
    // No offer on screen yet, so the answer is dropped.
    h.command(C::FileAnswer{true});  // no offer on screen: dropped
    h.ui.modify([](ui::UiState& s) { s.file_offer = ui::FileOffer{"b.txt", 10}; });
    h.command(C::FileAnswer{true});
    // The first answer cleared the offer, so this one is dropped.
    h.command(C::FileAnswer{true});  // the double click
    EXPECT_FALSE(h.ui.snapshot().file_offer.has_value());
    grant(h, proto::ConsentKind::FileTransfer);
    ASSERT_TRUE(h.work.answers && h.work.files);
    // Exactly one answer reached the file task: the yes.
    EXPECT_EQ(h.work.answers->try_recv().value_or(false), true);
    EXPECT_FALSE(h.work.answers->try_recv().has_value());
    // The earlier dropped file reaches the task once it exists.
    EXPECT_EQ(h.work.files->try_recv().value_or(""), std::filesystem::path("/tmp/a.txt"));
}

TEST(Styrloop, AFileAfterTheFileTaskEndedIsLoggedAndDropped) {
    rlog::Capture cap;
    Harness h;
    h.introduce();
    grant(h, proto::ConsentKind::FileTransfer);
    // Both queues of the file task are gone, as if it had ended.
    h.work.files.reset();
    h.work.answers.reset();
    h.command(C::SendFile{"/tmp/a.txt"});
    h.ui.modify([](ui::UiState& s) { s.file_offer = ui::FileOffer{"b.txt", 10}; });
    h.command(C::FileAnswer{false});
    EXPECT_FALSE(h.result.has_value());
    EXPECT_EQ(cap.find("filöverföringen är inte igång").size(), 1U);
    // Both the file and the answer are dropped and logged, and the loop goes on.
    EXPECT_EQ(cap.find("filsvaret gick inte fram -- ingen filuppgift lyssnar").size(), 1U);
}

// What the session started and nothing stopped ends when its resources go,
// in the order of the explicit stop: the stream, the wallpaper, each task.
TEST(SessionResources, WhatIsLeftStopsWhenTheyGo) {
    Journal journal;
    // Given by reference to the wallpaper, which sets it back when restored.
    bool shown = true;
    {
        sl::SessionResources r;
        r.stream = std::make_unique<Stream>(journal, sl::Instant{}, proto::Quality::Sharp);
        r.wallpaper = std::make_unique<Wallpaper>(journal, shown);
        r.input = std::make_unique<Task>(journal, "input");
        r.file = std::make_unique<Task>(journal, "files");
        r.clipboard = std::make_unique<Task>(journal, "clipboard");
        r.view_tiles = std::make_unique<Task>(journal, "tiles");
        r.video_track = std::make_unique<Task>(journal, "video_track");
        // Only what the destructor journals is compared.
        journal.clear();
    }
    // Stream, wallpaper, then the tasks in the order they are declared here: input, files,
    // clipboard, tiles, video_track.
    EXPECT_EQ(journal, (Journal{"stream stop", "wallpaper restored", "abort input", "abort files", "abort clipboard",
                                "abort tiles", "abort video_track"}));
    // Going out of scope restored the wallpaper.
    EXPECT_TRUE(shown);
}

}  // namespace
