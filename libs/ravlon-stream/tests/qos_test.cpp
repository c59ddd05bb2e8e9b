/*
 * Table tests for the qos bitrate and pacing rules and the video quality summary. Most cases build
 * a StreamShared and a qos::Reglering through Fixture, feed delay or loss reports at chosen stream
 * times, and read back the targets published in StreamShared. Other tables call the free helpers
 * such as back_off, initial_bitrate_from_pixels, step_fps, apply_pacing, measure_throughput and
 * percentile on bare state. The expected numbers pin exact rounding, float arithmetic, clamps and
 * timing limits.
 */
#include "ravlon_stream/qos.hpp"

#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"

#include "ravlon_stream/kvalitet.hpp"
#include "ravlon_stream/videostrom.hpp"

namespace rlog = ravlon_grund::log;
namespace qos = ravlon_stream::qos;
namespace kvalitet = ravlon_stream::kvalitet;
namespace stream = ravlon_stream::stream;
using namespace std::chrono_literals;

namespace {

using Quality = ravlon_proto::proto::Quality;
constexpr Quality kSharp = Quality::Sharp, kBalanced = Quality::Balanced, kSmooth = Quality::Smooth;
std::uint8_t level(Quality q) { return static_cast<std::uint8_t>(q); }

struct Fixture {
    // screen_pixels is set through a comma expression before Reglering is built, so the controller
    // sees it on construction; t0 is declared first, so it is ready when both members use it.
    explicit Fixture(std::uint32_t kbps, Quality preset = kBalanced, bool inherited = true, std::uint64_t pixels = 0)
        : shared(std::make_shared<stream::StreamShared>(t0)),
          reg((shared->screen_pixels = pixels, shared), kbps, inherited, preset, t0) {}
    stream::Clock::time_point t0 = stream::Clock::now();
    std::shared_ptr<stream::StreamShared> shared;
    qos::Reglering reg;
};

TEST(BackOff, SinglePrecisionTable) {
    struct Row {
        std::uint32_t kbps;
        float factor;
        std::uint32_t out;
    };
    // The rows show the product truncated and floored at 300: 1875 × 0.75 = 1406.25 gives 1406,
    // while 350 × 0.75 = 262.5 and 0 both give 300.
    const Row rows[] = {
        {500, 0.70F, 350},  // 349 if computed in double
        {2500, 0.75F, 1875}, {1875, 0.75F, 1406}, {350, 0.75F, 300},   {400, 0.75F, 300},
        {301, 0.9F, 300},    {10000, 0.9F, 9000}, {5000, 0.88F, 4400}, {0, 0.75F, 300},
    };
    for (const Row& row : rows) {
        qos::BitrateControl c;
        c.kbps = row.kbps;
        qos::back_off(c, row.factor, stream::Clock::now());
        EXPECT_EQ(c.kbps, row.out) << row.kbps << " × " << row.factor;
        EXPECT_TRUE(c.last_back_off && c.last_change);
    }
}

TEST(BackOff, NotAgainWithin500Ms) {
    const auto t0 = stream::Clock::now();
    qos::BitrateControl c;
    c.kbps = 2000;
    // A back-off closer than 500 ms to the previous one is ignored: 2000 halves to 1000, the 499
    // ms call does nothing, and the 500 ms call halves again.
    qos::back_off(c, 0.5F, t0);
    qos::back_off(c, 0.5F, t0 + 499ms);
    EXPECT_EQ(c.kbps, 1000u);
    qos::back_off(c, 0.5F, t0 + 500ms);
    EXPECT_EQ(c.kbps, 500u);
}

TEST(InitialBitrate, FromScreenPixels) {
    struct Row {
        std::uint64_t pixels;
        std::uint32_t kbps;
        bool decided, backed_off;
        std::uint32_t out;
    };
    // Rows scale 2500 by pixels over 1920×1080: 2560×1440 gives 4444, while 4K is held to 6000 and
    // 640×480 with 2000 is raised to 2500. A rate of 8000 stays and 12000 is cut to 10000. Zero
    // pixels, an earlier decision or an earlier back-off leave the rate alone, and an all-ones
    // pixel count does not overflow.
    const Row rows[] = {
        {1920 * 1080, 2500, false, false, 2500}, {2560 * 1440, 2500, false, false, 4444},
        {3840 * 2160, 2500, false, false, 6000}, {640 * 480, 2000, false, false, 2500},
        {3840 * 2160, 8000, false, false, 8000}, {3840 * 2160, 12000, false, false, 10000},
        {0, 2000, false, false, 2000},           {3840 * 2160, 2000, true, false, 2000},
        {3840 * 2160, 2000, false, true, 2000},  {~std::uint64_t{0}, 2000, false, false, 6000},
    };
    for (const Row& row : rows) {
        qos::BitrateControl c;
        c.kbps = row.kbps;
        c.initial_decided = row.decided;
        if (row.backed_off) c.last_back_off = stream::Clock::now();
        qos::initial_bitrate_from_pixels(c, row.pixels);
        EXPECT_EQ(c.kbps, row.out) << row.pixels;
        // initial_decided turns true whenever pixels are known, even when a back-off kept the
        // rate.
        EXPECT_EQ(c.initial_decided, row.decided || row.pixels != 0) << row.pixels;
    }
}

TEST(VideoDelay, BackOffSequenceOnAFullHdScreen) {
    // Starting at 2500, a 400 ms report cuts to 1875 (× 0.75); the next, 400 ms later, falls
    // within the 500 ms gap, and the one at 600 ms cuts to 1406.
    Fixture f(2500, kBalanced, false, 1920 * 1080);
    f.reg.video_delay(400, f.t0 + 10s);
    EXPECT_EQ(f.shared->target_kbps.load(), 1875u);
    f.reg.video_delay(400, f.t0 + 10s + 400ms);
    EXPECT_EQ(f.shared->target_kbps.load(), 1875u);
    f.reg.video_delay(400, f.t0 + 10s + 600ms);
    EXPECT_EQ(f.shared->target_kbps.load(), 1406u);
    EXPECT_EQ(f.shared->queue_ms.load(), 400u);
}

TEST(VideoDelay, RampUpOncePerSecondAndCapped) {
    struct Row {
        std::uint32_t start;
        std::vector<std::uint32_t> after_each;  // reports of 20 ms every 400 ms
    };
    // Low reports raise the target at most once a second: from 1500 the step is 100, landing on
    // reports 0, 3 and 6 (0, 1200, 2400 ms); from 4000 it is 5% (4200, then 4410); 9900 stops at
    // 10000.
    const Row rows[] = {
        {1500, {1600, 1600, 1600, 1700, 1700, 1700, 1800}},
        {4000, {4200, 4200, 4200, 4410}},
        {9900, {10000, 10000, 10000, 10000}},
    };
    for (const Row& row : rows) {
        Fixture f(row.start);
        for (std::size_t i = 0; i < row.after_each.size(); ++i) {
            f.reg.video_delay(20, f.t0 + 10s + i * 400ms);
            EXPECT_EQ(f.shared->target_kbps.load(), row.after_each[i]) << row.start << " report " << i;
        }
    }
}

TEST(VideoDelay, KeyframeWindowTable) {
    // Stream clock at 10,000 ms; the marker is 1 + the keyframe's ms.
    struct Row {
        const char* what;
        std::uint64_t marker;
        std::uint32_t queue_ms;
        std::uint32_t out;  // from 2000
    };
    // A 400 ms report cuts 2000 to 1500 only when no keyframe went out in the last 1500 ms, and a
    // keyframe stamped at or after the clock reading also blocks it. A report under 60 ms still
    // ramps by 100 right after a keyframe; 60 ms does neither.
    const Row rows[] = {
        {"no keyframe yet", 0, 400, 1500},
        {"keyframe 1.2 s ago", 1 + 8800, 400, 2000},
        {"keyframe 1499 ms ago", 1 + 8501, 400, 2000},
        {"keyframe 1500 ms ago", 1 + 8500, 400, 1500},
        {"keyframe in this millisecond", 1 + 10000, 400, 2000},
        {"keyframe stamped after our clock reading", 1 + 10003, 400, 2000},
        {"low delay ramps even right after a keyframe", 1 + 9900, 59, 2100},
        {"60 ms right after a keyframe: no change either way", 1 + 9900, 60, 2000},
    };
    for (const Row& row : rows) {
        Fixture f(2000);
        f.shared->keyframe_sent_ms = row.marker;
        f.reg.video_delay(row.queue_ms, f.t0 + 10s);
        EXPECT_EQ(f.shared->target_kbps.load(), row.out) << row.what;
        // The frame-rate step runs either way.
        EXPECT_TRUE(f.reg.qos().last_report.has_value()) << row.what;
    }
}

TEST(VideoDelay, FrameRateRisesWithLowMedians) {
    Fixture f(2000, kBalanced);
    // With 10 ms reports fps goes 16, 17, then the third low report in a row adds 5 (22); at the
    // Balanced cap further low reports only count, each third adds 5 again, and 30 is the ceiling.
    const std::vector<std::uint32_t> expected = {16, 17, 22, 22, 22, 27, 27, 27, 30};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        f.reg.video_delay(10, f.t0 + 100ms * (i + 1));
        EXPECT_EQ(f.reg.qos().fps, expected[i]) << "report " << i;
    }
}

TEST(StepFps, Table) {
    struct Row {
        const char* what;
        Quality level;
        std::uint32_t fps, m, previous, streak;
        std::uint32_t out, streak_out;
    };
    // Rows cover the low-median streak (the third low report adds 5 past the level's cap and
    // resets it), a first report whose previous median counts as 150, the level floors such as 10
    // for Smooth, cuts for high medians, and the 2..30 bounds with saturating addition near the
    // top of the range.
    const Row rows[] = {
        {"low median below the cap", kBalanced, 15, 10, 150, 0, 16, 1},
        {"low median at the cap", kBalanced, 20, 10, 10, 1, 20, 2},
        {"third low median ignores the cap", kBalanced, 20, 10, 10, 2, 25, 0},
        {"first report 80 ms (previous counts as 150)", kBalanced, 15, 80, 150, 0, 16, 0},
        {"90 after 80 does not rise", kBalanced, 16, 90, 80, 0, 16, 0},
        {"50..99 raised to the floor", kSmooth, 4, 90, 80, 2, 10, 0},
        {"100..149 keeps, raised to the floor", kBalanced, 12, 120, 80, 2, 12, 0},
        {"600 ms at 24 fps Smooth takes the smaller", kSmooth, 24, 600, 600, 0, 6, 0},
        {"200 ms at 24 fps Smooth", kSmooth, 24, 200, 200, 0, 18, 0},
        {"200 ms never below the floor", kSmooth, 8, 200, 200, 0, 10, 0},
        {"1000 ms at 30 fps Smooth", kSmooth, 30, 1000, 1000, 0, 5, 0},
        {"fps 21 at 210 ms in single precision", kSharp, 21, 210, 210, 0, 15, 0},
        {"never below 2", kSharp, 2, 50000, 50000, 0, 2, 0},
        {"never above 30", kSmooth, 29, 10, 10, 2, 30, 0},
        {"saturating addition", kSmooth, 0xFFFFFFFE, 10, 10, 2, 30, 0},
    };
    for (const Row& row : rows) {
        qos::QosState s;
        s.level = level(row.level);
        s.fps = row.fps;
        s.streak = row.streak;
        qos::step_fps(s, row.m, row.previous);
        EXPECT_EQ(s.fps, row.out) << row.what;
        EXPECT_EQ(s.streak, row.streak_out) << row.what;
    }
}

TEST(VideoDelay, MedianOfTheLastThree) {
    Fixture f(2000);
    // Only the last three reports are kept; of two the median is the larger (400 of 100 and 400),
    // of three the middle, and with none it is 150.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {{400, 400}, {100, 400}, {200, 200}, {900, 200}, {10, 200}};
    std::uint32_t i = 0;
    for (auto [report, median] : rows) {
        f.reg.video_delay(report, f.t0 + 1s * ++i);
        EXPECT_EQ(qos::median_queue_delay(f.reg.qos()), median) << report;
    }
    EXPECT_EQ(f.reg.qos().samples.size(), 3u);
    EXPECT_EQ(qos::median_queue_delay(qos::QosState{}), 150u);
}

TEST(VideoDelay, QualityFactorStepsEveryThreeSeconds) {
    Fixture f(2000, kSharp);
    // Sharp starts at factor 1, and a 400 ms median takes 0.2 off every 3 whole seconds.
    const float expected[] = {0.8F, 0.6F, 0.4F};
    for (int i = 0; i < 3; ++i) {
        f.reg.video_delay(400, f.t0 + 3s * (i + 1));
        EXPECT_NEAR(f.reg.qos().factor, expected[i], 1e-6) << i;
    }
    f.reg.video_delay(400, f.t0 + 9s + 2999ms);  // less than 3 whole seconds: no step
    EXPECT_NEAR(f.reg.qos().factor, 0.4F, 1e-6);
    EXPECT_NEAR(f.shared->photo_quality.load(), 57.0F, 0.01F);  // 35 + 55 × 0.4

    // Each step follows the median of the last three reports.
    struct Step {
        std::chrono::milliseconds at;
        std::uint32_t queue_ms;
        float factor;
    };
    // Steps follow the median of the last three: 10 adds 0.15, 120 adds 0.05, 200 takes 0.1, and
    // 400 or 900 take 0.2.
    const Step steps[] = {
        {12s, 10, 0.2F},                      // median 400: −0.2
        {15s, 10, 0.35F},                     // median 10: +0.15
        {18s, 120, 0.5F},                     // median 10
        {21s, 120, 0.55F},                    // median 120: +0.05
        {24s, 200, 0.6F},                     // median 120
        {27s, 200, 0.5F},                     // median 200: −0.1
        {30s, 900, 0.4F},                     // median 200
        {33s, 900, 0.2F},                     // median 900: −0.2
        {36s, 900, 0.0F},  {39s, 900, 0.0F},  // never below 0
    };
    for (const Step& step : steps) {
        f.reg.video_delay(step.queue_ms, f.t0 + step.at);
        EXPECT_NEAR(f.reg.qos().factor, step.factor, 1e-5) << step.at.count();
    }

    Fixture g(2000, kSharp);
    g.reg.video_delay(10, g.t0 + 3s);
    // Already at 1, a low median leaves the factor there.
    EXPECT_EQ(g.reg.qos().factor, 1.0F);  // never above 1
}

TEST(VideoLoss, Table) {
    struct Row {
        std::uint16_t olagad, promille;
        std::uint32_t last_queue_ms;
        std::uint32_t out;  // from 5000
    };
    // From 5000, unrepaired loss above 50‰ cuts to 3500 (× 0.7) and 11..50‰ to 4400 (× 0.88).
    // Plain loss above 30‰ cuts to 4400 only when the last queue was 60 ms or more. Low loss
    // (under 10‰) with a 30 ms queue raises 5% to 5250, other rows keep 5000, and maximum values
    // still give 3500.
    const Row rows[] = {
        {60, 0, 0, 3500},  {51, 0, 0, 3500},  {50, 0, 0, 4400},  {11, 0, 0, 4400},  {10, 0, 30, 5250},
        {0, 40, 70, 4400}, {0, 40, 59, 5000}, {0, 40, 60, 4400}, {0, 30, 60, 5000}, {0, 31, 60, 4400},
        {0, 5, 30, 5250},  {0, 10, 30, 5000}, {0, 9, 30, 5250},  {0, 40, 30, 5000}, {65535, 65535, 0xFFFFFFFF, 3500},
    };
    for (const Row& row : rows) {
        Fixture f(5000);
        f.shared->queue_ms = row.last_queue_ms;
        f.reg.video_loss(row.promille, row.olagad, f.t0 + 10s);
        EXPECT_EQ(f.shared->target_kbps.load(), row.out)
            << row.olagad << "/" << row.promille << "/" << row.last_queue_ms;
        // Both reported rates are published as given.
        EXPECT_EQ(f.shared->loss_promille.load(), row.promille);
        EXPECT_EQ(f.shared->unrepaired_promille.load(), row.olagad);
    }
}

TEST(Pacing, IntervalAndQualityTable) {
    struct Row {
        std::uint32_t fps;
        bool recent;
        Quality level;
        float factor;
        std::uint32_t interval;
        float quality;
    };
    // Rows show the interval as 1000 / fps with fps held to 2..30 (0 gives 500, 99 gives 33).
    // Quality matches 35 + (base − 35) × factor, with factor held to 0..1 and bases of 90 Sharp,
    // 75 Balanced and 55 Smooth. With no recent report, pacing falls back to 33 ms and the base
    // quality.
    const Row rows[] = {
        {30, true, kSharp, 1.0F, 33, 90},     {15, true, kSharp, 1.0F, 66, 90},  {2, true, kSharp, 1.0F, 500, 90},
        {25, true, kSharp, 1.0F, 40, 90},     {0, true, kSharp, 1.0F, 500, 90},  {99, true, kSharp, 1.0F, 33, 90},
        {5, false, kSmooth, 0.0F, 33, 55},    {5, true, kSmooth, 0.0F, 200, 35}, {5, true, kBalanced, 2.0F, 200, 75},
        {5, true, kBalanced, -1.0F, 200, 35},
    };
    for (const Row& row : rows) {
        const auto now = stream::Clock::now();
        stream::StreamShared shared(now);
        qos::QosState s;
        s.fps = row.fps;
        s.level = level(row.level);
        s.factor = row.factor;
        // A report 4999 ms old still counts as recent.
        if (row.recent) s.last_report = now - 4999ms;
        qos::apply_pacing(shared, s, now);
        EXPECT_EQ(shared.frame_interval_ms.load(), row.interval) << row.fps;
        EXPECT_FLOAT_EQ(shared.photo_quality.load(), row.quality) << row.fps;
    }
}

TEST(SetQuality, WithoutRecentReportsGivesFullRateAndBaseQuality) {
    Fixture f(2000, kSharp);
    f.reg.video_delay(400, f.t0 + 3s);
    // At 3 s the 400 ms report has lowered Sharp to 6 fps, an interval of 166 ms.
    EXPECT_EQ(f.shared->frame_interval_ms.load(), 1000u / 6);
    // Exactly 5 s after the last report counts as stale, so Smooth gets full rate and its base
    // quality.
    f.reg.set_quality(kSmooth, f.t0 + 8s);  // 5 s after the last report
    EXPECT_EQ(f.shared->frame_interval_ms.load(), 33u);
    EXPECT_FLOAT_EQ(f.shared->photo_quality.load(), 55.0F);
    EXPECT_EQ(f.reg.qos().level, level(kSmooth));
    EXPECT_EQ(f.reg.qos().samples.size(), 1u);  // kept
}

TEST(VideoDelay, LogLineIsThrottled) {
    rlog::Capture capture;
    Fixture f(2000, kBalanced);
    // A line is written for a delay of 500 ms or more or 10 s after the previous line, and equal
    // values within that time are skipped.
    f.reg.video_delay(120, f.t0 + 1s);      // first line
    f.reg.video_delay(120, f.t0 + 2s);      // same values: skipped
    f.reg.video_delay(600, f.t0 + 2500ms);  // 500 ms or more: always written
    f.reg.video_delay(120, f.t0 + 13s);     // 10 s after the last line: written again
    f.reg.video_delay(120, f.t0 + 14s);     // skipped
    const auto lines = capture.find("regleringen justerade bildströmmen");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].target, "ravlon_stream");
    EXPECT_EQ(lines[0].get("queue_ms"), "120");
    EXPECT_EQ(lines[0].get("fps"), "15");
    EXPECT_EQ(lines[0].get("foto"), "75");
    EXPECT_EQ(lines[0].get("reglerar"), "true");
    EXPECT_EQ(lines[1].get("queue_ms"), "600");
}

TEST(Throughput, BusyAndIdleWindows) {
    struct Row {
        const char* what;
        std::uint64_t old;
        bool busy;
        std::uint64_t out;
    };
    // Busy: 30000 bytes drained in 30 ms is 1,000,000 B/s, averaged with an old 600000 to 800000
    // or taken as is when there was none. Idle: 50000 bytes sent give at least 100000, and an idle
    // window never lowers an estimate.
    const Row rows[] = {
        {"busy, averaged", 600000, true, 800000},
        {"busy, first estimate", 0, true, 1000000},
        {"idle, at least twice what was sent", 0, false, 100000},
        {"idle never lowers", 300000, false, 300000},
    };
    for (const Row& row : rows) {
        const auto t0 = stream::Clock::now();
        stream::StreamShared shared(t0);
        shared.throughput = row.old;
        qos::ThroughputMeter meter(t0);
        if (row.busy) {
            qos::measure_throughput(meter, shared, 30000, 30000, t0);  // queued, nothing drained yet
            qos::measure_throughput(meter, shared, 0, 0, t0 + 30ms);   // 30000 drained in 30 ms busy
            qos::measure_throughput(meter, shared, 0, 0, t0 + 500ms);
            EXPECT_EQ(shared.throughput.load(), row.old) << row.what << ": moves only once a second";
        } else {
            qos::measure_throughput(meter, shared, 0, 50000, t0);
        }
        qos::measure_throughput(meter, shared, 0, 0, t0 + 1s);
        EXPECT_EQ(shared.throughput.load(), row.out) << row.what;
        // Each one-second update starts a fresh window.
        EXPECT_EQ(meter.drained_total, 0u);
        EXPECT_EQ(meter.window_start, t0 + 1s);
    }
}

TEST(Percentile, Table) {
    struct Row {
        std::vector<std::uint32_t> values;
        std::uint32_t p, out;
    };
    // Empty input gives 0 and percentiles over 100 return the largest value; the values 1..10 give
    // 5 at 50 and 1 at 10.
    const Row rows[] = {
        {{}, 50, 0},
        {{7}, 10, 7},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 50, 5},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 10, 1},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 100, 10},
        {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 1000, 10},
        {{3, 1, 2}, 50, 2},
    };
    for (const Row& row : rows) EXPECT_EQ(kvalitet::percentile(row.values, row.p), row.out) << row.p;
}

TEST(VideoQualitySummary, FieldsInOrder) {
    rlog::Capture capture;
    stream::StreamShared shared;
    shared.rebuild_count = 2;
    shared.sharpening_count = 5;
    shared.screen_pixels = 1920 * 1080;
    // The VideoStats fields in order are 900 frames, four kbps samples and 4 keyframes; sorted as
    // 1000, 2000, 2500, 3000, the samples give a median of 2000 and a 10th percentile of 1000.
    ravlon_stream::videostrom::log_video_quality(shared, {900, {2000, 2500, 1000, 3000}, 4}, true);
    const auto lines = capture.find("videokvalitet");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, rlog::Level::Info);
    EXPECT_EQ(lines[0].target, "ravlon_stream::videostrom");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"sida", "kund"},        {"slut", "true"},     {"rutor", "900"},
        {"kbps_median", "2000"}, {"kbps_p10", "1000"}, {"nyckelbilder", "4"},
        {"ombyggnader", "2"},    {"skarpningar", "5"}, {"skarm_pixlar", "2073600"},
    };
    EXPECT_EQ(lines[0].fields, expected);
}

}  // namespace
