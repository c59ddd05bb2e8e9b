// The control loop over the transport's own channel reader, with turns so
// short that its control wait loses most races, while the technician's
// messages arrive from another thread (as from GStreamer's) after random
// pauses: every message is handled, in order. A wake-up lost anywhere on the
// way leaves a session waiting for ever (ctest's timeout ends it).

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_proto/codec.hpp"
#include "ravlon_transport/peer/channel.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "styrloop_fakes.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
namespace sl = ravlon_guest::styrloop;
namespace ui = ravlon_guest::ui;
namespace webrtc = ravlon_transport::webrtc;
namespace channel = ravlon_transport::channel;
using fakes::ArrivingChannel;
using ravlon_grund::Result;

// 20 sessions of 40 pings each; every session runs with fresh random pauses from the same
// generator.
constexpr int kSessions = 20;
constexpr std::uint64_t kPings = 40;

// The loop's connection port as the real one reads it: through the channel
// queue and its reader task.
struct ChannelConn final : sl::ControlChannel {
    // data is declared before queue, so it is built first and the queue's reader is opened on an
    // existing channel.
    explicit ChannelConn(asio::any_io_executor ex)
        : data(std::make_shared<ArrivingChannel>(ex, "ravlon.control")),
          queue(channel::open_channel_queue(ex, data, channel::make_unread_budget())) {}
    std::shared_ptr<ArrivingChannel> data;
    channel::ChannelQueue queue;
    // Nonces of every Pong sent, in send order; the test expects exactly 0..39.
    std::vector<std::uint64_t> pongs;
    // Messages the loop hands back through unread, served ahead of the channel queue.
    std::deque<proto::ControlMessage> unread_;
    // Nothing in this test sends on it, so receive_exit waits until the queue yields no value.
    std::pair<ravlon_grund::Sender<std::uint8_t>, ravlon_grund::Receiver<std::uint8_t>> exits =
        ravlon_grund::unbounded_queue<std::uint8_t>();

    // Every send succeeds; only pongs are recorded.
    asio::awaitable<Result<void>> send(const proto::GuestMessage& m) override {
        if (const auto* pong = std::get_if<proto::guest::Pong>(&m)) pongs.push_back(pong->nonce);
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> send_input(const proto::InputEvent&) override { co_return Result<void>{}; }
    // Handed-back messages come first, so one the loop took in a lost race is not lost behind
    // newer arrivals.
    asio::awaitable<std::optional<proto::ControlMessage>> receive_control() override {
        if (!unread_.empty()) {
            auto m = std::move(unread_.front());
            unread_.pop_front();
            co_return m;
        }
        // Otherwise reads through the transport's own reader over the channel queue, as the real
        // connection does.
        co_return co_await ravlon_transport::peer::receive_control_messages(queue);
    }
    asio::awaitable<std::uint8_t> receive_exit() override {
        auto v = co_await exits.second.async_recv();
        // A receive that yields no value is reported as exit code 3.
        co_return v.value_or(3);
    }
    Result<void> expect_return(bool) override { return {}; }
    bool has_video_track() const override { return false; }
    // push_front: the message handed back last is read first.
    void unread(proto::ControlMessage m) override { unread_.push_front(std::move(m)); }
};

TEST(StyrloopRace, MessagesFromAnotherThreadAreAllHandledWhileTheControlWaitLosesRaces) {
    // A fixed seed keeps the pauses the same from run to run.
    std::mt19937 rng(20261213);
    for (int session = 0; session < kSessions; ++session) {
        // A fresh io_context per session, so each session's run ends on its own work running out.
        asio::io_context io;
        ChannelConn conn(io.get_executor());
        fakes::Journal journal;
        fakes::Env env;
        fakes::Work work{journal, env};
        ui::SharedUiState state;
        auto [window, commands] = ui::command_queue();
        sl::SessionResources resources;
        sl::NextStep next;
        sl::ReturnData id;
        id.endpoint = "wss://signal.test/ws";
        id.code = 1234;
        // A single-thread blocking pool for the loop's blocking work.
        ravlon_grund::BlockingPool pool{"prov-pool", 1};
        // Every port the loop needs points at this session's fakes; only the channel is the real
        // queue and reader.
        const sl::Dependencies deps{.channel = conn,
                                    .ui = state,
                                    .commands = commands,
                                    .weak_commands = window.downgrade(),
                                    .resources = resources,
                                    .desktop = work,
                                    .handover = work,
                                    .switcher = work,
                                    .pool = pool,
                                    .service = nullptr,
                                    .question = [](proto::ConsentKind) { return std::string("fråga"); },
                                    .default_endpoint = "wss://signal.test/ws",
                                    // Turns of a millisecond: the control wait mostly loses.
                                    .timings = sl::Timings{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                                           std::chrono::milliseconds(5)}};

        // Set from inside the coroutine; checked only after io.run returns.
        std::optional<Result<std::string>> result;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // Runs until the technician's EndSession; its result is the session's end text or
                // error.
                auto r = co_await ravlon_guest::main::run_session_loop(deps, id, next);
                result = std::move(r);
                // The reader ends with its channel, so that the runtime runs out of work.
                conn.data->close();
            },
            asio::detached);

        // Pauses of 0 to 1500 µs are drawn here, before the thread starts, so the generator is
        // used on one thread only.
        std::vector<std::chrono::microseconds> pauses;
        for (std::uint64_t i = 0; i < kPings; ++i)
            pauses.emplace_back(std::uniform_int_distribution<int>(0, 1500)(rng));
        // The technician side: Introduce, then 40 pings after random pauses, then EndSession, all
        // from a second thread.
        std::thread technician([&] {
            conn.data->arrive(proto::control::Introduce{"Tove", "Hjälpen AB", std::nullopt});
            for (std::uint64_t i = 0; i < kPings; ++i) {
                std::this_thread::sleep_for(pauses[i]);
                conn.data->arrive(proto::control::Ping{i, 0});
            }
            conn.data->arrive(proto::control::EndSession{});
        });
        // Returns once no work is left, which needs the loop to end and the channel to close.
        io.run();
        technician.join();

        // A missing or failed result means the session ended otherwise than by the EndSession.
        ASSERT_TRUE(result && *result) << "session " << session;
        EXPECT_EQ(**result, "Teknikern avslutade sessionen.") << "session " << session;
        std::vector<std::uint64_t> expected;
        for (std::uint64_t i = 0; i < kPings; ++i) expected.push_back(i);
        // Every ping answered, in order: none was lost or reordered by races in the control wait.
        EXPECT_EQ(conn.pongs, expected) << "session " << session;
    }
}

}  // namespace
