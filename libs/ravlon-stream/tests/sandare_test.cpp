/*
 * Tests the stream's sending side on virtual time. This covers send_tile_frames draining a queue
 * of pictures onto an output channel, the cursor and status forwarders writing guest messages, the
 * capture-thread watchdog, and the keyframe rate limit and gate. FakeChannel and FakeControl
 * record what is sent to them, and FakeClock or TickClock drive every sleep, so timings come out
 * exact. Each coroutine runs on an io_context until it ends: because its queue or watch closes, a
 * send fails, the watchdog raises an error or a stop flag is set. Results are read from the fakes,
 * from StreamShared fields and from captured log lines matched by message and field.
 */
#include "ravlon_stream/sandare.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/korning.hpp"

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace stream = ravlon_stream::stream;
namespace proto = ravlon_proto::proto;
using ravlon_grund::Clock;
using ravlon_grund::testing::FakeClock;
using namespace std::chrono_literals;

namespace {

// Truncates to whole milliseconds.
std::int64_t ms_between(Clock::Instant a, Clock::Instant b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Each post lets other ready handlers on the executor run once before this coroutine goes on.
asio::awaitable<void> yield_turns(int n) {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

std::size_t encoded_size(const proto::TileFrame& f) {
    proto::Bytes out;
    proto::encode_tile_frame(f, out);
    return out.size();
}

// A frame of one tile whose encoding is exactly `bytes` long.
proto::TileFrame frame_of_size(std::uint64_t seq, std::size_t bytes) {
    proto::TileFrame f;
    f.seq = seq;
    f.width = 640;
    f.height = 480;
    f.tiles.push_back(proto::Tile{0, 0, 64, 64, proto::TileEncoding::WebpLossless, {}});
    // Each round resizes the data by the gap between the wanted and the measured size, then
    // measures again. Repeating covers overhead that shifts with the data's length, and the check
    // after the loop fails the test if the size did not settle.
    for (int i = 0; i < 4; ++i) {
        const std::size_t now = encoded_size(f);
        auto& data = f.tiles[0].data;
        data.resize(data.size() + bytes - now);
    }
    EXPECT_EQ(encoded_size(f), bytes);
    return f;
}

struct FakeChannel final : stream::OutChannel {
    explicit FakeChannel(FakeClock& c) : clock(c) {}

    // Each poll records its time and answers from `buffered`, given the sends and polls so far (0
    // when it is unset). It then runs after_poll, so a test can act on the poll count, for example
    // by closing the queue after the last scripted poll.
    std::uint64_t buffered_amount() override {
        poll_times.push_back(clock.now());
        const std::uint64_t value = buffered ? buffered(sent.size(), poll_times.size()) : 0;
        if (after_poll) after_poll(poll_times.size());
        return value;
    }
    // attempts only advances while fail_send_nr is set, counting from zero, so fail_send_nr = 1
    // rejects the second send. A rejected send records nothing. Every accepted message must decode
    // as a tile frame, and its seq and byte size are kept.
    bool send(std::span<const std::uint8_t> message) override {
        if (fail_send_nr && *fail_send_nr == attempts++) return false;
        auto decoded = proto::decode_tile_frame(message);
        EXPECT_TRUE(decoded.has_value());
        sent.push_back(Sent{decoded ? decoded->seq : 0, message.size()});
        return true;
    }

    struct Sent {
        std::uint64_t seq;
        std::size_t bytes;
        bool operator==(const Sent&) const = default;
    };
    FakeClock& clock;
    std::function<std::uint64_t(std::size_t sends, std::size_t polls)> buffered;
    std::function<void(std::size_t polls)> after_poll;
    std::optional<std::size_t> fail_send_nr;
    std::size_t attempts = 0;
    std::vector<Clock::Instant> poll_times;
    std::vector<Sent> sent;
};

struct TileFixture {
    FakeClock clock;
    std::shared_ptr<stream::StreamShared> shared = std::make_shared<stream::StreamShared>(clock.now());
    FakeChannel channel{clock};
    asio::io_context io;

    // Hands the sender the fake clock, so its waits move virtual time and poll gaps can be
    // measured exactly.
    stream::TileSenderOptions options() {
        stream::TileSenderOptions o;
        o.clock = &clock;
        return o;
    }
};

TEST(TileSender, FramesInOrderAndOversizeSkippedByLimit) {
    struct Row {
        std::vector<std::size_t> sizes;
        std::vector<FakeChannel::Sent> sent;
        std::vector<std::string> skipped;  // size field of each warning
    };
    const Row rows[] = {
        {{15'360}, {{0, 15'360}}, {}},
        {{15'361}, {}, {"15361"}},
        {{100, 15'361, 15'360, 200}, {{0, 100}, {2, 15'360}, {3, 200}}, {"15361"}},
        {{16'000, 40'000}, {}, {"16000", "40000"}},
    };
    // Each row queues its whole picture as one item and closes the queue, so the sender ends after
    // it. Frames above 15,360 bytes are skipped with one warning each, and the rest still go out
    // in order: sizes {100, 15361, 15360, 200} send seq 0, 2 and 3. The limit is inclusive.
    for (const auto& row : rows) {
        rlog::Capture logs;
        TileFixture f;
        stream::TilePicture picture;
        for (std::size_t i = 0; i < row.sizes.size(); ++i) picture.push_back(frame_of_size(i, row.sizes[i]));
        auto [tx, rx] = ravlon_grund::bounded_queue<stream::TilePicture>(1);
        ASSERT_TRUE(tx.try_send(std::move(picture)));
        tx.close();
        ravlon_grund::testing::run(f.io, stream::send_tile_frames(f.channel, f.shared, std::move(rx), f.options()));
        EXPECT_EQ(f.channel.sent, row.sent) << row.sizes.size();
        const auto warnings = logs.find("hoppade över ett för stort kakel");
        ASSERT_EQ(warnings.size(), row.skipped.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_EQ(warnings[i].get("size"), row.skipped[i]);
            EXPECT_EQ(warnings[i].get("max"), "15360");
            EXPECT_EQ(warnings[i].level, rlog::Level::Warn);
        }
    }
}

TEST(TileSender, PollsEvery50msIdleAnd5msWhileQueued) {
    struct Row {
        std::vector<std::uint64_t> buffered;  // what each poll reports
        std::vector<std::int64_t> gaps_ms;    // from the start / the previous poll
    };
    // The first poll comes 50 ms after the start, whatever it reports. After that, a nonzero
    // report brings the next poll in 5 ms and a zero one in 50 ms: {0, 700, 300, 0, 0} gives gaps
    // of 50, 50, 5, 5 and 50.
    const Row rows[] = {
        {{0, 0, 0}, {50, 50, 50}},
        {{0, 700, 300, 0, 0}, {50, 50, 5, 5, 50}},
        {{1, 1, 1}, {50, 5, 5}},
    };
    for (const auto& row : rows) {
        TileFixture f;
        const auto start = f.clock.now();
        auto [tx, rx] = ravlon_grund::bounded_queue<stream::TilePicture>(1);
        // The sender is held in an optional so after_poll can drop it on the last scripted poll.
        // The closed queue then ends the loop, and the poll count matches the row.
        std::optional<ravlon_grund::Sender<stream::TilePicture>> keep(std::move(tx));
        f.channel.buffered = [&](std::size_t, std::size_t polls) { return row.buffered[polls - 1]; };
        f.channel.after_poll = [&](std::size_t polls) {
            if (polls == row.buffered.size()) keep.reset();
        };
        ravlon_grund::testing::run(f.io, stream::send_tile_frames(f.channel, f.shared, std::move(rx), f.options()));
        ASSERT_EQ(f.channel.poll_times.size(), row.gaps_ms.size());
        auto previous = start;
        for (std::size_t i = 0; i < row.gaps_ms.size(); ++i) {
            EXPECT_EQ(ms_between(previous, f.channel.poll_times[i]), row.gaps_ms[i]) << "poll " << i;
            previous = f.channel.poll_times[i];
        }
        // The shared queued_bytes keeps what the last poll reported.
        EXPECT_EQ(f.shared->queued_bytes.load(), row.buffered.back());
    }
}

TEST(TileSender, StatisticsEverySixtiethPictureWithThePeakReset) {
    rlog::Capture logs;
    TileFixture f;
    // These values feed the fixed fields: fps 20 is 1000 / 50, fangst_ms 3 is 9,000 us over 3
    // captures, and oforandrade is 7.
    f.shared->frame_interval_ms = 50;
    f.shared->photo_quality = 75.0F;
    f.shared->unchanged_tiles = 7;
    f.shared->capture_us = 9'000;
    f.shared->capture_count = 3;
    // The queue grows with every picture up to the 60th, then stays at 5 KiB.
    f.channel.buffered = [](std::size_t sends, std::size_t) -> std::uint64_t {
        return sends <= 60 ? 1024 * sends : 5 * 1024;
    };
    auto [tx, rx] = ravlon_grund::bounded_queue<stream::TilePicture>(1);
    asio::co_spawn(
        f.io,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            // 130 pictures of one 512-byte tile, lossy when seq is even. Lines are logged at
            // pictures 60 and 120, and the last ten pictures bring no line.
            for (std::uint64_t i = 0; i < 130; ++i) {
                proto::TileFrame frame;
                frame.seq = i;
                const auto encoding = i % 2 == 0 ? proto::TileEncoding::WebpLossy : proto::TileEncoding::WebpLossless;
                frame.tiles.push_back(proto::Tile{0, 0, 64, 64, encoding, proto::Bytes(512, 1)});
                stream::TilePicture picture{std::move(frame)};
                if (!co_await tx.async_send(std::move(picture))) co_return;
            }
        },
        asio::detached);
    ravlon_grund::testing::run(f.io, stream::send_tile_frames(f.channel, f.shared, std::move(rx), f.options()));
    ASSERT_EQ(f.channel.sent.size(), 130u);

    const auto lines = logs.find("bild skickad");
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::string> names = {
        "rutor",   "kakel",      "kb",    "foto_kakel", "foto_kb", "oforandrade",   "stilla",    "overhoppade",
        "kastade", "ko_topp_kb", "ko_ms", "takt_kbs",   "fps",     "foto_kvalitet", "fangst_ms", "kodning_ms"};
    struct Row {
        const char* rutor;
        const char* kb;
        const char* foto_kakel;
        const char* ko_topp_kb;
    };
    // Line one: 60 tiles of 512 bytes give kb 30, the 30 lossy ones give foto_kb 15, and the
    // queue's peak of 60 × 1 KiB gives ko_topp_kb 60. Line two doubles the counts, which run from
    // the start. Its ko_topp_kb is 5, since the peak starts over after each line and the queue
    // stayed at 5 KiB after send 60.
    const Row rows[] = {{"60", "30", "30", "60"}, {"120", "60", "60", "5"}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& line = lines[i];
        EXPECT_EQ(line.level, rlog::Level::Debug);
        ASSERT_EQ(line.fields.size(), names.size());
        // Both the field names and their order are fixed.
        for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(line.fields[k].first, names[k]);
        EXPECT_EQ(line.get("rutor"), rows[i].rutor);
        EXPECT_EQ(line.get("kakel"), rows[i].rutor);
        EXPECT_EQ(line.get("kb"), rows[i].kb);
        EXPECT_EQ(line.get("foto_kakel"), rows[i].foto_kakel);
        EXPECT_EQ(line.get("foto_kb"), std::string(rows[i].foto_kakel) == "30" ? "15" : "30");
        EXPECT_EQ(line.get("ko_topp_kb"), rows[i].ko_topp_kb);
        EXPECT_EQ(line.get("oforandrade"), "7");
        EXPECT_EQ(line.get("fps"), "20");
        EXPECT_EQ(line.get("fangst_ms"), "3");
        EXPECT_EQ(line.get("kodning_ms"), "0");
        EXPECT_EQ(line.get("ko_ms"), "0");
    }
}

TEST(TileSender, SendFailureWarnsTellsTheSessionAndEnds) {
    rlog::Capture logs;
    TileFixture f;
    // The second send fails, since attempts count from zero.
    f.channel.fail_send_nr = 1;
    int told = 0;
    auto options = f.options();
    options.on_send_failure = [&] { ++told; };
    auto [tx, rx] = ravlon_grund::bounded_queue<stream::TilePicture>(1);
    bool producer_saw_close = false;
    asio::co_spawn(
        f.io,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (std::uint64_t i = 0; i < 5; ++i) {
                stream::TilePicture picture{frame_of_size(i, 300)};
                if (!co_await tx.async_send(std::move(picture))) {
                    producer_saw_close = true;
                    co_return;
                }
            }
        },
        asio::detached);
    ravlon_grund::testing::run(f.io, stream::send_tile_frames(f.channel, f.shared, std::move(rx), options));
    // Runs what is left on the io_context after the sender ends, so the detached producer gets the
    // result of its pending send.
    f.io.run();
    EXPECT_EQ(f.channel.sent, (std::vector<FakeChannel::Sent>{{0, 300}}));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(logs.find("skärmbilden kunde inte skickas -- strömmen stannar").size(), 1u);
    // After the failure the queue is closed to the producer, so its next async_send returns false.
    EXPECT_TRUE(producer_saw_close);
}

// ---------------------------------------------------------------- forwarders

struct FakeControl final : stream::MessageOut {
    // Here attempts count from one, unlike in FakeChannel, so fail_nr = 2 fails the second send. A
    // message whose encoding exceeds kMaxMessageBytes comes back TooLarge and is not recorded.
    stream::SendOutcome send_guest_message(const proto::GuestMessage& message) override {
        ++attempts;
        if (fail_nr && *fail_nr == attempts) return stream::SendOutcome::Failed;
        proto::Bytes out;
        proto::encode_guest_message(message, out);
        if (out.size() > stream::kMaxMessageBytes) return stream::SendOutcome::TooLarge;
        sent.push_back(message);
        return stream::SendOutcome::Sent;
    }
    std::optional<std::size_t> fail_nr;
    std::size_t attempts = 0;
    std::vector<proto::GuestMessage> sent;
};

proto::GuestMessage wrap_cursor(proto::CursorUpdate u) { return proto::guest::Cursor{std::move(u)}; }

proto::cursor::Shape shape(std::uint32_t w, std::uint32_t h, std::uint32_t hx, std::uint32_t hy) {
    // rgba holds w × h × 4 bytes, the product taken in size_t.
    proto::cursor::Shape s{w, h, hx, hy, proto::Bytes(std::size_t{w} * h * 4, 0x7f)};
    return s;
}

TEST(CursorForwarder, GoesOnPastLargeShapesAndEndsOnAFailedSend) {
    struct Row {
        const char* name;
        std::vector<proto::CursorUpdate> updates;
        std::optional<std::size_t> fail_nr;
        std::size_t sent;
    };
    const std::vector<Row> rows = {
        {"small shapes pass", {proto::cursor::Moved{1, 2}, shape(32, 32, 3, 4), proto::cursor::Hidden{}}, {}, 3},
        {"64x64 scaled, then more", {shape(64, 64, 63, 0), proto::cursor::Moved{5, 6}}, {}, 2},
        {"512x1024 scaled", {shape(512, 1024, 100, 1000), proto::cursor::Hidden{}}, {}, 2},
        {"failure ends", {proto::cursor::Moved{1, 1}, proto::cursor::Moved{2, 2}, proto::cursor::Moved{3, 3}}, 2, 1},
    };
    // Each row queues all its updates, closes the queue and runs the forwarder to its end.
    // Oversized shapes arrive scaled down and the updates after them still follow, while a failed
    // send ends forwarding: fail_nr 2 leaves only the first of three moves sent.
    for (const auto& row : rows) {
        FakeControl control;
        control.fail_nr = row.fail_nr;
        auto [tx, rx] = ravlon_grund::bounded_queue<proto::CursorUpdate>(row.updates.size());
        for (auto u : row.updates) ASSERT_TRUE(tx.try_send(std::move(u)));
        tx.close();
        ravlon_grund::testing::run(stream::forward_cursor_updates(std::move(rx), control, wrap_cursor));
        ASSERT_EQ(control.sent.size(), row.sent) << row.name;
        for (std::size_t i = 0; i < control.sent.size(); ++i) {
            const auto& sent = std::get<proto::guest::Cursor>(control.sent[i]).update;
            const auto& given = row.updates[i];
            ASSERT_EQ(sent.index(), given.index()) << row.name;
            const auto* s = std::get_if<proto::cursor::Shape>(&sent);
            if (s == nullptr) continue;
            const auto& g = std::get<proto::cursor::Shape>(given);
            // A scaled shape must have a buffer matching its own size, be no wider than the given
            // one, and keep its hotspot inside it.
            EXPECT_EQ(s->rgba.size(), std::size_t{s->width} * s->height * 4) << row.name;
            EXPECT_LE(s->width, g.width);
            EXPECT_LT(s->hotspot_x, s->width);
            EXPECT_LT(s->hotspot_y, s->height);
            // Aspect kept within a pixel.
            EXPECT_NEAR(double(s->width) / s->height, double(g.width) / g.height, 0.05) << row.name;
        }
    }
}

TEST(CursorForwarder, ScaledShapeIsTheLargestThatNearlyFills) {
    // For 64x64 with the hotspot at 32,32, the result stays square, 55 to 63 wide, and its hotspot
    // scales with the width. For example, a width of 56 gives 32 × 56 / 64 = 28.
    auto fitted = stream::fit_cursor_update(shape(64, 64, 32, 32), wrap_cursor);
    const auto& s = std::get<proto::cursor::Shape>(fitted);
    EXPECT_EQ(s.width, s.height);
    EXPECT_GE(s.width, 55u);  // about 3,800 pixels fit
    EXPECT_LT(s.width, 64u);
    EXPECT_EQ(s.hotspot_x, 32u * s.width / 64);
}

TEST(StatusForwarder, InitialNeverSentRepeatsSentBurstsMerged) {
    struct Row {
        const char* name;
        std::vector<std::vector<bool>> bursts;  // each burst set at once, then sent
        std::vector<bool> sent;
    };
    // The initial false is never forwarded, and each set value is sent even when it equals the
    // last one. Values set together before the forwarder runs reach it only as the last of them.
    const std::vector<Row> rows = {
        {"nothing set", {}, {}},
        {"repeated true", {{true}, {true}, {false}}, {true, true, false}},
        {"burst merged into its last", {{true, false, true}}, {true}},
    };
    for (const auto& row : rows) {
        FakeControl control;
        asio::io_context io;
        // Kept in an optional so the test can drop the sender at the end, closing the watch and
        // letting the detached forwarder finish.
        auto status = std::make_optional<ravlon_grund::WatchSender<bool>>(false);
        asio::co_spawn(io,
                       stream::forward_status_changes(
                           status->subscribe(), control,
                           [](bool m) -> proto::GuestMessage { return proto::guest::ScreenMissing{m}; }),
                       asio::detached);
        ravlon_grund::testing::run(io, [&]() -> asio::awaitable<void> {
            for (const auto& burst : row.bursts) {
                const auto before = control.sent.size();
                for (bool v : burst) status->send(v);
                // Yields until the burst's message arrives, giving up after 100 turns so that a
                // burst which sends nothing cannot hang the test.
                for (int i = 0; i < 100 && control.sent.size() == before; ++i) co_await yield_turns(1);
            }
            status.reset();
        });
        std::vector<bool> got;
        for (const auto& m : control.sent) got.push_back(std::get<proto::guest::ScreenMissing>(m).missing);
        EXPECT_EQ(got, row.sent) << row.name;
    }
}

// ------------------------------------------------------------------ watchdog

// Virtual time whose ticks the test can script: after each completed sleep
// `after` runs with the tick's number (1, 2, ...), before the sleeper goes on.
class TickClock final : public Clock {
public:
    FakeClock inner;
    std::function<void(int)> after;
    int ticks = 0;

    Instant now() override { return inner.now(); }
    WallTime wall_now() override { return inner.wall_now(); }
    // The count rises and `after` runs only once the inner sleep is over. A script's change, such
    // as a stop flag or a jump of the inner clock, is therefore what the sleeper finds when it
    // resumes.
    boost::asio::awaitable<void> sleep_until(Instant when) override {
        co_await inner.sleep_until(when);
        ++ticks;
        if (after) after(ticks);
    }
    void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant when) override {
        inner.wait_until(cv, lock, when);
    }
};

TEST(Watchdog, VerdictsTable) {
    using stream::Fas;
    struct Row {
        const char* name;
        Fas start_phase;
        std::function<void(int, TickClock&, stream::StreamShared&)> script;
        std::size_t sleep_lines;
        std::string sleep_seconds;
        std::size_t warnings;
        int errors;  // also the hook calls
        int last_tick;
    };
    auto stop_at = [](int n) {
        return [n](int tick, TickClock&, stream::StreamShared& s) {
            // Set from that tick's hook, so the watchdog sees the stop as it wakes from that
            // sleep.
            if (tick == n) s.stop = true;
        };
    };
    // A busy thread: a new phase every tick.
    auto busy_with = [](std::function<void(int, TickClock&, stream::StreamShared&)> more) {
        return [more](int tick, TickClock& c, stream::StreamShared& s) {
            // A new phase on every tick keeps the thread looking busy, so only the sleep check can
            // fire.
            stream::set_phase(s, Fas::Fangar, c.now());
            more(tick, c, s);
        };
    };
    const std::vector<Row> rows = {
        {"gap of 5.5 s", Fas::Fangar, busy_with([](int tick, TickClock& c, stream::StreamShared& s) {
             // Ticks are a second apart, so this jump makes the gap 5.5 s, logged as sekunder 5.
             // The next row's 4 s jump gives exactly 5 s, which logs nothing.
             if (tick == 3) c.inner.advance(4500ms);
             if (tick == 6) s.stop = true;
         }),
         1, "5", 0, 0, 6},
        {"gap of exactly 5 s", Fas::Fangar, busy_with([](int tick, TickClock& c, stream::StreamShared& s) {
             if (tick == 3) c.inner.advance(4s);
             if (tick == 6) s.stop = true;
         }),
         0, "", 0, 0, 6},
        {"12 s handing over", Fas::Lamnar, stop_at(13), 0, "", 1, 0, 13},
        {"hand-over stall, moving on, stalling again", Fas::Lamnar,
         [](int tick, TickClock& c, stream::StreamShared& s) {
             // A stall in Lamnar only warns, without the hook and without ending the watchdog. The
             // phase change at tick 13 and the return at tick 14 restart the count, so the second
             // warning comes ten ticks later and tick 27 stops it.
             if (tick == 13) stream::set_phase(s, Fas::Fangar, c.now());
             if (tick == 14) stream::set_phase(s, Fas::Lamnar, c.now());
             if (tick == 27) s.stop = true;
         },
         0, "", 2, 0, 27},
        {"10 s encoding", Fas::Kodar, [](int, TickClock&, stream::StreamShared&) {}, 0, "", 0, 1, 10},
        {"9 s encoding, then stopped", Fas::Kodar, stop_at(10), 0, "", 0, 0, 10},
        {"a sleep restarts the counting", Fas::Kodar,
         [](int tick, TickClock& c, stream::StreamShared&) {
             // The 6.5 s gap, logged as sekunder 6, restarts the count of the encode phase, so its
             // error comes at tick 15 instead of 10. The error also ends the watchdog, since no
             // stop is ever set.
             if (tick == 5) c.inner.advance(5500ms);
         },
         1, "6", 0, 1, 15},
    };
    // The "then stopped" row sets stop on the very tick the Kodar error would come, and the stop
    // wins: there is no error and no hook call.
    for (const auto& row : rows) {
        rlog::Capture logs;
        TickClock clock;
        auto shared = std::make_shared<stream::StreamShared>(clock.now());
        stream::set_phase(*shared, row.start_phase, clock.now());
        // Echoed as the kbps field of every warning and error.
        shared->encoder_kbps = 2500;
        clock.after = [&](int tick) { row.script(tick, clock, *shared); };
        int hook_calls = 0;
        // This hook is counted, so the number of errors equals the number of hook calls.
        ravlon_grund::testing::run(stream::watch_capture_thread(shared, clock, [&] { ++hook_calls; }));
        EXPECT_EQ(clock.ticks, row.last_tick) << row.name;
        EXPECT_EQ(hook_calls, row.errors) << row.name;
        const auto sleeps = logs.find("vakten var borta -- datorn har sovit, räknar från nu");
        ASSERT_EQ(sleeps.size(), row.sleep_lines) << row.name;
        if (!sleeps.empty()) {
            EXPECT_EQ(sleeps[0].get("sekunder"), row.sleep_seconds) << row.name;
        }
        const auto warnings = logs.find("sändaren står still -- nätet? fångsten väntar på den");
        EXPECT_EQ(warnings.size(), row.warnings) << row.name;
        for (const auto& w : warnings) {
            EXPECT_EQ(w.get("sekunder"), "10") << row.name;
            EXPECT_EQ(w.get("kbps"), "2500");
        }
        const auto errors = logs.find("fångsttråden står still");
        ASSERT_EQ(errors.size(), std::size_t(row.errors)) << row.name;
        if (!errors.empty()) {
            EXPECT_EQ(errors[0].level, rlog::Level::Error);
            EXPECT_EQ(errors[0].get("fas"), "Kodar");
            EXPECT_EQ(errors[0].get("sekunder"), "10");
            EXPECT_EQ(errors[0].get("kbps"), "2500");
        }
    }
}

TEST(Watchdog, StallHookIsSetOnce) {
    // Process-wide: this is the only test that sets it.
    static int calls = 0;
    // No hook is set at first; the first set succeeds and a second one is refused.
    EXPECT_EQ(stream::stall_hook(), nullptr);
    EXPECT_TRUE(stream::set_stall_hook([] { ++calls; }));
    EXPECT_FALSE(stream::set_stall_hook([] {}));
    TickClock clock;
    auto shared = std::make_shared<stream::StreamShared>(clock.now());
    stream::set_phase(*shared, stream::Fas::Kodar, clock.now());
    // Given no hook argument, the watchdog's Kodar stall calls the process-wide hook once.
    ravlon_grund::testing::run(stream::watch_capture_thread(shared, clock));
    EXPECT_EQ(calls, 1);
}

TEST(KeyframeLimit, AtMostOncePer500ms) {
    struct Row {
        std::vector<std::int64_t> at_ms;
        std::vector<bool> allowed;
    };
    // The window counts from the last allowed request, and 500 ms later counts as outside it. In
    // the last row, 600 is allowed since 600 − 0 ≥ 500, and 900 is refused since 900 − 600 < 500.
    const Row rows[] = {
        {{0}, {true}},
        {{0, 1, 100, 499}, {true, false, false, false}},
        {{0, 500, 999, 1000}, {true, true, false, true}},
        {{0, 300, 600, 900}, {true, false, true, false}},  // refused requests do not move the window
    };
    for (const auto& row : rows) {
        stream::KeyframeLimit limit;
        // Five hours past the clock's zero, so every instant used is far from a default Instant.
        const Clock::Instant t0(std::chrono::hours(5));
        std::vector<bool> got;
        for (auto ms : row.at_ms) got.push_back(limit.allow(t0 + std::chrono::milliseconds(ms)));
        EXPECT_EQ(got, row.allowed) << row.at_ms.size();
    }
}

TEST(KeyframeRequests, AFloodGivesOneKeyframePerIntervalAndTheLastRequestIsKept) {
    struct Row {
        std::string name;
        std::vector<std::int64_t> requests_ms;
        std::vector<std::int64_t> honoured_ms;
    };
    const Row rows[] = {
        {"one", {0}, {0}},
        {"spaced", {0, 600}, {0, 600}},
        {"one inside the interval comes at its end", {0, 100}, {0, 500}},
        {"several inside merge", {0, 100, 200, 450}, {0, 500}},
        {"after a kept one, the next interval counts from it", {0, 100, 700}, {0, 500, 1000}},
        {"a flood",
         {0, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800, 850, 900, 950},
         {0, 500, 1000}},
    };
    for (const auto& row : rows) {
        const Clock::Instant t0(std::chrono::hours(5));
        stream::KeyframeRequests requests;
        // The timer the gate would arm (a plain pair: g++ 12 warns falsely about an optional here).
        bool armed = false;
        // armed and kept play the timer for a kept request; run_timer_until fires it once a later
        // request, or the end, comes at or after its deadline.
        Clock::Instant kept{};
        std::vector<std::int64_t> honoured;
        auto run_timer_until = [&](Clock::Instant t) {
            if (armed && kept <= t) {
                if (requests.honour_kept(kept)) honoured.push_back(ms_between(t0, kept));
                armed = false;
            }
        };
        for (auto at : row.requests_ms) {
            const auto now = t0 + std::chrono::milliseconds(at);
            // Due timers must fire before the new request. In the flood, the kept request is
            // honoured at 500 just before the request at 500 arrives, so that request falls in a
            // fresh interval and is kept until 1000.
            run_timer_until(now);
            switch (requests.request(now)) {
                case stream::KeyframeRequests::Outcome::Now: honoured.push_back(at); break;
                case stream::KeyframeRequests::Outcome::Kept:
                    kept = requests.kept_until();
                    armed = true;
                    break;
                // A request may only merge while a kept one is pending.
                case stream::KeyframeRequests::Outcome::Merged: EXPECT_TRUE(armed) << row.name; break;
            }
        }
        // An hour on, any timer still armed fires.
        run_timer_until(t0 + std::chrono::hours(1));
        EXPECT_EQ(honoured, row.honoured_ms) << row.name;
    }
}

TEST(KeyframeGate, SetsTheFlagAtOnceAndAKeptRequestLater) {
    asio::io_context io;
    FakeClock clock;
    auto shared = std::make_shared<stream::StreamShared>(clock.now());
    stream::KeyframeGate gate(shared, io.get_executor(), clock);
    gate.request();
    // The first request sets the flag at once; exchange(false) clears it again for the checks
    // below.
    EXPECT_TRUE(shared->keyframe_wanted.exchange(false));
    const auto t1 = clock.now();
    // Two more at the same instant: one is kept and the other merges, so the flag stays clear
    // until the timer runs.
    gate.request();
    gate.request();
    EXPECT_FALSE(shared->keyframe_wanted.load());
    io.run();  // the kept request's timer
    EXPECT_TRUE(shared->keyframe_wanted.load());
    // Running the kept request's timer moves the fake clock to its deadline, 500 ms after the
    // honoured request.
    EXPECT_EQ(ms_between(t1, clock.now()), 500);
}

}  // namespace
