/*
 * Tests for the customer session. user_text_for_connect_error chooses the text shown after a
 * failed connect, and SessionError::refused_code finds a server refusal code inside wrapped
 * errors. run_customer_session is driven by a scripted run_connection that records what each run
 * saw. The loop takes the session lock and starts a run for each code or Resume command. It then
 * follows each run's next step, either a reconnect or a new technician. At the end it leaves a
 * final screen, clears the presentation flags and removes the restart traces.
 */
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kund/korare.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "kund/session.hpp"

namespace m = ravlon_guest::main;
namespace ui = ravlon_guest::ui;
namespace sparr = ravlon_guest::sparr;
namespace sig = ravlon_transport::signaling;
namespace rlog = ravlon_grund::log;
namespace fs = std::filesystem;
using ravlon_proto::proto::ConsentKind;
using WS = ui::WindowState;

namespace {

// Wraps a signaling Refused with the given code and text, the shape that refused_code searches
// for.
m::SessionError refused(sig::ErrorCode code, std::string text) {
    return m::SessionError::signaling(sig::SignalingError{sig::SignalingError::Refused{code, std::move(text)}});
}

}  // namespace

// Some outermost messages are shown as they are. The others are wrapped in the general
// connect-failure line with the outermost message in parentheses, and only the outermost message
// is shown. The capitalised and lowercase technician texts end up on different sides. The last row
// shows that the certificate-mismatch context is shown on its own.
TEST(UserText, Table) {
    const std::string wrap = "Kunde inte ansluta. Kontrollera koden och försök igen.\n";
    struct Case {
        m::SessionError err;
        std::string text;
    } cases[] = {
        {m::SessionError("Koden gick inte att använda"), "Koden gick inte att använda"},
        {m::SessionError("vänta och försök igen"), "vänta och försök igen"},
        {m::SessionError("kunde inte nå servern: signal.quarvell.se svarar inte"),
         "kunde inte nå servern: signal.quarvell.se svarar inte"},
        {m::SessionError("Teknikern kom inte tillbaka."), "Teknikern kom inte tillbaka."},
        {m::SessionError("teknikern kom inte"), wrap + "(teknikern kom inte)"},
        // A marker below the outermost message does not count, and the
        // causes below it are not shown.
        {refused(sig::ErrorCode::InvalidCode, "Koden finns inte").context("kunde inte ansluta"),
         wrap + "(kunde inte ansluta)"},
        {m::SessionError("nätet").context("anslutningen bröts").context("peer"), wrap + "(peer)"},
        {m::SessionError("anslutningen bröts"), wrap + "(anslutningen bröts)"},
        // A right code with a wrong certificate does not send the customer back to the code.
        {m::SessionError("certifikatet stämmer inte").context(std::string(m::kCertificateMismatchText)),
         std::string(m::kCertificateMismatchText)},
    };
    for (const auto& c : cases) EXPECT_EQ(m::user_text_for_connect_error(c.err, "quarvell.se"), c.text);
    // With an empty vendor domain, a plain message is still wrapped.
    EXPECT_EQ(m::user_text_for_connect_error(m::SessionError("x"), ""), wrap + "(x)");
}

// refused_code finds the code through any number of context layers and inside a PeerFailure's
// signaling error. A plain message has none.
TEST(SessionError, RefusalFoundUnderContextsAndInPeerFailures) {
    EXPECT_EQ(refused(sig::ErrorCode::ClientTooOld, "gammal").context("a").context("b").refused_code(),
              sig::ErrorCode::ClientTooOld);
    m::PeerFailure f{m::PeerFailure::Kind::Other,
                     sig::SignalingError{sig::SignalingError::Refused{sig::ErrorCode::UnsupportedVersion, "v"}}};
    EXPECT_EQ(m::SessionError::peer(f, "v").refused_code(), sig::ErrorCode::UnsupportedVersion);
    EXPECT_EQ(m::SessionError("Koden").refused_code(), std::nullopt);
}

namespace {

// What one scripted connection returns, and the next step it leaves in the run context.
struct ScriptedRun {
    m::RunResult result;
    m::NextStep next;
};

// A comma fold pushes the arguments in order, so the first argument is the first run the runner
// pops.
template <typename... R>
std::deque<ScriptedRun> runs_of(R&&... r) {
    std::deque<ScriptedRun> d;
    (d.push_back(std::forward<R>(r)), ...);
    return d;
}

// The outer loop with a scripted runner, a real lock under a name of its own
// and restart traces in a temporary folder.
class OuterLoop : public ::testing::Test {
protected:
    // The traces point into the temporary folder. The lock name carries the process id, so test
    // processes running side by side do not share a lock.
    void SetUp() override {
        traces.return_file = dir / "ravlon-aterkomst";
        traces.autostart_entry = dir / "ravlon.desktop";
        lock_name = std::string(R"(\\.\pipe\ravlon-kundsession-loop-)") + std::to_string(::getpid());
    }
    // Writes both trace files, so a case starts with traces present.
    void write_traces() {
        std::ofstream(*traces.return_file) << "x";
        std::ofstream(*traces.autostart_entry) << "x";
    }
    bool traces_exist() const { return fs::exists(*traces.return_file) || fs::exists(*traces.autostart_entry); }

    // Feeds `commands`, closes the queue and runs the loop to its end.
    void run(std::vector<ui::SessionCommand> commands, std::deque<ScriptedRun> runs, bool agent = false) {
        auto [sender, receiver] = ui::command_queue();
        m::SessionHandles handles{state, sender.downgrade(), nullptr, std::nullopt};
        // service is set only when agent is true, and then it records every message the loop sends
        // to it.
        if (agent) handles.service = [this](m::TjanstMeddelande msg) { service.push_back(msg); };
        m::SessionDeps deps;
        deps.traces = traces;
        deps.vendor_domain = "quarvell.se";
        // The real lock wait, under the test's own name, so the loop really holds a lock during
        // its runs.
        deps.wait_for_lock = [this] { return sparr::wait_for_session_lock({lock_name}); };
        auto script = std::make_shared<std::deque<ScriptedRun>>(std::move(runs));
        // At the start of each run the runner records the start variant, whether a second lock
        // attempt finds the lock busy, whether traces exist and which screen is shown. It then
        // marks presenting with Control and grants View, so the test can see what the loop clears
        // afterwards. Finally it pops the next scripted run, moves its next step into ctx and
        // returns its result.
        deps.run_connection = [this, script](m::SessionStart start,
                                             m::RunContext& ctx) -> boost::asio::awaitable<m::RunResult> {
            starts.push_back(start.kind.index());
            lock_busy_during_run.push_back(sparr::try_lock_customer_session({lock_name}).kind ==
                                           sparr::LockOutcome::Kind::Busy);
            traces_during_run.push_back(traces_exist());
            screens.push_back(state->snapshot().window_state);
            state->modify([](ui::UiState& s) {
                s.presenting = true;
                s.presentation_control = true;
                s.granted_consents = {ConsentKind::View};
            });
            auto r = std::move(script->front());
            script->pop_front();
            ctx.next = std::move(r.next);
            co_return std::move(r.result);
        };
        // All commands are queued before the loop starts. Destroying the only strong sender then
        // closes the queue, so the loop ends once they are handled.
        for (auto& c : commands) sender.send(std::move(c));
        { auto gone = std::move(sender); }
        ravlon_grund::testing::run(m::run_customer_session(handles, std::move(receiver), std::move(deps)));
    }

    ravlon_grund::testing::TempDir dir{"ravlon-session"};
    ravlon_guest::reboot::RestartTraces traces;
    std::string lock_name;
    std::shared_ptr<ui::SharedUiState> state = std::make_shared<ui::SharedUiState>();
    std::vector<std::size_t> starts;
    std::vector<bool> lock_busy_during_run;
    std::vector<bool> traces_during_run;
    std::vector<WS> screens;
    std::vector<m::TjanstMeddelande> service;
};

// Indices of the SessionStart alternatives, compared with start.kind.index(): code, record, new
// technician and reconnect.
constexpr std::size_t kCode = 0, kRecord = 1, kNewTech = 2, kReconnect = 3;

ui::SessionCommand code(std::uint32_t c) { return ui::SessionCommand{ui::SessionCommand::Code{c}}; }

}  // namespace

// End text gives Ended. An error gives Failed with its text and drops the consents. ClientTooOld
// under a context gives the wrapped text, sets client_too_old and logs one line. ReconnectPlan
// gives a second run as a reconnect with the traces still present. NewTechnicianBundle gives a
// second run after the traces are gone. Every case ends with the traces, presentation flags and
// reconnect deadline cleared, and the lock free again.
TEST_F(OuterLoop, OutcomesTable) {
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    ravlon_guest::reboot::Aterkomst record{"wss://s/ws", "k", "12345678", {}, 1};
    struct Case {
        const char* name;
        std::deque<ScriptedRun> runs;
        WS screen;
        bool too_old;
        std::vector<std::size_t> starts;
        std::vector<bool> traces_during;  // restart traces present at each run's start
        bool consents_kept;
    };
    Case cases[] = {
        {"end text",
         runs_of(ScriptedRun{m::RunResult("Teknikern avslutade sessionen."), {}}),
         WS{WS::Ended{"Teknikern avslutade sessionen."}},
         false,
         {kCode},
         {true},
         true},
        {"error",
         runs_of(ScriptedRun{tl::unexpected(m::SessionError("Teknikern kom inte tillbaka.")), {}}),
         WS{WS::Failed{"Teknikern kom inte tillbaka."}},
         false,
         {kCode},
         {true},
         false},
        {"deep client_too_old",
         runs_of(ScriptedRun{
             tl::unexpected(refused(sig::ErrorCode::ClientTooOld, "För gammal").context("kunde inte ansluta")), {}}),
         WS{WS::Failed{"Kunde inte ansluta. Kontrollera koden och försök igen.\n(kunde inte ansluta)"}},
         true,
         {kCode},
         {true},
         false},
        {"reconnect keeps the traces",
         runs_of(ScriptedRun{m::RunResult(""), m::NextStep(m::ReconnectPlan{record, deadline})},
                 ScriptedRun{m::RunResult("Klart."), {}}),
         WS{WS::Ended{"Klart."}},
         false,
         {kCode, kReconnect},
         {true, true},
         true},
        {"new technician clears the traces",
         runs_of(ScriptedRun{m::RunResult(""), m::NextStep(m::NewTechnicianBundle{{}, {ConsentKind::View}, 87654321})},
                 ScriptedRun{m::RunResult("Klart."), {}}),
         WS{WS::Ended{"Klart."}},
         false,
         {kCode, kNewTech},
         {true, false},
         true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh state and empty records for each case. write_traces puts back the traces that the
        // previous case's end removed.
        state = std::make_shared<ui::SharedUiState>();
        starts.clear();
        lock_busy_during_run.clear();
        traces_during_run.clear();
        screens.clear();
        write_traces();
        rlog::Capture capture;
        run({code(12345678)}, std::move(c.runs));
        auto s = state->snapshot();
        EXPECT_EQ(s.window_state, c.screen);
        EXPECT_EQ(s.client_too_old, c.too_old);
        EXPECT_EQ(starts, c.starts);
        EXPECT_EQ(traces_during_run, c.traces_during);
        EXPECT_FALSE(traces_exist());
        // Only the error and too-old cases empty the granted list; the others keep the View the
        // runner granted.
        EXPECT_EQ(s.granted_consents.empty(), !c.consents_kept);
        EXPECT_FALSE(s.presenting);
        EXPECT_FALSE(s.presentation_control);
        EXPECT_FALSE(s.reconnect_deadline);
        // Held across every run, released at the end.
        EXPECT_EQ(lock_busy_during_run, std::vector<bool>(c.starts.size(), true));
        // The test can take the lock here, so the loop released it when it ended.
        EXPECT_EQ(sparr::try_lock_customer_session({lock_name}).kind, sparr::LockOutcome::Kind::Held);
        for (const auto& screen : screens) EXPECT_EQ(screen, WS{WS::Connecting{}});
        EXPECT_EQ(capture.find("servern tar inte emot den här versionen -- kunden ombeds ladda ner på nytt").size(),
                  c.too_old ? 1u : 0u);
    }
}

// Cancel and the consent answer start nothing. The code and the Resume command each start one run,
// in queue order. With the agent slot set, one session-end message is sent per run, and the final
// screen shows the last run's end text.
TEST_F(OuterLoop, OnlyCodesAndRecordsStartSessions) {
    ravlon_guest::reboot::Aterkomst record{"wss://s/ws", "k", "12345678", {}, 1};
    run({ui::SessionCommand{ui::SessionCommand::Cancel{}}, code(11111111),
         ui::SessionCommand{ui::SessionCommand::ConsentAnswer{ConsentKind::View, true}},
         ui::SessionCommand{ui::SessionCommand::Resume{record}}},
        runs_of(ScriptedRun{m::RunResult("a"), {}}, ScriptedRun{m::RunResult("b"), {}}), true);
    EXPECT_EQ(starts, (std::vector<std::size_t>{kCode, kRecord}));
    EXPECT_EQ(service,
              (std::vector<m::TjanstMeddelande>{m::TjanstMeddelande::SessionSlut, m::TjanstMeddelande::SessionSlut}));
    EXPECT_EQ(state->snapshot().window_state, WS{WS::Ended{"b"}});
}

// A lock held elsewhere and a lock thread that fell both end in the busy
// text, with the screen on Connecting while the lock is tried, and no run.
TEST_F(OuterLoop, NoLockShowsTheBusyText) {
    // The test itself holds the lock, so it stays busy for both cases.
    auto holder = sparr::try_lock_customer_session({lock_name});
    ASSERT_EQ(holder.kind, sparr::LockOutcome::Kind::Held);
    struct Case {
        const char* what;
        std::function<sparr::LockOutcome()> wait;
    };
    const Case cases[] = {
        {"held by another session",
         [this] {
             ravlon_grund::testing::FakeClock clock;
             return sparr::wait_for_session_lock({lock_name}, clock);
         }},
        {"the lock's thread fell", []() -> sparr::LockOutcome { throw std::runtime_error("trasig"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state = std::make_shared<ui::SharedUiState>();
        auto [sender, receiver] = ui::command_queue();
        m::SessionHandles handles{state, sender.downgrade(), nullptr, std::nullopt};
        m::SessionDeps deps;
        deps.traces = traces;
        std::vector<WS> seen;
        // Records the screen at the moment of the wait, which must already be Connecting.
        deps.wait_for_lock = [&] {
            seen.push_back(state->snapshot().window_state);
            return c.wait();
        };
        int runs = 0;
        deps.run_connection = [&](m::SessionStart, m::RunContext&) -> boost::asio::awaitable<m::RunResult> {
            ++runs;
            co_return m::RunResult("x");
        };
        sender.send(code(12345678));
        { auto gone = std::move(sender); }
        ravlon_grund::testing::run(m::run_customer_session(handles, std::move(receiver), std::move(deps)));
        EXPECT_EQ(runs, 0);
        EXPECT_EQ(seen, std::vector<WS>{WS{WS::Connecting{}}});
        EXPECT_EQ(state->snapshot().window_state, WS{WS::Failed{std::string(sparr::kBusyText)}});
    }
}
