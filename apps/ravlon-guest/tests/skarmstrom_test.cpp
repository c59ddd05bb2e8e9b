#include "skarmstrom.hpp"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <ravlon_grund/log.hpp>
#include <ravlon_grund/testing/falsk_klocka.hpp>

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

TEST(StartBitrate, SavedValueUsedForUnder120SecondsAndClamped) {
    struct Row {
        std::optional<std::uint32_t> saved;
        std::chrono::milliseconds age;
        std::uint32_t kbps;
        bool inherited;
        std::string line_kbps;  // "" when no line
    };
    const Row rows[] = {
        {std::nullopt, 0ms, 2500, false, ""},
        {4200, 30s, 4200, true, "4200"},
        {4200, 119'900ms, 4200, true, "4200"},
        {4200, 120s, 2500, false, ""},
        {150, 1s, 300, true, "150"},
        {25000, 1s, 10000, true, "25000"},
    };
    for (const auto& row : rows) {
        rlog::Capture logs;
        rs::SavedBitrateSlot slot;
        const auto t0 = rs::Clock::time_point(1000h);
        if (row.saved) slot.value = rs::SavedBitrate{*row.saved, t0};
        const auto got = sk::choose_start_bitrate(slot, t0 + row.age);
        EXPECT_EQ(got.kbps, row.kbps) << row.age.count();
        EXPECT_EQ(got.inherited, row.inherited) << row.age.count();
        const auto lines = logs.find("videon fortsätter på förra förbindelsens bitrate");
        ASSERT_EQ(lines.size(), row.line_kbps.empty() ? 0u : 1u) << row.age.count();
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].get("kbps"), row.line_kbps);
        }
        EXPECT_EQ(slot.value.has_value(), row.saved.has_value());  // left in place
    }
}

struct NullChannel final : rs::OutChannel {
    std::uint64_t buffered_amount() override { return 0; }
    bool send(std::span<const std::uint8_t>) override { return true; }
};

struct RecordingControl final : rs::MessageOut {
    rs::SendOutcome send_guest_message(const proto::GuestMessage& m) override {
        sent.push_back(m);
        return rs::SendOutcome::Sent;
    }
    std::vector<proto::GuestMessage> sent;
};

struct Guard final : sl::WallpaperGuard {};

struct StartFixture {
    asio::io_context io;
    FakeClock clock;
    rs::SavedBitrateSlot saved;
    std::shared_ptr<RecordingControl> control = std::make_shared<RecordingControl>();
    std::optional<cap::CaptureThreadArgs> given;
    int hides = 0;

    sk::StreamPeer peer() { return {io.get_executor(), std::make_shared<NullChannel>(), control, nullptr, true}; }
    sk::StartDeps deps(bool thread_starts) {
        sk::StartDeps d;
        d.clock = &clock;
        d.saved = &saved;
        d.start_thread = [this, thread_starts](cap::CaptureThreadArgs args) -> ravlon_grund::Result<void> {
            if (!thread_starts) return ravlon_grund::fail("Resource temporarily unavailable");
            given.emplace(std::move(args));
            return {};
        };
        d.hide_wallpaper = [this] {
            ++hides;
            return std::make_unique<Guard>();
        };
        d.follow_input_desktop = [] {};
        return d;
    }
};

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
        EXPECT_FALSE(f.given->video);  // no screen track yet
        const auto& shared = *f.given->shared;
        EXPECT_EQ(shared.monitor.load(), 2u);
        EXPECT_EQ(shared.target_kbps.load(), 2500u);
        EXPECT_EQ(shared.frame_interval_ms.load(), 33u);
        EXPECT_EQ(shared.photo_quality.load(), row.quality);
        EXPECT_FALSE(f.given->tiles.is_closed());
        EXPECT_FALSE(f.given->cursor.is_closed());
    }
}

TEST(StartStream, AFailedThreadStartLeavesNoStreamAndTellsTheTechnician) {
    rlog::Capture logs;
    StartFixture f;
    auto started = sk::start_stream(f.peer(), sl::StreamStart{0, proto::Quality::Sharp, false}, f.deps(false));
    f.io.run();
    EXPECT_FALSE(started.stream);
    ASSERT_EQ(f.control->sent.size(), 1u);
    EXPECT_TRUE(std::get<proto::guest::ScreenMissing>(f.control->sent[0]).missing);
    const auto lines = logs.find("kunde inte starta fångsttråden");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, rlog::Level::Error);
}

TEST(StartStream, DropSavesTheBitrateStopsAndFreesAThreadBlockedInAHandOver) {
    StartFixture f;
    auto started = sk::start_stream(f.peer(), sl::StreamStart{0, proto::Quality::Sharp, false}, f.deps(true));
    ASSERT_TRUE(started.stream && f.given);
    auto shared = f.given->shared;
    shared->target_kbps = 4200;
    // The capture thread: the first picture fills the queue, the second waits.
    std::thread capture([tiles = std::move(f.given->tiles)]() mutable {
        for (int i = 0; i < 3; ++i) {
            rs::TilePicture picture(1);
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
    f.given.reset();
    f.io.run();  // the aborted tasks drop their receivers
    capture.join();  // hangs if the dropped stream left the thread blocked
}

}  // namespace
