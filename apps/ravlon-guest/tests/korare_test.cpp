/*
 * Tests for run_connection, using fake signalling, a fake peer connection and a fake clock, so
 * reconnect windows, retries and deadlines are checked without real waiting. FakeSignaling serves
 * scripted steps from two queues: `attempts` answers the first read after each websocket connect,
 * and `waits` answers every later read. FakeConnection scripts peer set-up failures and the
 * control loop's outcome. Each test sets these scripts, runs through the fixture's run helper, and
 * checks the RunResult, the NextStep left in `next`, the fakes' counters, captured log lines and
 * written files. The last test drives wait_for_end_session directly on a channel queue.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kund/korare.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"
#include "styrloop/samtycken.hpp"

namespace m = ravlon_guest::main;
namespace ui = ravlon_guest::ui;
namespace reboot = ravlon_guest::reboot;
namespace sig = ravlon_transport::signaling;
namespace rlog = ravlon_grund::log;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using ravlon_proto::proto::ConsentKind;
using namespace std::chrono_literals;
using Instant = m::Instant;
using ravlon_grund::testing::FakeClock;

namespace {

// What the server does next.
struct Step {
    // Message returns `msg` and Fail returns `err`. Silence advances the fake clock by the read's
    // timeout, and Block suspends on a 30 s asio steady_timer; both then report a disconnect.
    // Silence is the default, so `Step{}` is a silent read.
    enum Kind { Message, Fail, Silence, Block } kind = Silence;
    sig::ServerMessage msg{};
    sig::SignalingError err{};
};
// Builders for scripted steps: a server message, a signalling failure, a refusal with code and
// text, or a lost connection.
Step say(sig::ServerMessage::Kind k) { return {Step::Message, sig::ServerMessage{std::move(k)}, {}}; }
Step fail(sig::SignalingError::Kind k) { return {Step::Fail, {}, sig::SignalingError{std::move(k)}}; }
Step refuse(sig::ErrorCode code, std::string text) { return fail(sig::SignalingError::Refused{code, std::move(text)}); }
Step lost() { return fail(sig::SignalingError::Disconnected{}); }
// A join answer for session 42 that carries a new reconnect key; later tests check that this key,
// not the old one, ends up in the written records.
Step accepted(std::string key) { return say(sig::ServerMessage::JoinAccepted{sig::SessionId{42}, {}, std::move(key)}); }
Step returned() { return say(sig::ServerMessage::PeerReturned{{}}); }

// A joined client for session 42 with the given key; the default `join` hands out "key-1", which
// saved_record also holds.
sig::SignalingClient client_with(std::string key) {
    sig::SignalingClient c;
    c.session = sig::SessionId{42};
    c.reconnect_key = std::move(key);
    return c;
}

// Scripted signalling. Each websocket connect starts an attempt, and only the read right after it
// draws from `attempts`. Sent keys, join codes and leaves are recorded for the assertions.
class FakeSignaling final : public m::SignalingPort {
public:
    explicit FakeSignaling(FakeClock& c) : clock(c) {}
    FakeClock& clock;
    // Tests replace this to make the code join fail; it is reset to the default for every table
    // row.
    std::function<sig::SignalingResult<sig::SignalingClient>()> join = [] { return client_with("key-1"); };
    std::deque<Step> attempts;  // the answer to each reconnect
    std::deque<Step> waits;     // what follows a rejoin; empty: nothing more comes
    std::vector<std::uint32_t> join_codes;
    std::vector<std::string> keys_sent;
    int leaves = 0;

    asio::awaitable<sig::SignalingResult<sig::SignalingClient>> join_session(std::string, std::uint32_t code) override {
        join_codes.push_back(code);
        co_return join();
    }
    asio::awaitable<sig::SignalingResult<sig::WebSocket>> connect_websocket(
        std::string, std::chrono::steady_clock::duration) override {
        // Each connect costs one fake second, so attempt counts show up in the clock.
        clock.advance(1s);
        // Marks the next read as the answer to this reconnect attempt.
        in_attempt_ = true;
        co_return sig::WebSocket();
    }
    asio::awaitable<sig::SignalingResult<void>> say_hello(sig::WebSocket&,
                                                          std::chrono::steady_clock::duration) override {
        co_return sig::SignalingResult<void>{};
    }
    asio::awaitable<sig::SignalingResult<void>> send_client_message(sig::WebSocket&, sig::ClientMessage msg) override {
        if (auto* r = std::get_if<sig::ClientMessage::Reconnect>(&msg.kind)) keys_sent.push_back(r->key);
        co_return sig::SignalingResult<void>{};
    }
    asio::awaitable<sig::SignalingResult<sig::ServerMessage>> receive_server_message(
        sig::WebSocket&, std::chrono::steady_clock::duration timeout) override {
        // The flag is consumed by the first read, so a connect draws at most one step from
        // `attempts`.
        const bool attempt = in_attempt_;
        in_attempt_ = false;
        auto& from = attempt ? attempts : waits;
        Step step;
        // An empty `attempts` leaves the default Silence step, so an unanswered attempt times out.
        // An empty `waits` turns into Block, a connection that stays open but sends nothing.
        if (!from.empty()) {
            step = std::move(from.front());
            from.pop_front();
        } else if (!attempt) {
            step.kind = Step::Block;  // alive, but nothing comes
        }
        switch (step.kind) {
            case Step::Message: co_return std::move(step.msg);
            case Step::Fail: co_return tl::unexpected(std::move(step.err));
            case Step::Block: {
                auto executor = co_await asio::this_coro::executor;
                asio::steady_timer timer(executor, 30s);
                co_await timer.async_wait(asio::use_awaitable);
                break;
            }
            case Step::Silence: clock.advance(timeout); break;
        }
        // Reached only after Silence or Block, because Message and Fail return earlier.
        co_return tl::unexpected(sig::SignalingError{sig::SignalingError::Disconnected{}});
    }
    asio::awaitable<void> leave_and_close(sig::SignalingClient) override {
        ++leaves;
        co_return;
    }

private:
    bool in_attempt_ = false;
};

// A peer failure of the given kind with no extra detail; the kind decides how the runner treats
// it.
m::SessionError peer_error(m::PeerFailure::Kind kind, std::string text) {
    return m::SessionError::peer(m::PeerFailure{kind, std::nullopt}, std::move(text));
}

// Scripted peer connection. Each connect takes the next outcome from `connects`, and each live
// peer runs `loop` and counts leave, close and stop calls on this object.
class FakeConnection final : public m::PeerPort {
public:
    // Each connect pops one entry; nullopt, or an empty queue, means the connection comes up.
    std::deque<std::optional<m::SessionError>> connects;  // none or empty: connected
    std::function<m::RunResult(m::ReturnData&, m::RunContext&)> loop = [](m::ReturnData&, m::RunContext&) {
        return m::RunResult("Klart.");
    };
    bool end_session_queued = false;
    std::vector<std::uint32_t> codes;
    int leaves = 0, closes = 0, stops = 0;

    struct Live final : m::LivePeer {
        explicit Live(FakeConnection& f) : fake(f) {}
        FakeConnection& fake;
        // Asserts the 300 ms limit the runner passes and answers from `end_session_queued`, which
        // turns a break into the technician's end.
        asio::awaitable<bool> wait_for_end_session(m::Clock&, std::chrono::milliseconds limit) override {
            EXPECT_EQ(limit, 300ms);
            co_return fake.end_session_queued;
        }
        asio::awaitable<void> leave(m::Clock&, std::chrono::milliseconds limit) override {
            // Asserts the 2000 ms limit given to a leave.
            EXPECT_EQ(limit, 2000ms);
            ++fake.leaves;
            co_return;
        }
        asio::awaitable<void> close() override {
            ++fake.closes;
            co_return;
        }
        asio::awaitable<m::RunResult> run_session_loop(m::ReturnData& data, m::RunContext& ctx) override {
            co_return fake.loop(data, ctx);
        }
        void stop_session_resources() override { ++fake.stops; }
    };

    asio::awaitable<tl::expected<std::unique_ptr<m::LivePeer>, m::SessionError>> connect(sig::SignalingClient,
                                                                                         std::uint32_t code) override {
        // Records the numeric code each connect receives, so tests can check how the record's text
        // code is parsed back.
        codes.push_back(code);
        if (!connects.empty()) {
            auto e = std::move(connects.front());
            connects.pop_front();
            if (e) co_return tl::unexpected(std::move(*e));
        }
        co_return std::make_unique<Live>(*this);
    }
};

// A saved return record for the test server with key "key-1", code "12345678" and the given
// consents.
reboot::Aterkomst saved_record(std::vector<ConsentKind> granted = {}) {
    return reboot::Aterkomst{"wss://signal.test/ws", "key-1", "12345678", std::move(granted), 1};
}

class Korare : public ::testing::Test {
protected:
    // Wires every fake into deps and redirects the return files into the temp dir.
    // restore_given_consents only records what it is handed, and t0 is the base for all deadline
    // checks.
    void SetUp() override {
        deps.signaling = &signaling;
        deps.connection = &connection;
        deps.clock = &clock;
        deps.endpoint = "wss://signal.test/ws";
        deps.protected_return_file = dir / "skyddad-aterkomst";
        deps.traces =
            reboot::RestartTraces{dir / "ravlon-aterkomst", dir / "ravlon.desktop", fs::path("/opt/ravlon-guest")};
        deps.restore_given_consents = [this](ui::SharedUiState&, const ui::WeakCommandSender&,
                                             const std::vector<ConsentKind>& c) { restored.push_back(c); };
        t0 = clock.now();
    }

    // A fresh command queue per run. With `agent`, a service sender collects the messages to the
    // service. With `cancel`, Cancel is already queued before the runner starts. `next` is cleared
    // so that a plan from an earlier run is never read.
    m::RunResult run(m::SessionStart start, bool agent = false, bool cancel = false) {
        auto [sender, receiver] = ui::command_queue();
        std::optional<m::ServiceSender> service;
        if (agent) service = [this](m::TjanstMeddelande msg) { service_messages.push_back(msg); };
        m::SessionHandles handles{state, sender.downgrade(), nullptr, service};
        next.reset();
        m::RunContext ctx{handles, receiver, next};
        if (cancel) sender.send(ui::SessionCommand{ui::SessionCommand::Cancel{}});
        return ravlon_grund::testing::run(m::run_connection(std::move(start), ctx, deps));
    }

    // Reads a whole file into a string, for parsing the written return records.
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    ravlon_grund::testing::TempDir dir{"ravlon-korare"};
    FakeClock clock;
    FakeSignaling signaling{clock};
    FakeConnection connection;
    m::RunnerDeps deps;
    std::shared_ptr<ui::SharedUiState> state = std::make_shared<ui::SharedUiState>();
    m::NextStep next;
    std::vector<std::vector<ConsentKind>> restored;
    std::vector<m::TjanstMeddelande> service_messages;
    Instant t0;
};

// Start helpers: a join by code, with 12345678 by default, or a rejoin from a saved record.
m::SessionStart code_start(std::uint32_t c = 12345678) { return m::SessionStart{m::SessionStart::Code{c}}; }
m::SessionStart record_start(reboot::Aterkomst r = saved_record()) {
    return m::SessionStart{m::SessionStart::ReturnRecord{std::move(r)}};
}

}  // namespace

// One row per scenario: how the run starts, how the fakes are scripted, and the expected end text
// or error, reconnect deadline and retry log lines.
TEST_F(Korare, OutcomesTable) {
    const auto peer_break = [](m::ReturnData&, m::RunContext&) {
        return m::RunResult(tl::unexpected(peer_error(m::PeerFailure::Kind::Other, "sändningen misslyckades")));
    };
    struct Row {
        const char* name;
        std::function<m::SessionStart()> start;
        std::function<void()> script;
        std::string text;                                  // the end text, when `error` is empty
        std::string error;                                 // the error with its causes
        std::optional<std::chrono::seconds> reconnect_at;  // NextStep Reconnect, its deadline from t0
        std::vector<std::string> retries;                  // `forsok` of the retry lines
        std::string success_forsok;                        // of the success-after-retries line
    };
    // Rows that expect an error leave `text` empty; rows that expect a plan leave both `text` and
    // `error` empty.
    const Row rows[] = {
        {"code joins and runs", [] { return code_start(); }, [] {}, "Klart.", "", {}, {}, ""},
        {"wrong code",
         [] { return code_start(); },
         [&] {
             signaling.join = [] {
                 return sig::SignalingResult<sig::SignalingClient>(tl::unexpected(sig::SignalingError{
                     sig::SignalingError::Refused{sig::ErrorCode::InvalidCode, "Ingen session har den koden"}}));
             };
         },
         "",
         "kunde inte ansluta: Ingen session har den koden",
         {},
         {},
         ""},
        {"rejoin after two failures",
         [] { return record_start(); },
         [&] {
             // Two lost attempts log retries 1 and 2, and the third attempt is accepted, so the
             // success line says 3. The PeerAway read while waiting does not end the wait;
             // PeerReturned does.
             signaling.attempts = {lost(), lost(), accepted("key-2")};
             signaling.waits = {say(sig::ServerMessage::PeerAway{}), returned()};
         },
         "Klart.",
         "",
         {},
         {"1", "2"},
         "3"},
        {"rejoin answered as reconnected",
         [] { return record_start(); },
         [&] {
             // A Reconnected answer counts as success on the first attempt, so no retry line is
             // logged.
             signaling.attempts = {say(sig::ServerMessage::Reconnected{sig::SessionId{42}, {}, "key-2"})};
             signaling.waits = {returned()};
         },
         "Klart.",
         "",
         {},
         {},
         ""},
        {"rejoin answered by something else",
         [] { return record_start(); },
         [&] {
             // An unexpected message as the answer counts as a failed attempt: retry 1, then
             // success on attempt 2.
             signaling.attempts = {say(sig::ServerMessage::PeerAway{}), accepted("key-2")};
             signaling.waits = {returned()};
         },
         "Klart.",
         "",
         {},
         {"1"},
         "2"},
        {"rejoin refused",
         [] { return record_start(); },
         [&] { signaling.attempts = {refuse(sig::ErrorCode::InvalidCode, "okänd nyckel")}; },
         "Sessionen är avslutad.",
         "",
         {},
         {},
         ""},
        {"busy server is asked again",
         [] { return record_start(); },
         [&] {
             // RateLimited and Internal refusals are retried, while the InvalidCode refusal in the
             // row above ends the session at once.
             signaling.attempts = {refuse(sig::ErrorCode::RateLimited, "för många"),
                                   refuse(sig::ErrorCode::Internal, "fel"), accepted("key-2")};
             signaling.waits = {returned()};
         },
         "Klart.",
         "",
         {},
         {"1", "2"},
         "3"},
        {"rejoin never answered",
         [] { return record_start(); },
         [&] { signaling.attempts = std::deque<Step>(30, Step{}); },
         "",
         "kunde inte återansluta till teknikern: anslutningen bröts",
         {},
         {"1", "2", "3", "4", "5", "6"},
         ""},
        {"technician never returns",
         [] { return record_start(); },
         [&] { signaling.attempts = {accepted("key-2")}; },
         "",
         "Teknikern kom inte tillbaka.",
         {},
         {},
         ""},
        {"technician left while away",
         [] { return record_start(); },
         [&] {
             signaling.attempts = {accepted("key-2")};
             // A Signal read while the technician is away is passed over, and PeerLeft ends the
             // run with the technician's end text.
             signaling.waits = {say(sig::ServerMessage::Signal{}), say(sig::ServerMessage::PeerLeft{"klar"})};
         },
         "Teknikern avslutade sessionen.",
         "",
         {},
         {},
         ""},
        {"server error while waiting",
         [] { return record_start(); },
         [&] {
             signaling.attempts = {accepted("key-2")};
             // A server Error while waiting ends the run the same way as the technician leaving.
             signaling.waits = {say(sig::ServerMessage::Error{sig::ErrorCode::InvalidCode, "borta"})};
         },
         "Teknikern avslutade sessionen.",
         "",
         {},
         {},
         ""},
        {"signalling lost while waiting",
         [] { return record_start(); },
         [&] {
             signaling.attempts = {accepted("key-2"), accepted("key-3")};
             // The Reconnected read is passed over. The lost read makes the runner connect again,
             // which draws the second attempt (key-3), and the next wait read is PeerReturned. No
             // retry lines appear, since the loss came while waiting, not during an attempt.
             signaling.waits = {say(sig::ServerMessage::Reconnected{}), lost(), returned()};
         },
         "Klart.",
         "",
         {},
         {},
         ""},
        {"technician away during the first set-up",
         [] { return code_start(); },
         [&] { connection.connects = {peer_error(m::PeerFailure::Kind::MotpartenBorta, "borta")}; },
         "",
         "",
         1800s,
         {},
         ""},
        {"set-up fails again inside the window",
         [&] {
             // A plan whose deadline is t0 + 100 s. A set-up failure inside it keeps that deadline
             // instead of opening a fresh window.
             return m::SessionStart{m::ReconnectPlan{saved_record(), t0 + 100s}};
         },
         [&] {
             signaling.attempts = {accepted("key-2")};
             signaling.waits = {returned()};
             connection.connects = {peer_error(m::PeerFailure::Kind::Other, "ICE misslyckades")};
         },
         "",
         "",
         100s,
         {},
         ""},
        {"set-up fails on a first join",
         [] { return code_start(); },
         [&] { connection.connects = {peer_error(m::PeerFailure::Kind::Other, "ICE misslyckades")}; },
         "",
         "Förbindelsen kom inte upp: ICE misslyckades",
         {},
         {},
         ""},
        {"pairing proof fails inside the window",
         [] { return record_start(); },
         [&] {
             signaling.attempts = {accepted("key-2")};
             signaling.waits = {returned()};
             // A verification failure ends the run even inside the window, with no new plan.
             connection.connects = {peer_error(m::PeerFailure::Kind::Verification, "fingeravtrycket stämmer inte")};
         },
         "",
         "Förbindelsen kom inte upp: fingeravtrycket stämmer inte",
         {},
         {},
         ""},
        {"certificate mismatch inside the window ends without retry",
         [] { return record_start(); },
         [&] {
             signaling.attempts = {accepted("key-2")};
             signaling.waits = {returned()};
             // A certificate mismatch also ends without a plan, with its own lead text before the
             // cause.
             connection.connects = {peer_error(m::PeerFailure::Kind::CertificateMismatch, "certifikatet stämmer inte")};
         },
         "",
         std::string(m::kCertificateMismatchText) + ": certifikatet stämmer inte",
         {},
         {},
         ""},
        {"technician left during set-up",
         [] { return code_start(); },
         [&] { connection.connects = {peer_error(m::PeerFailure::Kind::PeerLeft, "lämnade")}; },
         "Teknikern avslutade sessionen.",
         "",
         {},
         {},
         ""},
        {"break during the session",
         [] { return code_start(); },
         [&] { connection.loop = peer_break; },
         "",
         "",
         1800s,
         {},
         ""},
        {"break with EndSession queued",
         [] { return code_start(); },
         [&] {
             // With EndSession already queued, the break is read as the technician ending the
             // session.
             connection.loop = peer_break;
             connection.end_session_queued = true;
         },
         "Teknikern avslutade sessionen.",
         "",
         {},
         {},
         ""},
        {"break inside a record's window keeps it",
         [] { return record_start(); },
         [&] {
             // A break after a rejoin from a record keeps the record's window, 300 s here, instead
             // of a fresh one.
             signaling.attempts = {accepted("key-2")};
             signaling.waits = {returned()};
             connection.loop = peer_break;
         },
         "",
         "",
         300s,
         {},
         ""},
        {"other errors of the loop stay",
         [] { return code_start(); },
         [&] {
             // A plain session error from the loop is returned unchanged, and no plan is made.
             connection.loop = [](m::ReturnData&, m::RunContext&) {
                 return m::RunResult(tl::unexpected(m::SessionError("protokollfel")));
             };
         },
         "",
         "protokollfel",
         {},
         {},
         ""},
    };
    // Each row starts from the same state: the clock at t0, empty step queues, the default join
    // and a new FakeConnection. A fresh log capture starts just before the run.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock.set(t0);
        signaling.attempts.clear();
        signaling.waits.clear();
        signaling.join = [] { return client_with("key-1"); };
        connection = FakeConnection();
        row.script();
        rlog::Capture capture;
        auto result = run(row.start());
        // An empty `error` means the row expects success with `text`.
        if (row.error.empty()) {
            ASSERT_TRUE(result) << result.error().error.display();
            EXPECT_EQ(*result, row.text);
        } else {
            ASSERT_FALSE(result) << *result;
            EXPECT_EQ(result.error().error.display(), row.error);
        }
        // A plan must carry the row's deadline relative to t0, and the connection must have been
        // dropped without a leave.
        if (row.reconnect_at) {
            ASSERT_TRUE(next && std::holds_alternative<m::ReconnectPlan>(*next));
            EXPECT_EQ(std::get<m::ReconnectPlan>(*next).deadline, t0 + *row.reconnect_at);
            EXPECT_EQ(connection.leaves, 0);  // dropped without a leave
        } else {
            EXPECT_FALSE(next);
        }
        // Gathers the `forsok` field of each retry log line, in order, to compare with the row's
        // list.
        std::vector<std::string> retries;
        for (const auto& r : capture.find("återanslutningen kom inte fram, försöker igen om 2s"))
            retries.push_back(r.get("forsok"));
        EXPECT_EQ(retries, row.retries);
        auto success = capture.find("återanslutningen kom fram efter omförsök");
        EXPECT_EQ(success.empty() ? "" : success[0].get("forsok"), row.success_forsok);
        // Every field of every captured log record is checked for "key-", so no reconnect key is
        // ever logged.
        for (const auto& r : capture.records())
            for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find("key-"), std::string::npos) << r.message;
    }
}

TEST_F(Korare, ReconnectWindowsAreSettings) {
    // The first value is the window for a saved record and the second (`fresh`) is the window for
    // a break in a session started with a code.
    deps.windows = m::ReconnectWindows{5s, 20s};

    // A saved record's window: the technician is waited for 5 s.
    signaling.attempts = {accepted("key-2")};
    auto waited = run(record_start());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().error.display(), "Teknikern kom inte tillbaka.");
    // The wait ended exactly at t0 + 5 s, although connect_websocket had already advanced 1 s, so
    // the window is counted from the run's start.
    EXPECT_EQ(clock.now(), t0 + 5s);

    // A break during a session started with a code: a fresh window of 20 s,
    // which the control loop's own snapshots see too.
    clock.set(t0);
    std::optional<std::chrono::seconds> seen_by_loop;
    connection.loop = [&](m::ReturnData& data, m::RunContext&) {
        // The loop sees the fresh window through ReturnData, the same 20 s that the plan gets.
        seen_by_loop = data.windows.fresh;
        return m::RunResult(tl::unexpected(peer_error(m::PeerFailure::Kind::Other, "sändningen misslyckades")));
    };
    ASSERT_TRUE(run(code_start()));
    ASSERT_TRUE(next && std::holds_alternative<m::ReconnectPlan>(*next));
    EXPECT_EQ(std::get<m::ReconnectPlan>(*next).deadline, t0 + 20s);
    EXPECT_EQ(std::get<m::ReconnectPlan>(*next).window, 20s);
    EXPECT_EQ(seen_by_loop, 20s);

    // A break before the technician came back to a saved record keeps the
    // record's window, and the plan says how long that window is.
    clock.set(t0);
    // Cleared so that the assertions below see only this run's plan.
    next.reset();
    signaling.attempts = {accepted("key-2")};
    signaling.waits = {returned()};
    ASSERT_TRUE(run(record_start()));
    ASSERT_TRUE(next && std::holds_alternative<m::ReconnectPlan>(*next));
    // The rejoin from the record keeps the record's 5 s window for the break, even though the
    // technician had returned.
    EXPECT_EQ(std::get<m::ReconnectPlan>(*next).deadline, t0 + 5s);
    EXPECT_EQ(std::get<m::ReconnectPlan>(*next).window, 5s);
}

// A run that ends normally marks the UI joined and stops, leaves and closes the peer once each.
TEST_F(Korare, JoinedSessionIsMarkedAndLeftCleanly) {
    auto result = run(code_start());
    ASSERT_TRUE(result);
    EXPECT_TRUE(state->snapshot().joined);
    EXPECT_EQ(signaling.join_codes, std::vector<std::uint32_t>{12345678});
    EXPECT_EQ(connection.stops, 1);
    EXPECT_EQ(connection.leaves, 1);
    EXPECT_EQ(connection.closes, 1);
}

// What the last technician was given stays on the ended screen, but a new
// code's session starts with nothing given and no yes of its own expected.
TEST_F(Korare, ANewCodeStartsWithNoConsentsGiven) {
    // Consents and a pending synthetic yes from before; both must be gone by the time the new
    // code's loop runs.
    state->modify([](ui::UiState& s) { s.granted_consents = {ConsentKind::View, ConsentKind::Control}; });
    ravlon_guest::samtycken::expect_synthetic(ConsentKind::View);
    std::optional<std::vector<ConsentKind>> given_in_loop;
    bool yes_expected_in_loop = true;
    connection.loop = [&](m::ReturnData& data, m::RunContext&) {
        given_in_loop = state->snapshot().granted_consents;
        yes_expected_in_loop = ravlon_guest::samtycken::take_synthetic(ConsentKind::View);
        EXPECT_TRUE(data.consents.empty());
        return m::RunResult("Klart.");
    };
    ASSERT_TRUE(run(code_start()));
    EXPECT_EQ(given_in_loop, std::optional(std::vector<ConsentKind>{}));
    EXPECT_FALSE(yes_expected_in_loop);
}

// The first attempt is lost and the retry still sends the saved key-1, because key-2 only arrives
// with the answer. Consents are restored once from the record, and the peer gets the record's code
// as a number.
TEST_F(Korare, RejoinUsesTheSavedKeyAndRestoresConsents) {
    signaling.attempts = {lost(), accepted("key-2")};
    signaling.waits = {returned()};
    ASSERT_TRUE(run(record_start(saved_record({ConsentKind::View}))));
    EXPECT_EQ(signaling.keys_sent, (std::vector<std::string>{"key-1", "key-1"}));
    EXPECT_EQ(restored, std::vector<std::vector<ConsentKind>>{{ConsentKind::View}});
    EXPECT_EQ(connection.codes, std::vector<std::uint32_t>{12345678});
}

// A seven-digit code is stored in the record zero-padded to eight digits, "01234567", and parsed
// back to 1234567 when the record is used for the rejoin.
TEST_F(Korare, ShortCodeRoundTripsThroughTheRecord) {
    connection.loop = [](m::ReturnData&, m::RunContext&) {
        return m::RunResult(tl::unexpected(peer_error(m::PeerFailure::Kind::Other, "bröts")));
    };
    ASSERT_TRUE(run(code_start(1234567)));
    ASSERT_TRUE(next);
    auto plan = std::get<m::ReconnectPlan>(std::move(*next));
    EXPECT_EQ(plan.record.code, "01234567");
    EXPECT_EQ(plan.record.reconnect_key, "key-1");
    signaling.attempts = {accepted("key-2")};
    signaling.waits = {returned()};
    connection.loop = [](m::ReturnData&, m::RunContext&) { return m::RunResult("Klart."); };
    ASSERT_TRUE(run(m::SessionStart{std::move(plan)}));
    EXPECT_EQ(connection.codes, (std::vector<std::uint32_t>{1234567, 1234567}));
}

// Runs once without and once with SurviveReboot. The return file must exist only in the second
// run, holding the key from the rejoin's answer and the record's code.
TEST_F(Korare, CustomerWritesTheReturnFileOnlyWithSurviveReboot) {
    for (bool survive : {false, true}) {
        SCOPED_TRACE(survive);
        // Removed first, so the run without SurviveReboot cannot pass because of a file left
        // behind.
        fs::remove(*deps.traces.return_file);
        signaling.attempts = {accepted("key-2")};
        signaling.waits = {returned()};
        std::vector<ConsentKind> granted;
        if (survive) granted.push_back(ConsentKind::SurviveReboot);
        ASSERT_TRUE(run(record_start(saved_record(granted))));
        EXPECT_EQ(fs::exists(*deps.traces.return_file), survive);
        if (survive) {
            auto written = reboot::parse_aterkomst(read(*deps.traces.return_file));
            ASSERT_TRUE(written);
            EXPECT_EQ(written->reconnect_key, "key-2");
            EXPECT_EQ(written->code, "12345678");
        }
    }
}

// With the agent, the protected record is written instead of the plain return file. It keeps the
// record's server rather than deps.endpoint, carries the new key, and OverleverOmstart is sent to
// the service twice.
TEST_F(Korare, AgentKeepsTheProtectedRecordCurrent) {
    signaling.attempts = {accepted("key-2")};
    signaling.waits = {returned()};
    // The agent's own default is not where the session is.
    auto saved = saved_record();
    saved.server = "wss://kundens-server.test/ws";
    ASSERT_TRUE(run(record_start(saved), true));
    auto written = reboot::parse_aterkomst(read(*deps.protected_return_file));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->reconnect_key, "key-2");
    EXPECT_EQ(written->server, "wss://kundens-server.test/ws");
    EXPECT_EQ(service_messages, (std::vector<m::TjanstMeddelande>{m::TjanstMeddelande::OverleverOmstart,
                                                                  m::TjanstMeddelande::OverleverOmstart}));
    EXPECT_FALSE(fs::exists(*deps.traces.return_file));
}

// The rejoin is accepted, the next read blocks, and the Cancel queued before the run ends the wait
// with the cancel text and no plan.
TEST_F(Korare, CancelWhileWaitingForTheTechnician) {
    signaling.attempts = {accepted("key-2")};
    signaling.waits = {Step{Step::Block, {}, {}}};
    auto result = run(record_start(), false, true);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "Du avbröt sessionen.");
    EXPECT_FALSE(next);
}

// EndSession anywhere in the queued messages makes the wait return true. A queue holding only Ping
// returns false after the full 300 ms of fake time, and a closed empty queue returns false, with
// its time not checked.
TEST(WaitForEndSession, Table) {
    namespace webrtc = ravlon_transport::webrtc;
    namespace proto = ravlon_proto::proto;
    // Encodes a control message the way it would arrive on the channel, as raw bytes.
    auto bytes_of = [](const proto::ControlMessage& msg) {
        proto::Bytes out;
        proto::encode_control_message(msg, out);
        return webrtc::Bytes(out.begin(), out.end());
    };
    struct Case {
        std::vector<proto::ControlMessage> queued;
        bool close;
        bool expected;
    } cases[] = {
        {.queued = {proto::control::EndSession{}}, .close = false, .expected = true},
        {.queued = {proto::control::Ping{}, proto::control::EndSession{}}, .close = false, .expected = true},
        {.queued = {proto::control::Ping{}}, .close = false, .expected = false},
        {.queued = {}, .close = true, .expected = false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        ravlon_transport::channel::ChannelQueue queue;
        queue.undecodable = std::make_shared<ravlon_transport::channel::Undecodable>(ravlon_grund::real_clock());
        queue.messages = std::make_shared<webrtc::Queue<webrtc::Bytes>>(io.get_executor());
        for (const auto& msg : c.queued) {
            auto b = bytes_of(msg);
            queue.messages->push(std::move(b));
        }
        if (c.close) queue.messages->close();
        FakeClock clock;
        const auto start = clock.now();
        // The wait runs on the case's own io_context and that case's fake clock, so each case
        // starts from a fresh queue.
        const bool got = ravlon_grund::testing::run(io, m::wait_for_end_session(queue, clock));
        EXPECT_EQ(got, c.expected);
        if (!c.expected && !c.close) {
            EXPECT_EQ(clock.now(), start + 300ms);
        }
    }
}
