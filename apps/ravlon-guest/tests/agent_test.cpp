/*
 * Tests both ends of the customer-window pipes. It covers which clients the agent accepts on its
 * window pipe, when snapshots are written and the end is told to the service, and how picture
 * frames cross. Oversize frames are dropped with a keyframe request, slow readers are waited for,
 * and order is kept. It also covers how window messages become session commands, how the window
 * hides and restores the wallpaper while view is granted, and that the writers' bridge outlives
 * threads that cannot start. Each pipe is one connected socket pair, so writer and reader run in
 * this process and are joined before the checks.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agent/agent.hpp"
#include "fonster/fonster.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_grund/testing/tradar.hpp"
#include "skrivbordsmiljo/visning.hpp"
#include "ravlon_plattform/processer.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_plattform/trad.hpp"
#include "ravlon_proto/ror.hpp"

namespace {

namespace agent = ravlon_guest::agent;
namespace rlog = ravlon_grund::log;
namespace fonster = ravlon_guest::fonster;
namespace fr = ravlon_guest::fonsterror;
namespace ui = ravlon_guest::ui;
namespace tjanst = ravlon_guest::tjanst;
namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;
using ravlon_grund::OwnedFd;
using WS = ui::WindowState;

// On failure the test is marked failed but two empty descriptors come back, so the caller's later
// steps fail instead of the helper stopping the test.
std::pair<OwnedFd, OwnedFd> socket_pair() {
    auto pair = ravlon_plattform::ror::connected_pair();
    if (!pair) {
        ADD_FAILURE() << pair.error().display();
        return {};
    }
    OwnedFd first = std::move(pair->first);
    OwnedFd second = std::move(pair->second);
    return {std::move(first), std::move(second)};
}

// With no chosen session, only uid 1000 in session 7 passes. A refusal names the process and
// session, adds the uid only when the session matched, and says okänd when the session could not
// be read.
TEST(WindowPeer, OnlyTheSessionsUserInTheSession) {
    const agent::WindowPeerRule rule{7, 1000, std::nullopt};
    struct Case {
        const char* name;
        std::uint32_t uid;
        std::optional<std::uint32_t> session;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"the customer's window", 1000, 7, std::nullopt},
        {"another session", 1000, 8, "process 42, session 8"},
        {"outside every login", 1000, 0, "process 42, session 0"},
        {"another user in the session", 1001, 7, "process 42, session 7, uid 1001"},
        {"root in the session is not the customer either", 0, 7, "process 42, session 7, uid 0"},
        {"a session that cannot be read", 1000, std::nullopt, "process 42, session okänd"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::window_peer_refusal(rule, 42, c.uid, c.session), c.refusal) << c.name;
}

// With the chosen session {9, 1001}, each session accepts only its own user: 1000 in 7 and 1001 in
// 9. A crossed pair is refused with its uid, and a third session is refused without one.
TEST(WindowPeer, TheSessionTheServiceNowChoosesForTheCustomerIsHisToo) {
    const agent::WindowPeerRule rule{7, 1000, agent::SessionUser{9, 1001}};
    struct Case {
        const char* name;
        std::uint32_t uid;
        std::uint32_t session;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"the agent's own session", 1000, 7, std::nullopt},
        {"the chosen session's user", 1001, 9, std::nullopt},
        {"the own session's user in the chosen one", 1000, 9, "process 42, session 9, uid 1000"},
        {"the chosen session's user in the own one", 1001, 7, "process 42, session 7, uid 1001"},
        {"a third session", 1001, 8, "process 42, session 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(agent::window_peer_refusal(rule, 42, c.uid, c.session), c.refusal) << c.name;
}

// Forking clients as another uid needs root. Three root clients knock before the real window, uid
// 65534. accept_window_client must hang up on each and return the window's connection, identified
// by its pid.
TEST(WindowPeer, AForeignClientIsDisconnectedAndTheWindowTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root";
    namespace ror = ravlon_plattform::ror;
    const std::string pipe = R"(\\.\pipe\ravlon-agenttest-)" + std::to_string(::getpid());
    auto listener = ror::listen_pipe(pipe, ror::Creator::User, 4);
    ASSERT_TRUE(listener);
    const auto own = ravlon_plattform::processer::login_session(::getpid());
    ASSERT_TRUE(own);
    const agent::WindowPeerRule rule{*own, 65534, std::nullopt};
    // The client connects as `uid` and reports whether the other end closed on it (0) or stayed (1).
    // It is in the queue before the next one starts.
    auto client = [&](uid_t uid) {
        // The parent blocks on this pipe until the child has connected, so the clients stand on
        // the listener in the order they were started.
        int connected[2];
        EXPECT_EQ(::pipe(connected), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Exit codes 2 and 3 mark a failed set-up, apart from the 0 or 1 the check reads.
            if (uid != 0 && ::setresuid(uid, uid, uid) != 0) ::_exit(2);
            auto conn = ror::connect_pipe(pipe, ror::Creator::User);
            if (!conn) ::_exit(3);
            (void)!::write(connected[1], "x", 1);
            // The read gives 0 when the agent closed the connection and 1 byte when the agent
            // wrote to it, as the test does to the window at the end.
            std::uint8_t b = 0;
            ::_exit(::read(conn->get(), &b, 1) == 0 ? 0 : 1);
        }
        ::close(connected[1]);  // a child that fails ends the read too
        char b = 0;
        (void)!::read(connected[0], &b, 1);
        ::close(connected[0]);
        return pid;
    };
    // Three knock first; within one interval only the first is logged, the
    // other two once the wait has ended.
    std::vector<pid_t> intruders;
    for (int i = 0; i < 3; ++i) intruders.push_back(client(0));
    int status = 0;
    const pid_t window = client(65534);
    // Capture starts only after all clients are queued, so every captured line comes from the
    // accept call.
    rlog::Capture capture;
    ravlon_grund::testing::FakeClock clock;
    auto accepted = agent::accept_window_client(listener->get(), rule,
                                                std::chrono::steady_clock::now() + std::chrono::seconds(30), clock);
    ASSERT_TRUE(accepted);
    for (const pid_t intruder : intruders) {
        ::waitpid(intruder, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the root client was disconnected";
    }
    auto refused = capture.find("en process utanför kundens session anslöt till fönsterröret, kopplas ner");
    // Two lines are expected: antal 1 for the first refusal, logged at once, and antal 2 for the
    // two held back and logged when the wait ended.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].get("antal"), "1");
    EXPECT_EQ(refused[1].get("antal"), "2");
    auto cred = ror::peer_credentials(accepted->get());
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->pid, window);
    // The byte makes the window child's read return 1, so its exit code 1 proves its connection
    // stayed open.
    const std::uint8_t byte = 1;
    ASSERT_EQ(::write(accepted->get(), &byte, 1), 1);
    ::waitpid(window, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    // With a deadline of now and no client left in the queue, nothing is accepted.
    EXPECT_FALSE(agent::accept_window_client(listener->get(), rule, std::chrono::steady_clock::now()))
        << "nobody came in time";
}

// This test needs no root. The rule's own session is one above this process's, and this process's
// session is the chosen one with its own uid. The connection can therefore only be accepted
// through the chosen-session rule, and the info line must name that session.
TEST(WindowPeer, AWindowFromTheSessionTheServiceChoseIsTakenAndSaidSo) {
    namespace ror = ravlon_plattform::ror;
    const std::string pipe = R"(\\.\pipe\ravlon-agenttest-vald-)" + std::to_string(::getpid());
    auto listener = ror::listen_pipe(pipe, ror::Creator::User, 1);
    ASSERT_TRUE(listener);
    const auto own = ravlon_plattform::processer::login_session(::getpid());
    ASSERT_TRUE(own);
    // The agent's own session is another; this process's is the one the service chose.
    const agent::WindowPeerRule rule{*own + 1, ::geteuid(), agent::SessionUser{*own, ::geteuid()}};
    auto window = ror::connect_pipe(pipe, ror::Creator::User);
    ASSERT_TRUE(window);
    ravlon_grund::log::Capture logs;
    auto accepted =
        agent::accept_window_client(listener->get(), rule, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(accepted);
    const auto lines = logs.find("kundfönstret anslöt från kundens session");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ravlon_grund::log::Level::Info);
    EXPECT_EQ(lines[0].get("session"), std::to_string(*own));
}

// Turns a case table's expectation into text; any alternative other than SessionSlut shows as
// ReconnectAvvisad.
std::string told(const std::optional<tjanst::TjanstMeddelande>& m) {
    if (!m) return "-";
    return std::holds_alternative<tjanst::SessionSlut>(*m) ? "SessionSlut" : "ReconnectAvvisad";
}

// Each case runs a fresh tracker over a series of states. A write comes on the first step and
// after each change of window state or operator name. The service is told once on entering Ended
// or a Failed rejoin, and a later non-ended state arms the report again.
TEST(SnapshotTracker, WritesOnChangeAndTellsTheEndOnce) {
    struct Turn {
        WS::Kind state;
        std::string operator_name;
        bool written;
        std::string told;
    };
    struct Case {
        const char* name;
        std::vector<Turn> turns;
    };
    const WS::Kind connecting = WS::Connecting{};
    const WS::Kind in_session = WS::InSession{};
    const WS::Kind failed = WS::Failed{"nej"};
    const WS::Kind ended = WS::Ended{"Teknikern avslutade sessionen."};
    const std::vector<Case> cases = {
        {"the first is always written, then only changes",
         {{connecting, "", true, "-"}, {connecting, "", false, "-"}, {connecting, "Anna", true, "-"}}},
        {"a refused rejoin",
         {{connecting, "", true, "-"}, {failed, "", true, "ReconnectAvvisad"}, {failed, "", false, "-"}}},
        {"a session that ended",
         {{connecting, "", true, "-"},
          {in_session, "Anna", true, "-"},
          {ended, "Anna", true, "SessionSlut"},
          {ended, "Anna", false, "-"}}},
        {"a new session re-arms the report",
         {{in_session, "Anna", true, "-"},
          {ended, "Anna", true, "SessionSlut"},
          {connecting, "Anna", true, "-"},
          {ended, "Anna", true, "SessionSlut"}}},
    };
    const auto now = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        agent::SnapshotTracker tracker;
        int i = 0;
        for (const auto& t : c.turns) {
            ui::UiState s;
            s.window_state = WS{t.state};
            s.operator_name = t.operator_name;
            // Every step gets the same instant and an empty last argument, so only the state
            // decides each outcome.
            auto turn = tracker.step(s, now, {});
            EXPECT_EQ(turn.write.has_value(), t.written) << c.name << " turn " << i;
            EXPECT_EQ(told(turn.tell_service), t.told) << c.name << " turn " << i;
            ++i;
        }
    }
}

// The role tells the service of the end only after this wait, and the
// service then ends the agent: by then the window's pipe must hold the end.
TEST(SnapshotWriter, TheWindowHasTheEndOnceAFreshTurnIsWaitedFor) {
    auto [agent_end, window_end] = socket_pair();
    auto state = std::make_shared<ui::SharedUiState>();
    state->modify([](ui::UiState& s) { s.window_state = WS{WS::InSession{}}; });
    auto turns = std::make_shared<agent::SnapshotTurns>();
    std::atomic<bool> open{true};
    turns->begin();
    std::thread writer(
        agent::run_snapshot_writer, state, [](tjanst::TjanstMeddelande) {}, std::move(agent_end),
        [&open] { return open.load(); }, turns);
    // Returns the next decoded snapshot, or empty when no frame arrives within the idle wait; a
    // frame that does not decode fails the test.
    auto next = [&, fd = window_end.get()](rorram::Wait idle) -> std::optional<fr::Ogonblicksbild> {
        auto f = rorram::read_frame(fd, proto::kWindowCeiling, {idle, std::chrono::seconds(10)});
        if (f.status != rorram::FrameStatus::Frame) return std::nullopt;
        auto snap = fr::decode_ogonblicksbild(f.body);
        EXPECT_TRUE(snap.has_value());
        return snap ? std::optional(*snap) : std::nullopt;
    };
    auto first = next(std::chrono::seconds(10));
    ASSERT_TRUE(first);
    // The first snapshot, taken while in session, must carry no end message.
    EXPECT_FALSE(first->end_message);

    state->modify([](ui::UiState& s) { s.window_state = WS{WS::Ended{"Teknikern avslutade sessionen."}}; });
    // Only frames already in the pipe after this wait are drained, with a zero idle wait. The
    // check therefore shows the end was written before the wait returned, not just eventually.
    turns->wait_for_fresh_turn(std::chrono::seconds(30));
    // Only what is already in the pipe counts.
    std::optional<fr::Ogonblicksbild> last;
    while (auto snap = next(std::chrono::milliseconds(0))) last = std::move(snap);
    ASSERT_TRUE(last) << "nothing written after the first";
    EXPECT_EQ(last->end_message, "Teknikern avslutade sessionen.");

    // The writer's keep-running predicate now answers false, so it returns and can be joined.
    open = false;
    writer.join();
}

// A payload 64 bytes under the ceiling still fits with its framing, while a payload of exactly the
// ceiling does not and gives no body.
TEST(PictureBody, AVideoFrameAboveTheCeilingIsNotWritten) {
    struct Case {
        std::size_t bytes;
        bool written;
    };
    // The frame's encoding adds its own few bytes to the data.
    const std::vector<Case> cases = {{1000, true}, {proto::kWindowCeiling - 64, true}, {proto::kWindowCeiling, false}};
    for (const auto& c : cases) {
        fr::BildMeddelande m = fr::bild::VideoFrame{proto::Bytes(c.bytes, 7), 90, 0};
        auto body = agent::picture_body(m);
        EXPECT_EQ(body.has_value(), c.written) << c.bytes;
        if (body) {
            EXPECT_LE(body->size(), proto::kWindowCeiling);
        }
    }
}

// An over-ceiling frame is followed by a reset, and dropping the sender closes the queue, so
// run_frame_writer returns after both on this thread. Only the reset must reach the pipe. The
// dropped frame must leave a RequestKeyframe on the session queue through the weak sender.
TEST(FrameWriter, AnOversizeFrameIsDroppedAndAKeyframeAsked) {
    auto [agent_end, window_end] = socket_pair();
    auto [pictures, pictures_rx] = ravlon_grund::bounded_queue<fr::BildMeddelande>(agent::kPictureQueue);
    auto [commands, commands_rx] = ui::command_queue();
    pictures.send(fr::bild::VideoFrame{proto::Bytes(proto::kWindowCeiling + 1, 1), 1, 0});
    pictures.send(fr::bild::ViewReset{});
    { auto done = std::move(pictures); }
    agent::run_frame_writer(std::move(pictures_rx), std::move(agent_end), commands.downgrade());
    auto f = rorram::read_frame(window_end.get(), proto::kWindowCeiling);
    ASSERT_EQ(f.status, rorram::FrameStatus::Frame);
    auto m = fr::decode_bild_meddelande(f.body);
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<fr::bild::ViewReset>(*m));
    auto asked = commands_rx.try_recv();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(std::holds_alternative<ui::SessionCommand::RequestKeyframe>(asked->kind));
}

// A window busy elsewhere, starting its decoder on a loaded machine, reads
// nothing for a while; the pictures wait for it rather than end.
TEST(FrameWriter, AWindowThatReadsNothingForAWhileStillGetsEveryPicture) {
    auto [agent_end, window_end] = socket_pair();
    auto [pictures, pictures_rx] = ravlon_grund::bounded_queue<fr::BildMeddelande>(agent::kPictureQueue);
    auto [commands, commands_rx] = ui::command_queue();
    // Each fits in the pipe, all of them do not: the writer comes to wait
    // between two pictures on a pipe that takes nothing.
    constexpr int kPictures = 48;
    // Forty-eight frames of 16 KiB each, sent before the writer starts; the queue is then closed.
    for (int n = 0; n < kPictures; ++n)
        ASSERT_TRUE(pictures.send(fr::bild::VideoFrame{proto::Bytes(16 * 1024, 1), 90u * n, 0}));
    { auto done = std::move(pictures); }
    // The writer needs its own thread because it blocks on the full socket while nothing reads.
    std::thread writer(agent::run_frame_writer, std::move(pictures_rx), std::move(agent_end), commands.downgrade());
    // Longer than any short bound on the writer would wait.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    int got = 0;
    // Reads until the writer closes its end. A partial frame at that point would show the writer
    // quit mid-picture.
    for (;;) {
        auto f = rorram::read_frame(window_end.get(), proto::kWindowCeiling);
        if (f.status != rorram::FrameStatus::Frame) {
            EXPECT_FALSE(f.partial) << "the writer gave up in the middle of a picture";
            break;
        }
        ++got;
    }
    writer.join();
    // All 48 arriving proves the writer kept waiting through six idle seconds instead of dropping
    // or ending.
    EXPECT_EQ(got, kPictures);
}

// Each case runs the agent's writer against the window's real reader and view. The pointer must
// end where the last cursor move put it, a ViewReset must clear the cursor sent before it, and an
// oversize frame must cost one agent keyframe request. Tile sequence 1 then 3 must make the
// window's own reception ask for a keyframe.
TEST(PicturePath, TheAgentsPicturesReachTheWindowsViewInOrder) {
    using Moved = proto::cursor::Moved;
    auto moved = [](float x, float y) { return fr::BildMeddelande{fr::bild::Cursor{Moved{x, y}}}; };
    // A tile frame with only its sequence number set, enough to show a gap.
    auto tiles = [](std::uint64_t seq) {
        proto::TileFrame f;
        f.seq = seq;
        return fr::BildMeddelande{fr::bild::TileFrame{f}};
    };
    const fr::BildMeddelande oversize = fr::bild::VideoFrame{proto::Bytes(proto::kWindowCeiling + 1, 1), 1, 0};
    struct Case {
        const char* name;
        std::vector<fr::BildMeddelande> sent;
        std::optional<std::pair<float, float>> pointer;  // where the view's pointer ends
        std::size_t agent_keyframes;                     // asked by the agent for dropped frames
        std::size_t window_keyframes;                    // asked by the window's view
    };
    const std::vector<Case> cases = {
        {"in the order sent", {moved(1, 2), moved(3, 4)}, std::pair{3.0F, 4.0F}, 0, 0},
        {"a reset clears what came before it", {moved(1, 2), fr::bild::ViewReset{}}, std::nullopt, 0, 0},
        {"a reset does not clear what comes after it",
         {fr::bild::ViewReset{}, moved(5, 6)},
         std::pair{5.0F, 6.0F},
         0,
         0},
        {"an oversize frame is dropped and the rest goes on",
         {moved(1, 2), oversize, moved(7, 8)},
         std::pair{7.0F, 8.0F},
         1,
         0},
        {"a gap in the tile frames is answered by the window", {tiles(1), tiles(3)}, std::nullopt, 0, 1},
    };
    for (const auto& c : cases) {
        auto [agent_end, window_end] = socket_pair();
        auto [pictures, pictures_rx] = ravlon_grund::bounded_queue<fr::BildMeddelande>(agent::kPictureQueue);
        auto [commands, commands_rx] = ui::command_queue();
        for (const auto& m : c.sent) ASSERT_TRUE(pictures.send(m));
        { auto done = std::move(pictures); }
        // The writer closes its end when the queue is done, which ends the reader.
        std::thread writer(agent::run_frame_writer, std::move(pictures_rx), std::move(agent_end), commands.downgrade());

        auto view = ravlon_guest::visning::new_view_state();
        {
            // A reception long under way, so a gap may be answered at once.
            auto g = view->lock_reception();
            view->replace_reception(std::make_unique<ravlon_view::mottagning::Mottagning>(
                ravlon_view::mottagning::new_reception(std::chrono::steady_clock::now() - std::chrono::hours(1))));
        }
        std::vector<ravlon_view::mottagning::ViewReply> replies;
        fonster::PictureIntake intake(
            view, [&replies](const ravlon_view::mottagning::ViewReply& r) { replies.push_back(r); });
        // The reader runs on this thread and returns once the writer closes its end.
        fonster::run_frame_reader(window_end.get(), intake);
        writer.join();

        std::optional<std::pair<float, float>> pointer;
        {
            auto g = view->lock();
            if (auto p = view->picture().cursor_pos) pointer = std::pair{p->x, p->y};
        }
        EXPECT_EQ(pointer, c.pointer) << c.name;
        // RequestKeyframe commands can only come from the agent's writer, so their count separates
        // its requests from the view's replies counted next.
        std::size_t asked = 0;
        while (auto command = commands_rx.try_recv())
            asked += std::holds_alternative<ui::SessionCommand::RequestKeyframe>(command->kind) ? 1 : 0;
        EXPECT_EQ(asked, c.agent_keyframes) << c.name;
        EXPECT_EQ(std::count_if(replies.begin(), replies.end(), [](const auto& r) { return r.keyframe; }),
                  static_cast<std::ptrdiff_t>(c.window_keyframes))
            << c.name;
    }
}

// The reply callback sends the name of the thread it runs on. It must be the fonster-videosvar
// thread, not the test's own, and 60 s leaves room for the decoder to start.
TEST(PicturePath, TheDecodersRepliesLeaveThroughTheirOwnThread) {
    // A frame after a loss makes the decoder ask for a keyframe at once.
    auto [where, where_rx] = ravlon_grund::unbounded_queue<std::string>();
    {
        fonster::PictureIntake intake(ravlon_guest::visning::new_view_state(),
                                      [tx = where](const ravlon_view::mottagning::ViewReply& r) mutable {
                                          if (r.keyframe) tx.send(ravlon_plattform::trad::current_thread_name());
                                      });
        intake.take(fr::bild::VideoFrame{proto::Bytes{0, 0, 0, 1, 0x65, 0x88}, 90000, 1});
        auto got = where_rx.recv_for(std::chrono::seconds(60));
        ASSERT_TRUE(got) << "no keyframe request from the decoder";
        EXPECT_EQ(*got, ravlon_grund::os_thread_name("fonster-videosvar"));
    }
}

// The window sends a consent answer, a code and a cancel through run_message_writer, then both its
// queue and its socket end are closed. read_window_messages must pass on only the answer and the
// cancel. It owns commands, so the queue closes when it returns and recv ends after two.
TEST(WindowMessages, TheWindowsAnswersBecomeCommandsAndItsEndClosesTheQueue) {
    auto [agent_end, window_end] = socket_pair();
    auto [commands, commands_rx] = ui::command_queue();
    auto [window_tx, window_rx] = ui::command_queue();
    window_tx.send(ui::SessionCommand{ui::SessionCommand::ConsentAnswer{proto::ConsentKind::View, true}});
    // A code only starts a session; it never travels.
    window_tx.send(ui::SessionCommand{ui::SessionCommand::Code{12345678}});
    window_tx.send(ui::SessionCommand{ui::SessionCommand::Cancel{}});
    { auto done = std::move(window_tx); }
    fonster::run_message_writer(std::move(window_rx), window_end.get());
    // Closing the window's end lets the agent's reader meet end of stream once it has read the
    // three frames.
    window_end.reset();
    agent::read_window_messages(agent_end.get(), std::move(commands));
    std::vector<ui::SessionCommand> got;
    while (auto c = commands_rx.recv()) got.push_back(std::move(*c));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (ui::SessionCommand{ui::SessionCommand::ConsentAnswer{proto::ConsentKind::View, true}}));
    EXPECT_EQ(got[1], (ui::SessionCommand{ui::SessionCommand::Cancel{}}));
}

TEST(WindowMessages, AnUndecodableMessageEndsTheReading) {
    auto [agent_end, window_end] = socket_pair();
    auto [commands, commands_rx] = ui::command_queue();
    // A body that does not decode, followed by a valid Cancel frame that must never be read.
    const proto::Bytes bad = {42};
    ASSERT_TRUE(rorram::write_frame(window_end.get(), bad, proto::kWindowCeiling));
    const proto::Bytes good = fr::encode(fr::FonsterMeddelande{fr::fonster::Cancel{}});
    ASSERT_TRUE(rorram::write_frame(window_end.get(), good, proto::kWindowCeiling));
    agent::read_window_messages(agent_end.get(), std::move(commands));
    EXPECT_FALSE(commands_rx.recv()) << "nothing after the bad message, and the queue is closed";
}

// The desktop's wallpaper and the saved entry, in memory.
class FakeWallpaper final : public ravlon_capture::bakgrund::Environment {
public:
    // Starts with a wallpaper and no saved entry. sets records each set_wallpaper call in order,
    // so the test can count hides and restores.
    std::string wallpaper = "/bilder/strand.png";
    std::optional<std::string> saved;
    std::vector<std::string> sets;
    ravlon_grund::Result<std::string> current_wallpaper() override { return wallpaper; }
    std::optional<std::string> history_path() override { return std::nullopt; }
    bool is_regular_file(const std::string&) override { return true; }
    ravlon_grund::Result<void> set_wallpaper(const std::string& path) override {
        sets.push_back(path);
        wallpaper = path;
        return {};
    }
    ravlon_grund::Result<std::optional<std::string>> read_saved() override { return saved; }
    ravlon_grund::Result<void> save(const std::string& path) override {
        saved = path;
        return {};
    }
    ravlon_grund::Result<void> delete_saved() override {
        saved.reset();
        return {};
    }
};

// View granted hides the wallpaper, and it stays hidden while view stays granted. An end message
// restores it even with view still granted. A later granted snapshot hides it again, and losing
// view restores it.
TEST(WindowWallpaper, HiddenOnceWhileViewIsGrantedAndRestoredAfter) {
    struct Step {
        bool view;
        bool ended;
        std::string wallpaper;  // after the snapshot
    };
    const std::vector<Step> steps = {
        {false, false, "/bilder/strand.png"}, {true, false, ""}, {true, false, ""},
        {true, true, "/bilder/strand.png"},   {true, false, ""}, {false, false, "/bilder/strand.png"},
    };
    auto env = std::make_shared<FakeWallpaper>();
    fonster::WallpaperSlot slot;
    slot.env = env;
    int i = 0;
    for (const auto& step : steps) {
        fr::Ogonblicksbild snap;
        if (step.view) snap.granted_consents = {proto::ConsentKind::View};
        if (step.ended) snap.end_message = "Teknikern avslutade sessionen.";
        slot.follow(snap);
        EXPECT_EQ(env->wallpaper, step.wallpaper) << "step " << i++;
    }
    // Exactly one hide and one restore per granted stretch; repeated snapshots in the same stretch
    // set nothing.
    EXPECT_EQ(env->sets, (std::vector<std::string>{"", "/bilder/strand.png", "", "/bilder/strand.png"}))
        << "hidden once per granted stretch";
}

// An empty wallpaper with a saved entry is left from an earlier run. The first snapshot without
// view restores it and deletes the entry.
TEST(WindowWallpaper, ALeftoverHiddenWallpaperIsRestored) {
    auto env = std::make_shared<FakeWallpaper>();
    env->wallpaper = "";
    env->saved = "/bilder/strand.png";
    fonster::WallpaperSlot slot;
    slot.env = env;
    slot.follow(fr::Ogonblicksbild{});
    EXPECT_EQ(env->wallpaper, "/bilder/strand.png");
    EXPECT_FALSE(env->saved);
}

// The agent writes one snapshot and closes. The reader must return AgentGone without an end
// message and SessionOver with one. Either way the wallpaper must be restored, and the name and
// consents must be mirrored into the state.
TEST(SnapshotReader, MirrorsTheAgentAndTellsHowItEnded) {
    struct Case {
        const char* name;
        std::optional<std::string> end_message;
        fonster::ReaderEnd end;
    };
    const std::vector<Case> cases = {
        {"the agent went in the middle", std::nullopt, fonster::ReaderEnd::AgentGone},
        {"the session was over", "Teknikern avslutade sessionen.", fonster::ReaderEnd::SessionOver},
    };
    for (const auto& c : cases) {
        auto [agent_end, window_end] = socket_pair();
        fr::Ogonblicksbild snap;
        snap.operator_name = "Anna";
        snap.granted_consents = {proto::ConsentKind::View};
        snap.end_message = c.end_message;
        ASSERT_TRUE(rorram::write_frame(agent_end.get(), fr::encode(snap), proto::kWindowCeiling));
        // Closing the agent's end makes the reader meet end of stream right after the one
        // snapshot.
        agent_end.reset();
        ui::SharedUiState state;
        auto env = std::make_shared<FakeWallpaper>();
        fonster::WallpaperSlot wallpaper;
        wallpaper.env = env;
        EXPECT_EQ(fonster::run_snapshot_reader(window_end.get(), state, wallpaper), c.end) << c.name;
        EXPECT_EQ(env->wallpaper, "/bilder/strand.png") << c.name << ": restored at the end";
        auto s = state.snapshot();
        EXPECT_EQ(s.operator_name, "Anna") << c.name;
        EXPECT_EQ(s.granted_consents, std::vector<proto::ConsentKind>{proto::ConsentKind::View}) << c.name;
    }
}

// Three tile frames are queued, the channel is closed, and the picture receiver is dropped at
// once, so every forward fails. Forwarding must still read all three: one drop line at once with
// antal 1, and the other two counted into a line at the end.
TEST(AgentPictures, TileFramesWithTheWindowsQueueClosedAreDroppedAndTheForwardingGoesOn) {
    ravlon_grund::log::Capture logs;
    boost::asio::io_context io;
    ravlon_transport::channel::ChannelQueue video;
    video.undecodable = std::make_shared<ravlon_transport::channel::Undecodable>(ravlon_grund::real_clock());
    video.messages =
        std::make_shared<ravlon_transport::webrtc::Queue<ravlon_transport::webrtc::Bytes>>(io.get_executor());
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        proto::TileFrame frame;
        frame.seq = seq;
        proto::Bytes body;
        proto::encode_tile_frame(frame, body);
        video.messages->push(ravlon_transport::webrtc::Bytes(body.begin(), body.end()));
    }
    video.messages->close();
    auto [pictures, pictures_rx] = ravlon_grund::bounded_queue<fr::BildMeddelande>(agent::kPictureQueue);
    { auto window_gone = std::move(pictures_rx); }
    // Every frame is read, so the forwarding ends only with the channel; the
    // lines are counted, the first at once and the rest when it ends.
    ravlon_grund::testing::run(io, ravlon_guest::visning::forward_tile_frames(video, pictures));
    const auto dropped = logs.find("bildröret är stängt, kastar teknikerns bild");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].get("antal"), "1");
    EXPECT_EQ(dropped[1].get("antal"), "2");
}

// In a process of its own: 7 when the bridge goes on past two writers that
// could not start, each pipe closed towards the window.
[[noreturn]] void start_the_window_writers_without_room() {
    auto [view_agent, view_window] = socket_pair();
    auto [picture_agent, picture_window] = socket_pair();
    auto [pictures, pictures_rx] = ravlon_grund::bounded_queue<fr::BildMeddelande>(agent::kPictureQueue);
    auto [commands, commands_rx] = ui::command_queue();
    auto turns = std::make_shared<agent::SnapshotTurns>();
    {
        // Threads cannot be created while no_room is in scope. start_window_writers must still
        // return, and having been given the agent ends, it must leave each pipe closed.
        ravlon_grund::testing::NoRoomForThreads no_room;
        agent::start_window_writers({std::make_shared<ui::SharedUiState>(), [](tjanst::TjanstMeddelande) {},
                                     std::move(view_agent), std::move(picture_agent), std::move(pictures_rx),
                                     commands.downgrade(), [] { return true; }, turns});
    }
    std::uint8_t byte = 0;
    // A read of 0 bytes on both window ends shows each writer's pipe end was closed rather than
    // left open.
    const bool closed = ::read(view_window.get(), &byte, 1) == 0 && ::read(picture_window.get(), &byte, 1) == 0;
    // std::_Exit ends the child at once without running destructors or test teardown, so the exit
    // code alone carries the result.
    std::_Exit(closed ? 7 : 2);
}

TEST(AgentWindowWriters, WritersThatCannotStartAreLeftOutAndTheBridgeGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs room of its own for a thread";
#endif
    // The threadsafe style runs the death test's child by re-running this test binary, instead of
    // forking a process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_the_window_writers_without_room(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
