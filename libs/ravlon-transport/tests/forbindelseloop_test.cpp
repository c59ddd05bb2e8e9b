/*
 * Tests run_connection_loop and ConnectionLoop, the coroutine that serves an established peer
 * connection. It takes turns between signalling items from a SignalLink, PeerEvents from the
 * connection and ConnectionCommands from a queue until one of them ends the connection. FakeLink,
 * FakePc and FakeStats fill the roles of the WebSocket side, the WebRTC connection and its
 * statistics. Harness wires them into LoopParts, spawns the loop on its own io_context and gives
 * inputs one at a time, polling after each so that every input is fully handled before the next.
 * Cases check the log lines, what was sent, the single exit byte and whether the signalling client
 * was handed back.
 */
#include "ravlon_transport/peer/forbindelseloop.hpp"

#include <atomic>
#include <algorithm>
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ravlon_grund/blockerande.hpp"
#include "ravlon_grund/log.hpp"

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using namespace ravlon_transport;
using namespace ravlon_transport::peer;
using signaling::ClientMessage;
using signaling::SignalEvent;
using signaling::SignalingError;
using webrtc::PeerConnectionState;

namespace {

// The WebSocket side: items the test puts in, and what the loop sent.
struct FakeLink : SignalLink {
    // The test pushes items here. try_next reports `ended` only once the queue is closed and also
    // drained, so items left in a closed queue are still delivered first.
    webrtc::Queue<SignalItem> items;
    // `sent` and `destroyed` point into the harness or the test's locals, which must outlive the
    // link. The destructor sets *destroyed, so tests can see that the loop dropped the link.
    std::vector<std::string>* sent;
    bool stall = false;       // sends never finish
    bool fail_sends = false;  // sends fail at once
    bool* destroyed;

    FakeLink(asio::any_io_executor ex, std::vector<std::string>* s, bool* d) : items(ex), sent(s), destroyed(d) {}
    ~FakeLink() override { *destroyed = true; }

    asio::awaitable<std::optional<SignalItem>> next() override { co_return co_await items.pop(); }
    std::optional<SignalItem> try_next(bool& ended) override {
        if (auto i = items.try_pop()) return i;
        ended = items.is_closed() && items.size() == 0;
        return std::nullopt;
    }
    // A stalled send waits on a one-hour timer, so only the loop's own send timeout can end it. A
    // failing send returns Disconnected and records nothing.
    asio::awaitable<signaling::SignalingResult<void>> send(ClientMessage msg) override {
        if (stall) {
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
        }
        if (fail_sends) co_return tl::unexpected(SignalingError{SignalingError::Disconnected{}});
        sent->push_back(signaling::serialize_client_message(msg));
        co_return signaling::SignalingResult<void>{};
    }
    // With fail_sends the leave frame is left out, but "close" is always recorded, so "leave"
    // cases expect either both entries or "close" alone.
    asio::awaitable<void> leave_and_close() override {
        // As the real client: leave, then the close frame, failures ignored.
        if (!fail_sends) sent->push_back(R"({"type":"leave"})");
        sent->push_back("close");
        co_return;
    }
    // The reconnect key "tillbaka" lets tests tell that the client the loop handed back came from
    // this link.
    std::optional<SignalingClient> take_client() override {
        SignalingClient c;
        c.reconnect_key = "tillbaka";
        return c;
    }
};

// Every operation succeeds at once, and the state always reads Connected. Only mid "0" maps to an
// m-line (index 0), and there is one remote media section. A candidate for any other mid, or for
// an m-line index of 1 or more, therefore cannot be placed. `added` records what actually reached
// the stack.
struct FakePc : webrtc::PeerConnection {
    webrtc::Queue<PeerEvent> ev;
    webrtc::Queue<webrtc::RemoteTrack> tr;
    std::vector<std::pair<std::uint16_t, std::string>> added;
    std::atomic<bool> closed{false};
    explicit FakePc(asio::any_io_executor ex) : ev(ex), tr(ex) {}

    webrtc::Queue<PeerEvent>& events() override { return ev; }
    webrtc::Queue<webrtc::RemoteTrack>& tracks() override { return tr; }
    asio::awaitable<ravlon_grund::Result<void>> set_remote_description(std::string, std::string) override {
        co_return ravlon_grund::Result<void>{};
    }
    asio::awaitable<ravlon_grund::Result<void>> set_local_description(std::string, std::string) override {
        co_return ravlon_grund::Result<void>{};
    }
    asio::awaitable<ravlon_grund::Result<std::string>> create_offer() override { co_return std::string(); }
    asio::awaitable<ravlon_grund::Result<std::string>> create_answer() override { co_return std::string(); }
    bool has_remote_description() const override { return true; }
    std::optional<std::string> local_description() const override { return std::nullopt; }
    std::size_t remote_media_count() const override { return 1; }
    std::optional<std::uint16_t> remote_mline_for_mid(std::string_view mid) const override {
        if (mid == "0") return 0;
        return std::nullopt;
    }
    ravlon_grund::Result<void> add_ice_candidate(std::uint16_t mline, const std::string& c) override {
        added.emplace_back(mline, c);
        return {};
    }
    ravlon_grund::Result<webrtc::DataChannelPtr> create_data_channel(const std::string&) override {
        return ravlon_grund::fail("nej");
    }
    ravlon_grund::Result<std::shared_ptr<webrtc::ScreenTrack>> add_screen_track(
        const webrtc::ScreenTrackSettings&) override {
        return ravlon_grund::fail("nej");
    }
    PeerConnectionState state() const override { return PeerConnectionState::Connected; }
    ravlon_grund::Result<webrtc::Bytes> remote_certificate_der() const override { return ravlon_grund::fail("nej"); }
    // `closed` is atomic because tests read it after the loop has torn the connection down.
    void close() override { closed = true; }
};

// Every drop snapshot or ICE failure report asks for one report, so `requests` counts how many of
// them were taken.
struct FakeStats : webrtc_stats::StatsSource {
    int requests = 0;
    asio::awaitable<webrtc_stats::Report> report() override {
        ++requests;
        co_return webrtc_stats::Report{};
    }
};

// These helpers wrap a payload in the SignalingResult layers the link delivers; signal_error
// builds the failed form instead.
SignalItem event(SignalEvent::Kind k) {
    return SignalItem{signaling::SignalingResult<SignalEvent>{SignalEvent{std::move(k)}}};
}
SignalItem signal(signaling::SignalPayload::Kind k) {
    return event(SignalEvent::Signal{signaling::SignalPayload{std::move(k)}});
}
SignalItem signal_error(SignalingError e) {
    return SignalItem{signaling::SignalingResult<SignalEvent>{tl::unexpected(std::move(e))}};
}

// One input of a case: given to the loop only after it dealt with the one before.
struct Input {
    // The target selects which queue the input goes to. `signal` is used only for Signal, `event`
    // only for Event, and `expect` only for Command.
    enum Target { Command, Signal, Event, CloseEvents, CloseSignals, Leave } target;
    std::optional<SignalItem> signal = {};
    std::optional<PeerEvent> event = {};
    bool expect = false;
};
Input cmd_expect(bool b) { return Input{Input::Command, {}, {}, b}; }
Input sig(SignalItem i) { return Input{Input::Signal, std::move(i)}; }
Input peer_event(PeerEvent e) { return Input{Input::Event, {}, std::move(e)}; }

struct Harness {
private:
    // Filled while `commands` and `exits` are initialised, so declared first.
    std::optional<ravlon_grund::Receiver<ConnectionCommand>> cmd_rx_;
    // The constructor moves these into LoopParts and then resets them, so the harness keeps only
    // the command sender and the exit receiver.
    std::optional<ravlon_grund::Sender<ConnectionExit>> exit_tx_;

public:
    asio::io_context io;
    std::vector<std::string> sent;
    bool link_gone = false;
    // `io` is declared before `pc`, so the executor exists when the connection's queues are built.
    std::shared_ptr<FakePc> pc = std::make_shared<FakePc>(io.get_executor());
    std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();
    FakeLink* link = nullptr;
    ravlon_grund::Sender<ConnectionCommand> commands;
    ravlon_grund::Receiver<ConnectionExit> exits;
    bool finished = false;
    std::optional<SignalingClient> returned;
    std::optional<ravlon_grund::Receiver<Done>> leave_done;

    static Harness* make(LoopOptions options = {}, bool start = true) { return new Harness(options, start); }

    // Unless `start`, the loop's first turn waits for the first settle().
    Harness(LoopOptions options, bool start) : commands(init_cmd()), exits(init_exit()) {
        // The raw `link` pointer stays usable only while the loop owns the link; tests write
        // through it only before the loop can end.
        auto l = std::make_unique<FakeLink>(io.get_executor(), &sent, &link_gone);
        link = l.get();
        LoopParts parts{std::move(l), pc, stats, std::move(*cmd_rx_), std::move(*exit_tx_)};
        cmd_rx_.reset();
        exit_tx_.reset();
        // The completion handler rethrows any exception so it surfaces in the test. `returned`
        // holds whatever client the loop handed back; it is empty for exits that give none.
        asio::co_spawn(io, run_connection_loop(std::move(parts), options),
                       [this](std::exception_ptr e, std::optional<SignalingClient> c) {
                           if (e) std::rethrow_exception(e);
                           finished = true;
                           returned = std::move(c);
                       });
        // When `start` is false nothing runs yet, so several inputs can be queued before the
        // loop's first turn, as EveryBranchCanComeFirst needs.
        if (start) settle();
    }

    void settle() {
        // restart is needed because an io_context that ran out of ready work stays stopped. poll
        // runs only handlers that are ready and never waits on timers.
        io.restart();
        io.poll();
    }

    void give(Input in) {
        switch (in.target) {
            case Input::Command: (void)send_expect(in.expect); break;
            case Input::Signal: link->items.push(std::move(*in.signal)); break;
            case Input::Event: pc->ev.push(std::move(*in.event)); break;
            case Input::CloseEvents: pc->ev.close(); break;
            case Input::CloseSignals: link->items.close(); break;
            // make_leave pairs the command with a completion receiver. The receiver is kept so
            // tests can check that the leave finished.
            case Input::Leave: {
                auto [c, done] = make_leave();
                leave_done.emplace(std::move(done));
                (void)commands.try_send(std::move(c));
                break;
            }
        }
        settle();
    }

    bool send_expect(bool b) {
        // The send fails once the loop has ended and its receiver is gone, which the table test
        // checks after each finished case.
        return commands.try_send(ConnectionCommand{ConnectionCommand::ExpectReturn{b}}).has_value();
    }

    // Lets timers run out (short in the cases that use them).
    void run_out() {
        io.restart();
        // Runs until there is no work left or 20 s pass, so short timeouts get to fire.
        io.run_for(std::chrono::seconds(20));
    }

    std::optional<int> exit_byte() {
        // Returns the ConnectionExit as an int, or nullopt when nothing is pending; a second call
        // shows whether more than one exit was written.
        auto e = exits.try_recv();
        if (!e) return std::nullopt;
        return static_cast<int>(*e);
    }

private:
    ravlon_grund::Sender<ConnectionCommand> init_cmd() {
        auto [tx, rx] = ravlon_grund::unbounded_queue<ConnectionCommand>();
        cmd_rx_.emplace(std::move(rx));
        return tx;
    }
    ravlon_grund::Receiver<ConnectionExit> init_exit() {
        auto [tx, rx] = ravlon_grund::unbounded_queue<ConnectionExit>();
        exit_tx_.emplace(std::move(tx));
        return std::move(rx);
    }
};

// A host candidate whose address is accepted. The overlay_candidate line differs only in its
// address, and the "overlay candidate dropped" case shows the loop discards it.
const std::string candidate_text = "candidate:1 1 UDP 2122252543 10.200.0.2 50000 typ host";
const std::string overlay_candidate = "candidate:1 1 UDP 2122252543 100.100.1.1 50000 typ host";

}  // namespace

TEST(ConnectionLoop, EachInputGivesItsLineAndExit) {
    using SP = signaling::SignalPayload;
    struct Case {
        std::string name;
        std::vector<Input> inputs;
        std::optional<int> exit;  // none: still running
        std::string line;         // a message that must appear ("" none)
        rlog::Level level = rlog::Level::Debug;
        std::string field = "", value = "";  // a field of that line
        std::vector<std::string> sent = {};
        bool client_back = false;
    };
    // Exit bytes in this table: PeerAway without a restart gives 0 and with a restart gives 1, and
    // both hand the client back. A peer leaving or a leave command gives 2. Everything that loses
    // the connection (a signalling error, a closed reader, Failed, Closed, a closed event queue,
    // PeerReturned) gives 3.
    const std::vector<Case> cases = {
        {"late candidate added",
         {sig(signal(SP::IceCandidate{candidate_text, "0", std::nullopt}))},
         std::nullopt,
         "motpartens ICE-kandidat",
         rlog::Level::Debug,
         "candidate",
         candidate_text},
        {"overlay candidate dropped",
         {sig(signal(SP::IceCandidate{overlay_candidate, std::nullopt, 0}))},
         std::nullopt,
         "motpartens Tailscale-kandidat kastas",
         rlog::Level::Debug,
         "candidate",
         overlay_candidate},
        {"candidate of no section",
         {sig(signal(SP::IceCandidate{candidate_text, "9", std::nullopt}))},
         std::nullopt,
         "sen ICE-kandidat kunde inte läggas till"},
        {"offer while connected",
         {sig(signal(SP::Offer{"v=0", {1, 2}}))},
         std::nullopt,
         "signal efter uppkoppling, kastas"},
        {"bekraftelse while connected",
         {sig(signal(SP::Bekraftelse{}))},
         std::nullopt,
         "signal efter uppkoppling, kastas"},
        {"a skipped frame", {sig(SignalItem{SignalSkipped{}})}, std::nullopt, ""},
        {"technician away", {sig(event(SignalEvent::PeerAway{false}))}, 0, "", rlog::Level::Debug, "", "", {}, true},
        {"technician restarting",
         {sig(event(SignalEvent::PeerAway{true}))},
         1,
         "",
         rlog::Level::Debug,
         "",
         "",
         {},
         true},
        {"technician returned",
         {sig(event(SignalEvent::PeerReturned{}))},
         3,
         "handskakningen började om oväntat, ansluter igen",
         rlog::Level::Info},
        {"technician left", {sig(event(SignalEvent::PeerLeft{}))}, 2, "motparten lämnade signaleringen"},
        {"signalling error",
         {sig(signal_error(SignalingError{SignalingError::Malformed{"x"}}))},
         3,
         "signaleringen stängdes",
         rlog::Level::Debug,
         "err",
         "obegripligt svar från servern: x"},
        {"signal reader ended",
         {Input{Input::CloseSignals}},
         3,
         "signaleringen stängdes",
         rlog::Level::Debug,
         "err",
         "anslutningen bröts"},
        {"own candidate",
         {peer_event(webrtc::LocalCandidate{candidate_text, "0", 0, std::nullopt})},
         std::nullopt,
         "egen ICE-kandidat",
         rlog::Level::Debug,
         "candidate",
         candidate_text,
         {R"({"type":"signal","signal":"ice_candidate","candidate":")" + candidate_text +
          R"(","sdp_mid":"0","sdp_mline_index":0})"}},
        {"data channel", {peer_event(webrtc::DataChannelPtr{})}, std::nullopt, ""},
        {"disconnected",
         {peer_event(PeerConnectionState::Disconnected)},
         std::nullopt,
         "förbindelsens tillstånd ändrades",
         rlog::Level::Debug,
         "state",
         "Disconnected"},
        {"disconnected then connected",
         {peer_event(PeerConnectionState::Disconnected), peer_event(PeerConnectionState::Connected)},
         std::nullopt,
         ""},
        {"failed",
         {peer_event(PeerConnectionState::Failed)},
         3,
         "förbindelsen gick ner",
         rlog::Level::Debug,
         "state",
         "Failed"},
        {"closed",
         {peer_event(PeerConnectionState::Closed)},
         3,
         "förbindelsen gick ner",
         rlog::Level::Debug,
         "state",
         "Closed"},
        {"event queue closed", {Input{Input::CloseEvents}}, 3, ""},
        {"expect return",
         {cmd_expect(true)},
         std::nullopt,
         "",
         rlog::Level::Debug,
         "",
         "",
         {R"({"type":"expect_return","expect":true})"}},
        {"leave", {Input{Input::Leave}}, 2, "", rlog::Level::Debug, "", "", {R"({"type":"leave"})", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rlog::Capture cap;
        std::unique_ptr<Harness> h(Harness::make());
        for (const auto& in : c.inputs) h->give(in);
        EXPECT_EQ(h->exit_byte(), c.exit);
        EXPECT_EQ(h->finished, c.exit.has_value());
        // A second read must find nothing, because each loop writes at most one exit.
        EXPECT_EQ(h->exit_byte(), std::nullopt) << "one exit byte only";
        if (!c.line.empty()) {
            auto lines = cap.find(c.line);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, c.level);
            EXPECT_EQ(lines[0].target, "ravlon_transport::peer");
            if (!c.field.empty()) {
                EXPECT_EQ(lines[0].get(c.field), c.value);
            }
        }
        EXPECT_EQ(h->sent, c.sent);
        EXPECT_EQ(h->returned.has_value(), c.client_back);
        if (c.client_back) {
            EXPECT_EQ(h->returned->reconnect_key, "tillbaka");
        }
        // After the end, the link has been destroyed and commands are refused.
        if (h->finished) {
            EXPECT_TRUE(h->link_gone) << "the loop drops the connection at its end";
            EXPECT_FALSE(h->send_expect(true)) << "commands after the end fail";
        }
    }
}

TEST(ConnectionLoop, LateCandidatesReachTheStackOnlyWhenUsable) {
    using SP = signaling::SignalPayload;
    std::unique_ptr<Harness> h(Harness::make());
    h->give(sig(signal(SP::IceCandidate{overlay_candidate, std::nullopt, 0})));
    h->give(sig(signal(SP::IceCandidate{candidate_text, "0", std::nullopt})));
    h->give(sig(signal(SP::IceCandidate{candidate_text, std::nullopt, 3})));
    ASSERT_EQ(h->pc->added.size(), 1u);
    EXPECT_EQ(h->pc->added[0], (std::pair<std::uint16_t, std::string>{0, candidate_text}));
}

TEST(ConnectionLoop, DropSnapshotsOnDisconnectedAndFailedOnly) {
    struct Case {
        std::vector<PeerConnectionState> states;
        int snapshots;
    };
    // Disconnected and Failed each take one snapshot. A recovery to Connected, Closed, Connecting
    // and New take none.
    const Case cases[] = {
        {{PeerConnectionState::Disconnected, PeerConnectionState::Connected}, 1},
        {{PeerConnectionState::Disconnected, PeerConnectionState::Failed}, 2},
        {{PeerConnectionState::Closed}, 0},
        {{PeerConnectionState::Connecting, PeerConnectionState::New}, 0},
    };
    for (const auto& c : cases) {
        std::unique_ptr<Harness> h(Harness::make());
        for (auto s : c.states) h->give(peer_event(s));
        EXPECT_EQ(h->stats->requests, c.snapshots);
    }
}

TEST(ConnectionLoop, SendFailuresAndStalls) {
    struct Case {
        std::string name;
        bool stall;
        Input input;
        int exit;  // -1: still running
        std::string line;
    };
    const Case cases[] = {
        {"own candidate fails", false, peer_event(webrtc::LocalCandidate{candidate_text, "0", 0, std::nullopt}), 3, ""},
        {"own candidate stalls", true, peer_event(webrtc::LocalCandidate{candidate_text, "0", 0, std::nullopt}), 3, ""},
        {"expect return fails", false, cmd_expect(false), -1, "kunde inte tala om återkomsten"},
        {"expect return stalls", true, cmd_expect(false), 3, "kunde inte tala om återkomsten"},
        {"leave fails", false, Input{Input::Leave}, 2, ""},
        {"leave stalls", true, Input{Input::Leave}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rlog::Capture cap;
        LoopOptions options;
        // A 20 ms send timeout lets run_out end stalled sends quickly.
        options.send_timeout = std::chrono::milliseconds(20);
        std::unique_ptr<Harness> h(Harness::make(options));
        h->link->stall = c.stall;
        // Each case either stalls or fails, never both.
        h->link->fail_sends = !c.stall;
        h->give(c.input);
        if (c.stall) h->run_out();
        // Outcomes: a failed or stalled own candidate ends the loop as lost (3). A failed
        // expect-return only warns and the loop keeps running, but a stalled one ends it. A leave
        // always exits with 2 and still completes.
        EXPECT_EQ(h->exit_byte(), c.exit < 0 ? std::nullopt : std::optional<int>(c.exit));
        if (!c.line.empty()) {
            ASSERT_EQ(cap.find(c.line).size(), 1u);
            EXPECT_EQ(cap.find(c.line)[0].level, rlog::Level::Warn);
        }
        if (c.input.target == Input::Leave) {
            ASSERT_TRUE(h->leave_done);
            EXPECT_TRUE(h->leave_done->try_recv()) << "the leave completes even when the server cannot be told";
        }
    }
}

// The loop's waits run on the real clock: a turn comes every second under a
// five-second limit, far inside it even on a busy machine, and the turns
// together outlast it, so a wait that did not start again would run out.
constexpr auto kSilenceLimit = std::chrono::seconds(5);
constexpr auto kTurnEvery = std::chrono::seconds(1);
constexpr int kTurns = 6;

TEST(ConnectionLoop, SilenceEndsTheLoopButEveryTurnRestartsTheWait) {
    LoopOptions options;
    options.read_timeout = kSilenceLimit;
    rlog::Capture cap;
    // The limit is 5 s and the turns come 1 s apart for 6 s in all. Without a restart after each
    // turn the wait would already have run out.
    std::unique_ptr<Harness> h(Harness::make(options));
    // Turns that come from elsewhere keep the signalling wait from running out.
    for (int i = 0; i < kTurns; ++i) {
        h->io.restart();
        h->io.run_for(kTurnEvery);
        h->give(peer_event(PeerConnectionState::Connected));
    }
    EXPECT_FALSE(h->finished);
    // With no more turns, the silence runs out: the loop exits lost and logs the closed reader's
    // error text.
    h->run_out();
    EXPECT_EQ(h->exit_byte(), 3);
    ASSERT_EQ(cap.find("signaleringen stängdes").size(), 1u);
    EXPECT_EQ(cap.find("signaleringen stängdes")[0].get("err"), "anslutningen bröts");
}

TEST(ConnectionLoop, LeaveReportsTheExitBeforeItCompletes) {
    std::unique_ptr<Harness> h(Harness::make());
    auto [command, done] = make_leave();
    std::optional<int> exit_seen;
    // The watcher thread blocks until the leave completes and only then reads the exits. Seeing 2
    // therefore shows the exit was written before completion was signalled.
    std::thread watcher([&, rx = std::move(done)]() mutable {
        if (rx.recv()) {
            auto e = h->exits.try_recv();
            if (e) exit_seen = static_cast<int>(*e);
        }
    });
    ASSERT_TRUE(h->commands.try_send(std::move(command)));
    // The loop runs on this thread while the watcher waits on the other.
    h->settle();
    watcher.join();
    EXPECT_EQ(exit_seen, 2);
    EXPECT_EQ(h->sent, (std::vector<std::string>{R"({"type":"leave"})", "close"}));
}

TEST(ConnectionLoop, ReleasingTheConnection) {
    for (const bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "inside the runtime" : "outside the runtime");
        asio::io_context io;
        std::vector<std::string> sent;
        bool link_gone = false;
        auto pc = std::make_shared<FakePc>(io.get_executor());
        // No statistics source is given here, so no drop snapshots are taken.
        auto loop = ConnectionLoop::start(
            io.get_executor(), std::make_unique<FakeLink>(io.get_executor(), &sent, &link_gone), pc, nullptr);
        io.poll();
        EXPECT_TRUE(send_expect_return(*loop, true));
        io.restart();
        io.poll();
        EXPECT_EQ(sent.size(), 1u);
        if (inside) {
            // Released inside the runtime, the loop also closes the connection. Released outside
            // it, the link is still dropped but pc->closed stays false, as the expectation below
            // checks.
            asio::post(io, [&] { loop.reset(); });
        } else {
            loop.reset();
        }
        io.restart();
        // At most 200 turns of up to 50 ms each, about 10 s, stopping as soon as the expected
        // teardown is seen.
        for (int i = 0; i < 200 && !(link_gone && (!inside || pc->closed)); ++i)
            io.run_one_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(link_gone) << "the loop was aborted";
        EXPECT_EQ(pc->closed.load(), inside);
    }
}

// A finished connection must leave nothing waiting in the runtime: the
// session's thread ends only when its runtime runs dry.
TEST(ConnectionLoop, ThePathMonitorEndsWithTheLoop) {
    asio::io_context io;
    std::vector<std::string> sent;
    bool link_gone = false;
    auto pc = std::make_shared<FakePc>(io.get_executor());
    auto stats = std::make_shared<FakeStats>();
    LoopOptions options;
    // The first sample is taken at once and the next comes an hour later. run_for returning with
    // the io_context stopped therefore shows that the hour-long wait was cancelled.
    options.path_monitor = natvag::MonitorTiming{std::chrono::seconds(0), std::chrono::hours(1)};
    auto loop = ConnectionLoop::start(
        io.get_executor(), std::make_unique<FakeLink>(io.get_executor(), &sent, &link_gone), pc, stats, options);
    for (int i = 0; i < 200 && stats->requests == 0; ++i) io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_EQ(stats->requests, 1) << "the monitor took its first sample";
    loop.reset();
    io.restart();
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped()) << "something still waits after the loop was dropped";
    EXPECT_TRUE(link_gone);
}

// Statistics gathered on a pool thread, as the stack's are, that answer only
// when the test lets them.
struct SlowStats : webrtc_stats::StatsSource {
    // The job captures its own copy of the latch pointer, so the latch stays alive while the pool
    // thread waits. The test releases it at the end.
    std::shared_ptr<std::latch> answer = std::make_shared<std::latch>(1);
    std::atomic<int> requests{0};
    ravlon_grund::BlockingPool pool{"prov-statistik", 1};
    asio::awaitable<webrtc_stats::Report> report() override {
        ++requests;
        auto job = [answer = answer] {
            answer->wait();
            return webrtc_stats::Report{};
        };
        co_return co_await pool.run_cancellable(std::move(job));
    }
};

// A statistics request that hangs (a network cut, a stopping pipeline) must
// not keep the monitor, and with it the connection, past the connection's end.
TEST(ConnectionLoop, ThePathMonitorWaitingForStatisticsEndsWithTheLoop) {
    asio::io_context io;
    std::vector<std::string> sent;
    bool link_gone = false;
    auto pc = std::make_shared<FakePc>(io.get_executor());
    auto stats = std::make_shared<SlowStats>();
    LoopOptions options;
    options.path_monitor = natvag::MonitorTiming{std::chrono::seconds(0), std::chrono::hours(1)};
    auto loop = ConnectionLoop::start(
        io.get_executor(), std::make_unique<FakeLink>(io.get_executor(), &sent, &link_gone), pc, stats, options);
    for (int i = 0; i < 200 && stats->requests == 0; ++i) io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_EQ(stats->requests, 1) << "the monitor asked for its first sample";
    // The loop is released from inside the runtime while the monitor still waits for the blocked
    // job.
    asio::post(io, [&] { loop.reset(); });
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(io.stopped()) << "the monitor still waits for its sample after the loop was dropped";
    EXPECT_TRUE(pc->closed) << "the connection was closed once the monitor had gone";
    // A use count of 1 means only the test still holds the statistics, even though the pool job is
    // still blocked.
    EXPECT_EQ(stats.use_count(), 1) << "nothing of the connection holds the statistics any more";
    // Releasing the latch lets the blocked pool job return before the source is destroyed.
    stats->answer->count_down();
}

TEST(ConnectionLoop, ExpectReturnAfterTheEndFails) {
    asio::io_context io;
    std::vector<std::string> sent;
    bool link_gone = false;
    auto pc = std::make_shared<FakePc>(io.get_executor());
    auto loop = ConnectionLoop::start(io.get_executor(),
                                      std::make_unique<FakeLink>(io.get_executor(), &sent, &link_gone), pc, nullptr);
    // Closing the event queue ends the loop as Lost. After that, send_expect_return fails with
    // ConnectionFailed and no client is handed back.
    pc->ev.close();
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(loop->exits.try_recv(), ConnectionExit::Lost);
    auto r = send_expect_return(*loop, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PeerError{PeerError::ConnectionFailed{}});
    EXPECT_FALSE(loop->returned_client.try_recv());
}

TEST(ConnectionLoop, IceFailureReportOnlyForTimeoutAndConnectionFailed) {
    struct Case {
        PeerError error;
        int requests;
    };
    // The error always comes back unchanged. Statistics are requested and the failure report is
    // logged only for Timeout and ConnectionFailed.
    const Case cases[] = {
        {PeerError{PeerError::Timeout{}}, 1},
        {PeerError{PeerError::ConnectionFailed{}}, 1},
        {PeerError{PeerError::Verification{ravlon_crypto::VerificationError::Mismatch}}, 0},
        {PeerError{PeerError::PeerLeft{}}, 0},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        FakeStats stats;
        std::optional<PeerError> back;
        rlog::Capture cap;
        asio::co_spawn(io, natvag::report_ice_failure(c.error, stats),
                       [&](std::exception_ptr, PeerError e) { back = std::move(e); });
        io.run();
        EXPECT_EQ(back, c.error);
        EXPECT_EQ(stats.requests, c.requests);
        EXPECT_EQ(cap.find("uppkopplingen kom inte upp, ICE provade").size(), static_cast<std::size_t>(c.requests));
    }
}

TEST(ConnectionLoop, EveryBranchCanComeFirst) {
    // All three sources ready before the first turn: which one is taken first
    // is drawn anew for every loop, so over many loops each comes first.
    const std::string lines[] = {"kunde inte tala om återkomsten", "signal efter uppkoppling, kastas",
                                 "förbindelsens tillstånd ändrades"};
    std::set<std::string> first;
    // Up to 60 loops, stopping early once all three lines have been seen first. In each run only
    // the earliest of the three lines counts.
    for (int run = 0; run < 60 && first.size() < 3; ++run) {
        rlog::Capture cap;
        std::unique_ptr<Harness> h(Harness::make({}, false));
        // Failing sends make the expect-return command log its warning, which marks the command
        // branch.
        h->link->fail_sends = true;
        ASSERT_TRUE(h->send_expect(true));
        h->link->items.push(signal(signaling::SignalPayload::Bekraftelse{}));
        h->pc->ev.push(PeerConnectionState::Connecting);
        h->settle();
        for (const auto& r : cap.records()) {
            if (std::find(std::begin(lines), std::end(lines), r.message) != std::end(lines)) {
                first.insert(r.message);
                break;
            }
        }
    }
    EXPECT_EQ(first.size(), 3u);
}

// The set-up's reader reads without a limit of its own; the frames it skips
// (pings) reach the loop and start its wait afresh, and its silence ends it.
TEST(ConnectionLoop, SkippedFramesOfTheSetUpsReaderKeepTheLoopWaiting) {
    asio::io_context io;
    auto pc = std::make_shared<FakePc>(io.get_executor());
    // The set-up's client and its event queue are shared with the test, so the test can push into
    // the queue the loop reads.
    SignalFeed feed{std::make_shared<SignalingClient>(),
                    std::make_shared<webrtc::Queue<SignalItem>>(io.get_executor())};
    LoopOptions options;
    options.read_timeout = kSilenceLimit;
    auto loop = ConnectionLoop::start(io.get_executor(), feed, pc, nullptr, options);
    for (int i = 0; i < kTurns; ++i) {
        io.restart();
        io.run_for(kTurnEvery);
        // A skipped frame comes once per second for 6 s, against a limit of 5 s.
        feed.events->push(SignalItem{SignalSkipped{}});
    }
    EXPECT_FALSE(loop->exits.try_recv()) << "the pings kept it going";
    // Then the silence ends it; the bound only ends a hang.
    std::optional<ConnectionExit> exit;
    // A 60 s wall-clock bound keeps a loop that never exits from hanging the test.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!exit && std::chrono::steady_clock::now() < end) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(100));
        if (auto e = loop->exits.try_recv()) exit = *e;
    }
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, ConnectionExit::Lost);
}
