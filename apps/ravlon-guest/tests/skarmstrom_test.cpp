/*
 * Tests how the screen stream picks its starting bitrate and how `start_stream` wires up the
 * capture thread. `StartFixture` builds a `StreamPeer` and `StartDeps` from fakes: a fake clock, a
 * saved-bitrate slot, a thread starter that stores the `CaptureThreadArgs` in `given`, and a
 * wallpaper hider and encoder factory that record how they were called. Each test starts a stream,
 * then reads the shared atomics, the channels and the messages sent to the technician. Teardown
 * resets the stream, then `given`, then runs `io`, so that aborted tasks release their channel
 * ends before the test ends.
 */
#include "skrivbordsmiljo/skarmstrom.hpp"

#include <thread>

#include "ravlon_transport/webrtc/webrtc.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace rs = ravlon_stream::stream;
namespace cap = ravlon_capture::stream;
namespace proto = ravlon_proto::proto;
namespace sk = ravlon_guest::skarmstrom;
namespace sl = ravlon_guest::styrloop;
using ravlon_grund::testing::FakeClock;
using namespace std::chrono_literals;

namespace {

// A saved bitrate is reused only while it is younger than 120 s: at 119.9 s it still applies, and
// at exactly 120 s the default of 2500 applies. A reused value is clamped to between 300 and
// 10000, so 150 starts at 300 and 25000 starts at 10000, but the log line still reports the saved
// figure.
TEST(StartBitrate, SavedValueUsedForUnder120SecondsAndClamped) {
    struct Row {
        std::optional<std::uint32_t> saved;
        std::chrono::milliseconds age;
        std::uint32_t kbps;
        bool inherited;
        // This holds the unclamped saved value, which is what the log line's kbps field is
        // expected to show.
        std::string line_kbps;  // "" when no line
    };
    const Row rows[] = {
        {std::nullopt, 0ms, 2500, false, ""}, {4200, 30s, 4200, true, "4200"}, {4200, 119'900ms, 4200, true, "4200"},
        {4200, 120s, 2500, false, ""},        {150, 1s, 300, true, "150"},     {25000, 1s, 10000, true, "25000"},
    };
    for (const auto& row : rows) {
        rlog::Capture logs;
        rs::SavedBitrateSlot slot;
        // Any fixed point works here; each row's age is added to it to give the time of the
        // choice.
        const auto t0 = rs::Clock::time_point(1000h);
        if (row.saved) slot.value = rs::SavedBitrate{*row.saved, t0};
        const auto got = sk::choose_start_bitrate(slot, t0 + row.age);
        EXPECT_EQ(got.kbps, row.kbps) << row.age.count();
        EXPECT_EQ(got.inherited, row.inherited) << row.age.count();
        const auto lines = logs.find("videon fortsätter på förra förbindelsens bitrate");
        // This is an ASSERT, so `lines[0]` below is read only when a line was expected.
        ASSERT_EQ(lines.size(), row.line_kbps.empty() ? 0u : 1u) << row.age.count();
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].get("kbps"), row.line_kbps);
        }
        // Choosing a start bitrate reads the slot but does not clear it.
        EXPECT_EQ(slot.value.has_value(), row.saved.has_value());  // left in place
    }
}

// An outgoing channel that reports nothing buffered and accepts every send.
struct NullChannel final : rs::OutChannel {
    std::uint64_t buffered_amount() override { return 0; }
    bool send(std::span<const std::uint8_t>) override { return true; }
};

// Keeps every guest message in `sent` and reports it as sent, so tests can check what
// `start_stream` told the technician.
struct RecordingControl final : rs::MessageOut {
    rs::SendOutcome send_guest_message(const proto::GuestMessage& m) override {
        sent.push_back(m);
        return rs::SendOutcome::Sent;
    }
    std::vector<proto::GuestMessage> sent;
};

struct Guard final : sl::WallpaperGuard {};

// The screen track: RTP written and RTCP the test feeds.
struct FakeTrack final : ravlon_transport::webrtc::ScreenTrack {
    // The RTCP queue runs on the test's io_context, so it lives as long as the fixture's `io`.
    explicit FakeTrack(asio::io_context& io) : queue(io.get_executor()) {}
    std::uint32_t ssrc() const override { return 0x11223344; }
    int payload_type() const override { return 102; }
    // Setting `fail` makes each later write return an error, which lets a test force a failed
    // send.
    ravlon_grund::Result<void> write_rtp(std::span<const std::uint8_t> packet) override {
        if (fail) return ravlon_grund::fail("appsrc är stängd");
        written.emplace_back(packet.begin(), packet.end());
        return {};
    }
    ravlon_transport::webrtc::Queue<std::vector<std::uint8_t>>& rtcp() override { return queue; }
    ravlon_transport::webrtc::Queue<std::vector<std::uint8_t>> queue;
    std::vector<std::vector<std::uint8_t>> written;
    bool fail = false;
};

struct StartFixture {
    asio::io_context io;
    FakeClock clock;
    rs::SavedBitrateSlot saved;
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
    // The arguments the capture thread would have received; this stays empty when the thread start
    // fails.
    std::optional<cap::CaptureThreadArgs> given;
    int hides = 0;

    // This is null unless a test sets it, so `peer()` hands `start_stream` no screen track by
    // default.
    std::shared_ptr<FakeTrack> track;
    std::optional<bool> encoder_high;  // the profile the capture thread's encoder was asked for
    sk::StreamPeer peer() { return {io.get_executor(), std::make_shared<NullChannel>(), control, track, false}; }
    sk::StartDeps deps(bool thread_starts) {
        sk::StartDeps d;
        d.clock = &clock;
        d.saved = &saved;
        // With `thread_starts` false, the start fails with an error, as a thread creation can.
        d.start_thread = [this, thread_starts](cap::CaptureThreadArgs args) -> ravlon_grund::Result<void> {
            if (!thread_starts) return ravlon_grund::fail("Resource temporarily unavailable");
            given.emplace(std::move(args));
            return {};
        };
        // Counts each hide. The guard it returns is what `started.wallpaper` then holds.
        d.hide_wallpaper = [this] {
            ++hides;
            return std::make_unique<Guard>();
        };
        d.follow_input_desktop = [] {};
        // Records the profile flag, so a test can tell whether an encoder was asked for at all and
        // which profile it got.
        d.encoder_for = [this](bool high) {
            encoder_high = high;
            return cap::EncoderBuilder{};
        };
        return d;
    }
};

// The preset decides `photo_quality`: Sharp gives 90, Balanced 75 and Smooth 55. The agent flag
// decides between hiding the wallpaper and passing an input-desktop hook, and exactly one of the
// two happens.
TEST(StartStream, StartsTheCaptureWithTheStreamsChannelsAndPacing) {
    struct Row {
        proto::Quality preset;
        bool agent;
        float quality;
    };
    const Row rows[] = {{proto::Quality::Sharp, false, 90.0F},
                        {proto::Quality::Balanced, false, 75.0F},
                        {proto::Quality::Smooth, true, 55.0F}};
    for (const auto& row : rows) {
        StartFixture f;
        auto started = sk::start_stream(f.peer(), sl::StreamStart{2, row.preset, row.agent}, f.deps(true));
        ASSERT_TRUE(started.stream);
        ASSERT_TRUE(f.given);
        EXPECT_EQ(bool(started.wallpaper), !row.agent);
        EXPECT_EQ(f.hides, row.agent ? 0 : 1);
        EXPECT_EQ(bool(f.given->input_desktop_hook), row.agent);
        EXPECT_FALSE(f.given->video);  // no screen track
        const auto& shared = *f.given->shared;
        EXPECT_EQ(shared.monitor.load(), 2u);
        // 2500 is the default, because the fixture's saved slot is empty.
        EXPECT_EQ(shared.target_kbps.load(), 2500u);
        EXPECT_EQ(shared.frame_interval_ms.load(), 33u);
        EXPECT_EQ(shared.photo_quality.load(), row.quality);
        EXPECT_FALSE(f.given->tiles.is_closed());
        EXPECT_FALSE(f.given->cursor.is_closed());
    }
}

// When the session already holds the wallpaper hidden, `start_stream` neither hides it again nor
// returns a second guard.
TEST(StartStream, AWallpaperTheSessionStillHoldsIsNotHiddenAgain) {
    StartFixture f;
    sl::StreamStart start;
    start.wallpaper_held = true;
    auto started = sk::start_stream(f.peer(), start, f.deps(true));
    ASSERT_TRUE(started.stream);
    EXPECT_FALSE(started.wallpaper);
    EXPECT_EQ(f.hides, 0);
}

TEST(StartStream, AFailedThreadStartLeavesNoStreamAndTellsTheTechnician) {
    rlog::Capture logs;
    StartFixture f;
    auto started = sk::start_stream(f.peer(), sl::StreamStart{0, proto::Quality::Sharp, false}, f.deps(false));
    // Runs the posted work so the technician's message is sent before the checks below.
    f.io.run();
    EXPECT_FALSE(started.stream);
    ASSERT_EQ(f.control->sent.size(), 1u);
    // `std::get` throws if the first message is not ScreenMissing, which fails the test.
    EXPECT_TRUE(std::get<proto::guest::ScreenMissing>(f.control->sent[0]).missing);
    const auto lines = logs.find("kunde inte starta fångsttråden");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, rlog::Level::Error);
}

// Dropping the stream sets `stop`, saves the current target bitrate stamped with the clock's time,
// and must also release a capture thread that is blocked handing over a tile picture.
TEST(StartStream, DropSavesTheBitrateStopsAndFreesAThreadBlockedInAHandOver) {
    StartFixture f;
    auto started = sk::start_stream(f.peer(), sl::StreamStart{0, proto::Quality::Sharp, false}, f.deps(true));
    ASSERT_TRUE(started.stream && f.given);
    auto shared = f.given->shared;
    // This stands in for rate control having moved the target away from the start value, so the
    // saved 4200 can only come from the drop.
    shared->target_kbps = 4200;
    // The capture thread: the first picture fills the queue, the second waits.
    std::thread capture([tiles = std::move(f.given->tiles)]() mutable {
        for (int i = 0; i < 3; ++i) {
            rs::TilePicture picture(1);
            // `send` returning false means the receiving side is gone; the thread then ends
            // instead of trying the remaining pictures.
            if (!tiles.send(std::move(picture))) return;
        }
    });
    const auto dropped_at = f.clock.now();
    started.stream.reset();
    EXPECT_TRUE(shared->stop.load());
    {
        std::lock_guard lock(f.saved.lock);
        ASSERT_TRUE(f.saved.value);
        EXPECT_EQ(f.saved.value->kbps, 4200u);
        EXPECT_EQ(f.saved.value->saved_at, dropped_at);
    }
    // The fixture's copy of the args also holds channel ends, so it is dropped before `io` runs.
    f.given.reset();
    f.io.run();      // the aborted tasks drop their receivers
    capture.join();  // hangs if the dropped stream left the thread blocked
}

TEST(StartStream, WithTheTrackTheCaptureGetsAVideoChannelUnlessTilesAreAskedFor) {
    struct Row {
        bool track;
        bool tiles_only;
        bool video;
    };
    // The rows: no track gives no video; a track gives video; a track with tiles only asked for
    // gives no video.
    const Row rows[] = {{false, false, false}, {true, false, true}, {true, true, false}};
    for (const auto& row : rows) {
        StartFixture f;
        if (row.track) f.track = std::make_shared<FakeTrack>(f.io);
        sl::StreamStart start{0, proto::Quality::Sharp, false, row.tiles_only};
        auto started = sk::start_stream(f.peer(), start, f.deps(true));
        ASSERT_TRUE(started.stream && f.given);
        EXPECT_EQ(f.given->video.has_value(), row.video);
        EXPECT_EQ(started.stream->sends_video(), row.video);
        // The encoder in the answered profile (Constrained Baseline here).
        EXPECT_EQ(f.encoder_high, row.video ? std::optional<bool>(false) : std::nullopt);
    }
}

// The first frame at 5 ms is written to the track. The second, at 38 ms, fails to write; that sets
// `send_failed`, calls `on_send_failure` once and logs one line.
TEST(StartStream, AFrameGoesOutOnTheTrackAndAFailedWriteMarksTheStream) {
    rlog::Capture logs;
    StartFixture f;
    f.track = std::make_shared<FakeTrack>(f.io);
    int told = 0;
    auto deps = f.deps(true);
    deps.on_send_failure = [&] { ++told; };
    auto started = sk::start_stream(f.peer(), sl::StreamStart{}, std::move(deps));
    ASSERT_TRUE(started.stream && f.given && f.given->video);
    auto& video = *f.given->video;
    ravlon_video::mf::EncodedFrame frame;
    frame.data = {0, 0, 0, 1, 0x65, 1, 2, 3};
    frame.keyframe = true;
    frame.time = std::chrono::milliseconds(5);
    // A copy is sent so that `frame` can be reused for the second send with only its time changed.
    ASSERT_TRUE(video.try_send(ravlon_video::mf::EncodedFrame(frame)));
    f.io.run_for(std::chrono::milliseconds(200));  // the fake clock races ahead meanwhile
    ASSERT_EQ(f.track->written.size(), 1u);
    EXPECT_FALSE(started.stream->send_failed());
    f.track->fail = true;
    frame.time = std::chrono::milliseconds(38);
    ASSERT_TRUE(video.try_send(ravlon_video::mf::EncodedFrame(frame)));
    f.io.run_for(std::chrono::milliseconds(200));  // the fake clock races ahead meanwhile
    EXPECT_TRUE(started.stream->send_failed());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(logs.find("videon kunde inte skickas -- strömmen stannar").size(), 1u);
    // Teardown order: the stream first, then the fixture's args, then `io` runs, so the video task
    // ends before `io` is destroyed.
    started.stream.reset();
    f.given.reset();
    f.io.run();
}

// The first keyframe request reaches the capture thread at once, and a second request within the
// gate's interval is held back. Pausing and then resuming raises the flag straight away, whatever
// the gate holds.
TEST(StartStream, KeyframeRequestsPassTheGateButAResumeAsksAtOnce) {
    StartFixture f;
    auto started = sk::start_stream(f.peer(), sl::StreamStart{}, f.deps(true));
    ASSERT_TRUE(started.stream && f.given);
    auto& shared = *f.given->shared;
    started.stream->want_keyframe();
    // `exchange(false)` clears the flag, so the next check sees only what the second request did.
    EXPECT_TRUE(shared.keyframe_wanted.exchange(false));
    started.stream->want_keyframe();  // inside the interval: kept for later
    EXPECT_FALSE(shared.keyframe_wanted.load());
    started.stream->set_paused(true);
    started.stream->set_paused(false);
    EXPECT_TRUE(shared.keyframe_wanted.load());
    started.stream.reset();
    f.given.reset();
    f.io.run();
}

}  // namespace
