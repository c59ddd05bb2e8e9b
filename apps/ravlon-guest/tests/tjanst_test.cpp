/*
 * Tests for the guest service. They cover the pure decision that maps a service event plus an
 * optional reconnect record to a verdict, the byte form of pipe messages, parsing of the
 * customer-session file, the choice of session, the session-start helpers, the service loop and
 * the clean-up routine. The loop tests build a ServiceLoop over a fake session port and a fake
 * system, and drive deadlines by hand with a fake clock. The fakes record every report, write and
 * clean-up in order. Agents are real detached sleep processes, which the tests kill to simulate an
 * agent's death. Clean-up runs against a temporary directory, recorded port calls and captured log
 * lines.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "ravlon_plattform/processer.hpp"
#include "tjanst/protokoll.hpp"
#include "tjanst/session_start.hpp"
#include "tjanst/stadning.hpp"
#include "tjanst/tjanst.hpp"

namespace {

namespace t = ravlon_guest::tjanst;
namespace h = ravlon_guest::tjanst::handelse;
namespace reboot = ravlon_guest::reboot;
using reboot::ConsentKind;

// Fixed "now" for decide_on_event; record times below are offsets from it, so each limit can be
// tested to the second.
constexpr std::uint64_t kNow = 1'700'000'000;

// Builds a reconnect record whose other fields are fixed; only the granted consents and the
// last-connected time vary between cases, and a nullopt time means the record carries no time at
// all.
reboot::Aterkomst record(std::optional<std::uint64_t> time, std::vector<ConsentKind> granted = {}) {
    return {"wss://x/ws", "nyckel", "00012345", std::move(granted), time};
}

// Turns a decision variant into a string the table can compare; RewriteTime carries its time so
// the rewritten value is checked too, and any alternative that is not Continue, RewriteTime or End
// counts as "AwaitRestart".
std::string decision_name(const t::ServiceDecision& d) {
    if (std::holds_alternative<t::beslut::Continue>(d)) return "Continue";
    if (auto* r = std::get_if<t::beslut::RewriteTime>(&d)) return "RewriteTime " + std::to_string(r->time);
    if (std::holds_alternative<t::beslut::End>(d)) return "End";
    return "AwaitRestart";
}

// The table pins the acceptance window: a record up to 3600 s ahead of now is accepted and 3601 s
// is refused, and one 259199 s old is accepted while 259200 s is refused. A rejoin rewrites the
// time to the event's own stamp whether or not a record exists, kNow + 5 giving 1700000005. A
// shutdown waits for restart only when the record grants SurviveReboot.
TEST(DecideOnEvent, Table) {
    // fresh is ten seconds old with no consents; survive is current and grants both View and
    // SurviveReboot.
    const auto fresh = record(kNow - 10);
    const auto survive = record(kNow, {ConsentKind::View, ConsentKind::SurviveReboot});
    struct Case {
        const char* name;
        t::TjanstHandelse event;
        std::optional<reboot::Aterkomst> rec;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"start without record", h::Startade{}, std::nullopt, "End"},
        {"start with fresh record", h::Startade{}, fresh, "Continue"},
        {"an hour ahead is accepted", h::AgentDog{}, record(kNow + 3600), "Continue"},
        {"an hour and a second ahead is refused", h::AgentDog{}, record(kNow + 3601), "End"},
        {"259199 s old is accepted", h::AktivSessionByttes{}, record(kNow - 259199), "Continue"},
        {"259200 s old is refused", h::AktivSessionByttes{}, record(kNow - 259200), "End"},
        {"no time is refused", h::Startade{}, record(std::nullopt), "End"},
        {"rejoin with record", h::Ateranslot{kNow + 5}, fresh, "RewriteTime 1700000005"},
        {"rejoin without record", h::Ateranslot{kNow + 5}, std::nullopt, "RewriteTime 1700000005"},
        {"refused rejoin", h::ReconnectAvvisad{}, fresh, "End"},
        {"session over", h::SessionSlut{}, fresh, "End"},
        {"stop request", h::StoppBegart{}, survive, "End"},
        {"shutdown with consent", h::Nedstangning{}, survive, "AwaitRestart"},
        {"shutdown without consent", h::Nedstangning{}, fresh, "End"},
        {"shutdown without record", h::Nedstangning{}, std::nullopt, "End"},
    };
    // The case name is streamed so a failure says which row broke.
    for (const auto& c : cases)
        EXPECT_EQ(decision_name(t::decide_on_event(c.event, c.rec, kNow)), c.expected) << c.name;
}

// Each message is one tag byte from 0 to 5; StartaFonster adds a length byte and that many bytes
// of text. Every case must encode to its bytes and decode back to an equal message.
TEST(ServicePipeMessages, GoldenBytesBothWays) {
    struct Case {
        t::TjanstMeddelande message;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {t::Ateranslot{}, {0}},
        {t::SendSas{}, {1}},
        {t::ReconnectAvvisad{}, {2}},
        {t::SessionSlut{}, {3}},
        {t::StartaFonster{"ab"}, {4, 2, 'a', 'b'}},
        {t::OverleverOmstart{}, {5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(t::encode_message(c.message), c.bytes) << t::debug_form(c.message);
        auto back = t::decode_message(c.bytes);
        ASSERT_TRUE(back) << t::debug_form(c.message);
        EXPECT_EQ(*back, c.message);
    }
    // Decoding must refuse an unknown tag 6, a length of 3 with only one byte after it, empty
    // input, and a lone 0xff byte as window text.
    for (const auto& bad : std::vector<std::vector<std::uint8_t>>{{6}, {4, 3, 'a'}, {}, {4, 1, 0xff}})
        EXPECT_FALSE(t::decode_message(bad)) << bad.size();
}

// The rejoin message on the pipe carries no time; to_input stamps it with the reception time given
// as its second argument, 77 here, so the decision can use that time.
TEST(ServicePipeMessages, ReceptionStampsTheRejoin) {
    auto in = t::to_input(t::Ateranslot{}, 77);
    auto* e = std::get_if<t::input::Handelse>(&in);
    ASSERT_TRUE(e);
    auto* a = std::get_if<h::Ateranslot>(&e->handelse);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->nu, 77u);
}

// The first line is the session number and the second the user name. Spaces and CR are trimmed,
// and a missing name line gives an empty name. A non-number, empty text, 4294967296 (one past the
// 32-bit range) or a 0xff byte in the name all give nullopt.
TEST(Kundsession, ParseTable) {
    struct Case {
        std::string text;
        std::optional<t::Kundsession> expected;
    };
    const std::vector<Case> cases = {
        {"2\nanna\n", t::Kundsession{2, "anna"}},
        {" 3 \r\n  bertil  \r\n", t::Kundsession{3, "bertil"}},
        {"4", t::Kundsession{4, ""}},
        {"x\nanna", std::nullopt},
        {"", std::nullopt},
        {"4294967296\nanna", std::nullopt},
        {std::string("2\n\xff\n"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(t::parse_kundsession(c.text), c.expected) << c.text;
}

// Sessions are given as id, a flag and a user name. The file's session wins when its flag is set
// and the user matches. A console whose id is not among the listed sessions is returned as is: 7,
// 5 and 0 below. Session 0 is never a candidate, so console 0 falls into that case. User names
// compare case-sensitively.
TEST(ChooseCustomerSession, Table) {
    using S = t::Session;
    const t::Kundsession anna{2, "anna"};
    struct Case {
        const char* name;
        std::optional<t::Kundsession> kund;
        std::vector<S> sessions;
        std::optional<std::uint32_t> console;
        std::optional<std::uint32_t> expected;
    };
    // The file names session 2, which is listed with the flag set and user anna, so 2 is chosen
    // even though 3 is at the console.
    const std::vector<Case> cases = {
        {"the file's session", anna, {{0, true, ""}, {2, true, "anna"}, {3, true, "anna"}}, 3, 2},
        {"moved to another session", anna, {{2, false, "anna"}, {3, true, "anna"}}, 3, 3},
        {"disconnected while another is at the console",
         anna,
         {{2, false, "anna"}, {4, true, "carl"}},
         4,
         std::nullopt},
        {"no file, logon screen at the console", std::nullopt, {{1, true, ""}}, 1, 1},
        {"no file, another user at the console", std::nullopt, {{1, true, "carl"}}, 1, std::nullopt},
        {"no console session", std::nullopt, {{1, true, ""}}, std::nullopt, std::nullopt},
        {"console not among the candidates", std::nullopt, {{1, true, "carl"}}, 7, 7},
        {"names differ in case: another user", anna, {{2, true, "Anna"}}, 5, 5},
        {"a file without user matches nobody", t::Kundsession{2, ""}, {{2, true, "carl"}}, 2, std::nullopt},
        {"session 0 is never a candidate", std::nullopt, {{0, true, ""}}, 0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(t::choose_session(c.kund, c.sessions, c.console), c.expected) << c.name;
}

// session_user_name joins domain and user with a backslash only when both are given, and an empty
// user gives an empty name whatever the domain. build_command_line keeps each argument as its own
// element, spaces and quotes intact.
TEST(SessionStart, UserNameAndCommandLine) {
    EXPECT_EQ(ravlon_guest::session_start::session_user_name("", "DOM"), "");
    EXPECT_EQ(ravlon_guest::session_start::session_user_name("anna", ""), "anna");
    EXPECT_EQ(ravlon_guest::session_start::session_user_name("anna", "DOM"), "DOM\\anna");
    EXPECT_EQ(ravlon_guest::session_start::build_command_line("/p/x y", "--fonster", R"(\\.\pipe\ravlon-f "1")"),
              (std::vector<std::string>{"/p/x y", "--fonster", R"(\\.\pipe\ravlon-f "1")"}));
}

// ---------------------------------------------------------------- the loop

// Sessions as the test sets them; processes are real sleepers.
class FakeSessions final : public t::SessionPort {
public:
    // The defaults agree with each other: the file names session 2 for anna, and that session is
    // listed and at the console, so start finds a session without any setup.
    std::optional<t::Kundsession> kund = t::Kundsession{2, "anna"};
    std::vector<t::Session> list = {{2, true, "anna"}};
    std::optional<std::uint32_t> console = 2;
    // Counts start_as_system calls, which is how the loop starts agents here.
    int agents_started = 0;
    // Makes start_as_user fail, so a window start can be left pending.
    bool window_fails = false;
    // Holds argv[2] of each successful window start, the window argument the tests compare.
    std::vector<std::string> windows;

    std::optional<t::Kundsession> read_customer_session() override { return kund; }
    std::vector<t::Session> sessions() override { return list; }
    std::optional<std::uint32_t> console_session() override { return console; }
    ravlon_grund::Result<t::ProcessHandle> start_as_system(std::uint32_t, const std::vector<std::string>&) override {
        ++agents_started;
        return sleeper();
    }
    ravlon_grund::Result<t::ProcessHandle> start_as_user(std::uint32_t, const std::vector<std::string>& argv) override {
        if (window_fails) return ravlon_grund::fail("ingen inloggad användare i sessionen");
        windows.push_back(argv.at(2));
        return sleeper();
    }

private:
    // Spawns a detached /bin/sleep 600, so each start yields a real process the loop can watch and
    // a test can kill.
    static ravlon_grund::Result<t::ProcessHandle> sleeper() {
        return ravlon_plattform::processer::spawn(
            {.argv = {"/bin/sleep", "600"}, .env = {}, .as = {}, .detached = true});
    }
};

// Records status reports as "STATE accepted", each write as "write <time>", and each clean-up, all
// in one ordered journal. read_record returns whatever the test put in reread.
class FakeSystem final : public t::ServiceSystem {
public:
    std::vector<std::string> journal;
    void report(t::State s, std::uint32_t accepted) override {
        journal.push_back(std::string(ravlon_plattform::tjanstehanterare::state_name(s)) + " " +
                          std::to_string(accepted));
    }
    std::optional<reboot::Aterkomst> read_record(const std::filesystem::path&) override { return reread; }
    ravlon_grund::Result<void> write_record(const std::filesystem::path&, const reboot::Aterkomst& r) override {
        // A record with no time is journaled as "write 0".
        journal.push_back("write " + std::to_string(r.senast_ansluten.value_or(0)));
        return {};
    }
    void send_sas() override {}
    void cleanup() override { journal.push_back("cleanup"); }
    void watch_agent(const t::ProcessHandle&) override {}
    std::optional<reboot::Aterkomst> reread;
};

// make must run before loop is used; the starter gets the fake sessions and an executable path,
// and the loop gets the system, starter, clock, record path and initial record.
struct LoopFixture : ::testing::Test {
    ravlon_grund::testing::FakeClock clock;
    FakeSessions sessions;
    FakeSystem system;
    t::SessionStarter starter{sessions, "/opt/p/ravlon-guest"};
    std::unique_ptr<t::ServiceLoop> loop;

    void make(std::optional<reboot::Aterkomst> r) {
        loop = std::make_unique<t::ServiceLoop>(system, starter, clock, "/x/ravlon-aterkomst", std::move(r));
    }
    std::uint64_t now() { return clock.unix_now(); }
    // Kills the current agent so no sleeper outlives the test; loop or its agent may be absent.
    ~LoopFixture() override {
        if (loop && loop->agent()) (void)loop->agent()->handle.kill();
    }
};

// Without a record, start stops at once, and the journal shows that it reported no state, only
// cleaned up, and started no agent.
TEST_F(LoopFixture, SafetyNetCleansUpWithoutRecord) {
    make(std::nullopt);
    EXPECT_EQ(loop->start(), t::ServiceLoop::Turn::Stop);
    EXPECT_EQ(system.journal, (std::vector<std::string>{"cleanup"}));
    EXPECT_EQ(sessions.agents_started, 0);
}

// Once a shutdown with SurviveReboot puts the loop into the restart wait, neither the agent's
// death nor the session's end starts a new agent. The deadline is now plus kRestartWait: after 599
// s nothing fires, and at 600 s the wait ends, the deferred agent starts and RUNNING is reported.
TEST_F(LoopFixture, RestartWaitDefersTheAgentUntilSixHundredSeconds) {
    make(record(now(), {ConsentKind::SurviveReboot}));
    ASSERT_EQ(loop->start(), t::ServiceLoop::Turn::Go);
    ASSERT_EQ(sessions.agents_started, 1);
    EXPECT_EQ(loop->handle(t::input::Handelse{h::Nedstangning{}}), t::ServiceLoop::Turn::Go);
    EXPECT_TRUE(loop->awaiting_restart());
    (void)loop->agent()->handle.kill();
    // Waits for the sleeper to exit before the loop is told the agent died.
    loop->agent()->handle.wait_for(std::chrono::milliseconds(5000));
    EXPECT_EQ(loop->handle(t::input::Handelse{h::AgentDog{}}), t::ServiceLoop::Turn::Go);
    EXPECT_EQ(loop->handle(t::input::Handelse{h::SessionSlut{}}), t::ServiceLoop::Turn::Go);
    EXPECT_EQ(sessions.agents_started, 1) << "no new agent while the machine goes down";
    ASSERT_EQ(loop->deadline(), clock.now() + t::kRestartWait);
    clock.advance(std::chrono::seconds(599));
    EXPECT_EQ(loop->on_deadline(), t::ServiceLoop::Turn::Go);
    EXPECT_EQ(sessions.agents_started, 1);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(loop->on_deadline(), t::ServiceLoop::Turn::Go);
    EXPECT_FALSE(loop->awaiting_restart());
    EXPECT_EQ(sessions.agents_started, 2) << "the deferred agent starts";
    EXPECT_EQ(system.journal.back(), "RUNNING 385");
}

// A second handle opened on the agent's pid sees the sleeper exit, showing that a stop request
// kills the agent; the journal shows STOP_PENDING before the clean-up.
TEST_F(LoopFixture, StopRequestEndsTheAgentBeforeTheCleanUp) {
    make(record(now()));
    ASSERT_EQ(loop->start(), t::ServiceLoop::Turn::Go);
    const int pid = loop->agent()->handle.pid();
    auto watch = ravlon_plattform::processer::ProcessHandle::open(pid);
    ASSERT_TRUE(watch);
    EXPECT_EQ(loop->handle(t::input::Handelse{h::StoppBegart{}}), t::ServiceLoop::Turn::Stop);
    EXPECT_TRUE(watch->wait_for(std::chrono::milliseconds(5000)));
    EXPECT_EQ(system.journal, (std::vector<std::string>{"STOP_PENDING 0", "cleanup"}));
}

// The failed window start leaves its name pending. A change to session 9, not the loop's session,
// does not retry it; a change to session 2 starts the window and clears the pending name.
TEST_F(LoopFixture, SessionChangeOfAnotherSessionIsIgnored) {
    make(record(now()));
    ASSERT_EQ(loop->start(), t::ServiceLoop::Turn::Go);
    sessions.window_fails = true;
    loop->handle(t::input::StartaFonster{"ror-1"});
    ASSERT_EQ(loop->pending_window(), std::optional<std::string>("ror-1"));
    sessions.window_fails = false;
    loop->handle(t::input::Sessionsbyte{9});
    EXPECT_TRUE(sessions.windows.empty());
    loop->handle(t::input::Sessionsbyte{2});
    EXPECT_EQ(sessions.windows, (std::vector<std::string>{"ror-1"})) << "the pending window starts";
    EXPECT_FALSE(loop->pending_window());
}

// With a record, a rejoin writes the new time and also updates the record the loop holds.
TEST_F(LoopFixture, RejoinRewritesTheTimeOnlyWithARecord) {
    make(record(now()));
    ASSERT_EQ(loop->start(), t::ServiceLoop::Turn::Go);
    loop->handle(t::input::Handelse{h::Ateranslot{now() + 7}});
    EXPECT_EQ(system.journal.back(), "write " + std::to_string(now() + 7));
    EXPECT_EQ(loop->record()->senast_ansluten, now() + 7);
}

// OverleverOmstart makes the loop read the record again through read_record. The reread record
// grants SurviveReboot, so the shutdown waits for restart even though the initial record did not
// grant it.
TEST_F(LoopFixture, TheRecordReadAgainDecidesTheShutdown) {
    make(record(now()));
    ASSERT_EQ(loop->start(), t::ServiceLoop::Turn::Go);
    system.reread = record(now(), {ConsentKind::SurviveReboot});
    loop->handle(t::input::OverleverOmstart{});
    EXPECT_EQ(loop->handle(t::input::Handelse{h::Nedstangning{}}), t::ServiceLoop::Turn::Go);
    EXPECT_TRUE(loop->awaiting_restart());
    // A rejoin during the wait is still written down; a stop request still ends it.
    loop->handle(t::input::Handelse{h::Ateranslot{now() + 1}});
    EXPECT_EQ(system.journal.back(), "write " + std::to_string(now() + 1));
    EXPECT_EQ(loop->handle(t::input::Handelse{h::StoppBegart{}}), t::ServiceLoop::Turn::Stop);
}

// Rereading yields no record, so the loop drops its own. The journal stays empty, showing that
// neither a write nor a report happened.
TEST_F(LoopFixture, RejoinWithoutARecordWritesNothing) {
    make(record(now()));
    ASSERT_EQ(loop->start(), t::ServiceLoop::Turn::Go);
    system.reread = std::nullopt;
    loop->handle(t::input::OverleverOmstart{});
    loop->handle(t::input::Handelse{h::Ateranslot{now() + 7}});
    EXPECT_TRUE(system.journal.empty());
    // Without a record nothing lets an agent run any more.
    EXPECT_EQ(loop->handle(t::input::Handelse{h::AgentDog{}}), t::ServiceLoop::Turn::Stop);
}

// A record aged kRecordLifetime - 10 s expires 10 s from now. That instant becomes the deadline,
// and reaching it stops the loop with STOP_PENDING then clean-up.
TEST_F(LoopFixture, AStaleRecordEndsTheSessionAtItsDeadline) {
    make(record(now() - (t::kRecordLifetime - 10)));
    ASSERT_EQ(loop->start(), t::ServiceLoop::Turn::Go);
    ASSERT_EQ(loop->deadline(), clock.now() + std::chrono::seconds(10));
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(loop->on_deadline(), t::ServiceLoop::Turn::Stop);
    EXPECT_EQ(system.journal, (std::vector<std::string>{"STOP_PENDING 0", "cleanup"}));
}

// The die lambda kills the current agent, waits for it to exit and reports its pid. An exit report
// for pid -5 is not the current agent's and is ignored. The first two quick deaths restart at
// once; the third waits 1 s and the next waits 2 s. After the clock moves on by kQuickExit, the
// agent no longer counts as quick and restarts at once.
TEST_F(LoopFixture, AnAgentThatKeepsDyingIsStartedAgainAfterGrowingPauses) {
    make(record(now()));
    ASSERT_EQ(loop->start(), t::ServiceLoop::Turn::Go);
    auto die = [&] {
        const int pid = loop->agent()->handle.pid();
        (void)loop->agent()->handle.kill();
        loop->agent()->handle.wait_for(std::chrono::milliseconds(5000));
        return loop->handle(t::input::AgentAvslutad{pid});
    };
    // An old agent's end is not the current one's.
    loop->handle(t::input::AgentAvslutad{-5});
    EXPECT_EQ(sessions.agents_started, 1);
    die();
    die();
    EXPECT_EQ(sessions.agents_started, 3) << "the first quick ends restart at once";
    die();
    EXPECT_EQ(sessions.agents_started, 3) << "the third waits";
    ASSERT_EQ(loop->deadline(), clock.now() + std::chrono::seconds(1));
    clock.advance(std::chrono::seconds(1));
    loop->on_deadline();
    EXPECT_EQ(sessions.agents_started, 4);
    die();
    ASSERT_EQ(loop->deadline(), clock.now() + std::chrono::seconds(2)) << "the pause doubles";
    clock.advance(std::chrono::seconds(2));
    loop->on_deadline();
    EXPECT_EQ(sessions.agents_started, 5);
    clock.advance(t::kQuickExit);
    die();
    EXPECT_EQ(sessions.agents_started, 6) << "an agent that lived a while restarts at once";
}

// ---------------------------------------------------------------- clean-up

struct CleanupCase {
    // Case label, streamed on failure.
    const char* name;
    // Contents written to sas-original before clean-up.
    std::optional<std::string> sas_original;  // none: no file
    // The first port call expected, either "set <n>" or "delete".
    std::string expected_sas;
    // Makes the firewall port fail, to show the later steps still run.
    bool firewall_fails;
    // Whether clean-up should also remove the service.
    ravlon_guest::stadning::ServiceToo service;
};

// Port calls come in a fixed order: SAS restore, firewall rule, reboot deletion of the executable,
// then of the install directory, and service removal only for ServiceToo::Yes. A failing firewall
// call and a reboot deletion that always fails do not stop the later calls. "0\n" restores the
// value 0, while "saknades", a missing file or an empty file delete the value.
TEST(Cleanup, EveryStepRunsWhateverFailedBefore) {
    using ravlon_guest::stadning::ServiceToo;
    const std::vector<CleanupCase> cases = {
        {"digit zero is written back", "0\n", "set 0", false, ServiceToo::Yes},
        {"saknades deletes the value", "saknades", "delete", true, ServiceToo::Yes},
        {"a missing file deletes the value", std::nullopt, "delete", false, ServiceToo::Yes},
        // A failed install's clean-up leaves a registration it did not make.
        {"an empty file deletes the value", "", "delete", true, ServiceToo::No},
    };
    for (const auto& c : cases) {
        ravlon_grund::testing::TempDir dir;
        const auto prot = dir / "ravlon";
        std::filesystem::create_directory(prot);
        // Seeds the protected directory; clean-up must remove the record, customer-session file
        // and X-LOGG.TXT, and keep the two logs and the installers' lock.
        for (const char* name : {"ravlon-tjanst-logg.txt", "ravlon-agent-logg.txt", "ravlon-aterkomst",
                                 "ravlon-kundsession", "X-LOGG.TXT", "ravlon-installation.las"})
            std::ofstream(prot / name) << "x";
        if (c.sas_original) std::ofstream(prot / "sas-original") << *c.sas_original;
        std::vector<std::string> calls;
        ravlon_guest::stadning::CleanupPorts p;
        p.sas_original_path = [&]() -> std::optional<std::filesystem::path> { return prot / "sas-original"; };
        p.set_sas_policy = [&](std::uint32_t v) {
            calls.push_back("set " + std::to_string(v));
            return ravlon_grund::Result<void>{};
        };
        p.delete_sas_value = [&] {
            calls.push_back("delete");
            return ravlon_grund::Result<void>{};
        };
        p.delete_firewall_rule = [&]() -> ravlon_grund::Result<void> {
            calls.push_back("firewall");
            if (c.firewall_fails) return ravlon_grund::fail("regeln finns inte");
            return {};
        };
        p.protected_dir = [&]() -> std::optional<std::filesystem::path> { return prot; };
        p.installed_exe_path = []() -> std::optional<std::filesystem::path> { return "/opt/q/ravlon/ravlon-guest"; };
        p.install_dir = []() -> std::optional<std::filesystem::path> { return "/opt/q/ravlon"; };
        p.delete_at_reboot = [&](const std::filesystem::path& path) -> ravlon_grund::Result<void> {
            calls.push_back("reboot-delete " + path.string());
            // Always fails, so the test shows that the service removal after it is still called.
            return ravlon_grund::fail("MoveFileExW misslyckades: nej");
        };
        p.remove_old_service = [&] {
            calls.push_back("remove service");
            return ravlon_grund::Result<void>{};
        };
        // Collects log lines so each message can be counted.
        ravlon_grund::log::Capture capture;
        ravlon_guest::stadning::cleanup(p, c.service);
        std::vector<std::string> expected = {c.expected_sas, "firewall", "reboot-delete /opt/q/ravlon/ravlon-guest",
                                             "reboot-delete /opt/q/ravlon"};
        if (c.service == ServiceToo::Yes) expected.push_back("remove service");
        EXPECT_EQ(calls, expected) << c.name;
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(prot)) left.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before comparing.
        std::sort(left.begin(), left.end());
        // The installers' lock stays with the logs: an installer may wait on it.
        EXPECT_EQ(left, (std::vector<std::string>{"ravlon-agent-logg.txt", "ravlon-installation.las",
                                                  "ravlon-tjanst-logg.txt"}))
            << c.name;
        EXPECT_EQ(capture.find("återställde SAS-policyn").size(), 1u) << c.name;
        EXPECT_EQ(capture.find("behöll loggarna för felsökning, raderade nyckeln").size(), 1u) << c.name;
        EXPECT_EQ(capture.find("schemalade borttagning av programfilerna vid nästa omstart").size(), 1u) << c.name;
        // The firewall failure is logged exactly when the port failed.
        EXPECT_EQ(capture.find("kunde inte ta bort brandväggsregeln").size(), c.firewall_fails ? 1u : 0u) << c.name;
        EXPECT_EQ(capture.find("städningen klar").size(), 1u) << c.name;
    }
}

}  // namespace
