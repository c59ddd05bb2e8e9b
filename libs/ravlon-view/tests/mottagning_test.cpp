#include "ravlon_view/mottagning.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <webp/encode.h>

namespace {

namespace mt = ravlon_view::mottagning;
namespace yta = ravlon_view::yta;
namespace proto = ravlon_proto::proto;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ravlon_transport::bildsamlare::AssembledFrame;

const mt::Instant kStart = mt::Instant{} + 1h;

// A lossless WebP tile of one colour.
Bytes webp(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
    Bytes rgba(std::size_t{w} * h * 4, shade);
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    std::uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), int(w), int(h), int(w * 4), &out);
    Bytes b(out, out + n);
    WebPFree(out);
    return b;
}

proto::Tile tile(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint8_t shade = 200) {
    return {x, y, w, h, proto::TileEncoding::WebpLossless, webp(w, h, shade)};
}

proto::TileFrame frame(std::uint64_t seq, bool full, std::uint32_t w, std::uint32_t h, std::vector<proto::Tile> tiles,
                       std::uint64_t time = 0) {
    proto::TileFrame f;
    f.seq = seq;
    f.time = time;
    f.full = full;
    f.width = w;
    f.height = h;
    f.tiles = std::move(tiles);
    return f;
}

// The reception as if made at kStart (the shared picture makes its own with the real clock).
void start_at(yta::SharedYta& s, mt::Instant at) {
    auto g = s.lock_reception();
    s.replace_reception(std::make_unique<mt::Mottagning>(mt::new_reception(at)));
}

// What the view does with a picture it uploaded.
void drawn(yta::SharedYta& s) {
    auto g = s.lock();
    s.picture().full_upload = false;
    s.picture().dirty_rects.clear();
}

std::uint8_t pixel(yta::SharedYta& s, std::uint32_t x, std::uint32_t y) {
    auto g = s.lock();
    const auto& p = s.picture();
    return p.canvas[(std::size_t{y} * p.width + x) * 4];
}

TEST(TileIntake, GapAsksForAFullPictureAtMostEveryTwoSeconds) {
    struct Row {
        std::uint64_t seq;
        std::chrono::milliseconds at;
        bool keyframe;
    };
    const std::vector<Row> rows = {
        {1, 0ms, false},                      // the first frame is no gap
        {2, 10ms, false},   {5, 20ms, true},  // two lost
        {8, 1000ms, false},                   // within 2 s of the last request
        {3, 1100ms, false},                   // went down: no gap, but remembered
        {5, 2020ms, true},  {6, 2030ms, false},
    };
    yta::SharedYta s;
    start_at(s, kStart);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seq);
        const auto reply = mt::take_tile_frame(s, frame(r.seq, true, 64, 64, {tile(0, 0, 8, 8)}), kStart + r.at);
        EXPECT_EQ(reply.keyframe, r.keyframe);
    }
}

TEST(TileIntake, FramesIntoTheCanvas) {
    struct Row {
        std::string name;
        std::vector<proto::TileFrame> frames;  // the view draws after each but the last
        std::uint32_t width, height;
        std::size_t dirty;
        bool full_upload;
        std::uint64_t generation;
    };
    std::vector<proto::Tile> many;
    for (std::uint32_t i = 0; i < 65; ++i) many.push_back(tile((i % 8) * 8, (i / 8) * 8, 8, 8));
    std::vector<proto::Tile> sixty_four(many.begin(), many.begin() + 64);
    const std::vector<Row> rows = {
        {"a first frame without full keeps a 0x0 canvas",
         {frame(1, false, 64, 64, {tile(0, 0, 8, 8)})},
         0,
         0,
         1,
         false,
         1},
        {"full sets the size and asks for a full upload",
         {frame(1, true, 64, 72, {tile(0, 0, 8, 8)})},
         64,
         72,
         0,
         true,
         1},
        {"after a full upload tiles are listed once by position",
         {frame(1, true, 64, 64, {tile(0, 0, 8, 8)}), frame(2, false, 64, 64, {tile(8, 0, 8, 8), tile(8, 0, 8, 8)})},
         64,
         64,
         1,
         false,
         2},
        {"64 distinct rectangles stay listed",
         {frame(1, true, 64, 72, {tile(0, 0, 8, 8)}), frame(2, false, 64, 72, sixty_four)},
         64,
         72,
         64,
         false,
         2},
        {"the 65th distinct rectangle turns into a full upload",
         {frame(1, true, 64, 72, {tile(0, 0, 8, 8)}), frame(2, false, 64, 72, many)},
         64,
         72,
         0,
         true,
         2},
        {"a frame whose tiles all fail changes nothing",
         {frame(1, true, 64, 64, {tile(0, 0, 8, 8)}),
          frame(2, true, 32, 32, {proto::Tile{0, 0, 8, 8, proto::TileEncoding::WebpLossy, Bytes{1, 2, 3}}})},
         64,
         64,
         0,
         false,
         1},
        {"a size above 8192 drops the frame", {frame(1, true, 8193, 10, {tile(0, 0, 8, 8)})}, 0, 0, 0, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        yta::SharedYta s;
        for (std::size_t i = 0; i < r.frames.size(); ++i) {
            if (i > 0) drawn(s);
            mt::take_tile_frame(s, r.frames[i], kStart);
        }
        auto g = s.lock();
        const auto& p = s.picture();
        EXPECT_EQ(p.width, r.width);
        EXPECT_EQ(p.height, r.height);
        EXPECT_EQ(p.canvas.size(), std::size_t{r.width} * r.height * 4);
        EXPECT_EQ(p.dirty_rects.size(), r.dirty);
        EXPECT_EQ(p.full_upload, r.full_upload);
        EXPECT_EQ(p.generation, r.generation);
    }
}

TEST(TileIntake, TilesAreClippedAtTheEdges) {
    yta::SharedYta s;
    mt::take_tile_frame(s, frame(1, true, 20, 12, {tile(0, 0, 20, 12, 10)}), kStart);
    // Reaching past the right and bottom edges, and one starting beyond the right edge.
    mt::take_tile_frame(s, frame(2, false, 20, 12, {tile(16, 8, 8, 8, 99), tile(24, 0, 4, 4, 77)}), kStart);
    EXPECT_EQ(pixel(s, 15, 8), 10);
    EXPECT_EQ(pixel(s, 16, 8), 99);
    EXPECT_EQ(pixel(s, 19, 11), 99);
    EXPECT_EQ(pixel(s, 19, 7), 10);
}

TEST(TileIntake, BadTilesAreSkippedOthersKept) {
    yta::SharedYta s;
    auto wrong_size = tile(8, 0, 8, 8, 50);
    wrong_size.w = 4;
    proto::Tile h264{16, 0, 8, 8, proto::TileEncoding::H264, webp(8, 8, 60)};
    proto::Tile huge{24, 0, 129, 8, proto::TileEncoding::WebpLossless, webp(8, 8, 60)};
    mt::take_tile_frame(s, frame(1, true, 32, 8, {tile(0, 0, 8, 8, 40), wrong_size, h264, huge}), kStart);
    EXPECT_EQ(pixel(s, 0, 0), 40);
    EXPECT_EQ(pixel(s, 8, 0), 0);
    EXPECT_EQ(pixel(s, 16, 0), 0);
}

TEST(CursorIntake, ShapesArePositionsAreTaken) {
    struct Row {
        std::string name;
        std::vector<proto::CursorUpdate> updates;
        bool shape;
        std::uint64_t generation;
        bool pos;
    };
    const proto::CursorUpdate ok = proto::cursor::Shape{16, 16, 1, 1, Bytes(16 * 16 * 4, 9)};
    const proto::CursorUpdate extra = proto::cursor::Shape{256, 256, 1, 1, Bytes(256 * 256 * 4 + 10, 9)};
    const proto::CursorUpdate wide = proto::cursor::Shape{257, 10, 1, 1, Bytes(257 * 10 * 4, 9)};
    const proto::CursorUpdate short_ = proto::cursor::Shape{16, 16, 1, 1, Bytes(16 * 16 * 4 - 1, 9)};
    const proto::CursorUpdate empty = proto::cursor::Shape{0, 16, 1, 1, Bytes{}};
    const proto::CursorUpdate moved = proto::cursor::Moved{0.5F, 0.25F};
    const proto::CursorUpdate hidden = proto::cursor::Hidden{};
    const std::vector<Row> rows = {
        {"first shape", {ok}, true, 1, false},
        {"same shape again counts up", {ok, ok}, true, 2, false},
        {"256x256 with extra bytes is kept", {extra}, true, 1, false},
        {"257x10 is dropped", {wide}, false, 0, false},
        {"too few bytes is dropped", {short_}, false, 0, false},
        {"zero width is dropped", {empty}, false, 0, false},
        {"moved then hidden keeps the shape", {ok, moved, hidden}, true, 1, false},
        {"moved", {moved}, false, 0, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        yta::SharedYta s;
        for (const auto& u : r.updates) yta::set_cursor_shape(s, u);
        auto g = s.lock();
        EXPECT_EQ(s.picture().cursor_shape.has_value(), r.shape);
        EXPECT_EQ(s.picture().cursor_generation, r.generation);
        EXPECT_EQ(s.picture().cursor_pos.has_value(), r.pos);
    }
}

TEST(RecordTiming, DelayAboveTheRecentMinimum) {
    struct Row {
        std::chrono::milliseconds at;  // since creation
        std::uint64_t sender_ms;
        mt::Timing want;
    };
    const std::vector<Row> rows = {
        {0ms, 0, {0, true}},                                      // the first report goes out at once
        {100ms, 100, {0, false}},     {300ms, 150, {150, true}},  // jumped by more than 100
        {400ms, 300, {100, false}},   {820ms, 700, {120, true}},  // 500 ms since the last report
        {15000ms, 14990, {10, true}},                             // a new window: the old minimum still counts
        {30001ms, 29980, {11, true}},                             // the first window's minimum has aged out
        {45002ms, 45002, {0, true}},
    };
    auto m = mt::new_reception(kStart);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.at.count());
        EXPECT_EQ(mt::record_timing(m, r.sender_ms, kStart + r.at), r.want);
    }
}

TEST(RecordTiming, SenderAheadOfUsGivesNoDelay) {
    auto m = mt::new_reception(kStart);
    EXPECT_EQ(mt::record_timing(m, ~std::uint64_t{0}, kStart), (mt::Timing{0, true}));
}

// ---------------------------------------------------------------- the decode thread

struct FakeDecoder : mt::FrameDecoder {
    enum class Outcome { Picture, Nothing, Error };
    std::deque<Outcome> script;                        // empty: a picture
    std::vector<std::pair<std::uint8_t, bool>> calls;  // (last byte, convert)
    std::vector<Bytes> units;                          // the bytes of each call
    std::vector<std::optional<yta::ViewSize>> fits;    // each call's view size
    std::vector<const std::uint8_t*> buffers;          // each call's reused buffer, or null
    std::uint32_t width = 4;
    std::atomic<std::size_t> count{0};  // calls made, for a test thread to wait on
    ravlon_view::nv12::VideoResult<std::optional<ravlon_view::nv12::DecodedPicture>> decode(
        std::span<const std::uint8_t> unit, bool convert, ravlon_view::nv12::Conversion conversion) override {
        calls.emplace_back(unit.empty() ? 0 : unit.back(), convert);
        units.emplace_back(unit.begin(), unit.end());
        fits.push_back(conversion.fit);
        buffers.push_back(conversion.buffer.capacity() == 0 ? nullptr : conversion.buffer.data());
        ++count;
        Outcome o = Outcome::Picture;
        if (!script.empty()) {
            o = script.front();
            script.pop_front();
        }
        if (o == Outcome::Error) return tl::unexpected(ravlon_view::nv12::VideoError::failure("trasig"));
        if (o == Outcome::Nothing || !convert) return std::optional<ravlon_view::nv12::DecodedPicture>{};
        ravlon_view::nv12::DecodedPicture p;
        p.bredd = width;
        p.hojd = 2;
        p.source_width = width;
        p.source_height = 2;
        p.rgba = std::move(conversion.buffer);
        p.rgba.assign(std::size_t{width} * 2 * 4, 255);
        return std::optional(std::move(p));
    }
};

// NAL unit headers of the kinds a stream carries.
constexpr std::uint8_t kSps = 0x67, kPps = 0x68, kIdr = 0x65, kDelta = 0x41;

// An access unit of the given NAL units, each with `size` bytes of `tag` as its payload.
AssembledFrame unit_of(std::vector<std::uint8_t> headers, std::uint8_t tag, std::uint16_t dropped = 0,
                       std::size_t size = 1) {
    Bytes b;
    for (auto h : headers) {
        b.insert(b.end(), {0, 0, 0, 1, h});
        b.insert(b.end(), size, tag);
    }
    return {b, 0, dropped};
}

AssembledFrame keyframe(std::uint8_t tag) { return unit_of({kSps, kPps, kIdr}, tag); }

AssembledFrame unit(std::uint8_t tag, std::uint16_t dropped = 0) { return unit_of({kDelta}, tag, dropped); }

struct ThreadRun {
    std::vector<mt::ViewReply> replies;
    std::uint64_t generation = 0;
};

// Queues every unit first, then closes: the thread sees them all waiting.
ThreadRun run_thread(FakeDecoder& d, std::vector<AssembledFrame> units, std::vector<mt::Instant> clock = {}) {
    auto [tx, rx] = ravlon_grund::bounded_queue<AssembledFrame>(64);
    for (auto& u : units) tx.send(std::move(u));
    tx.close();
    yta::SharedYta s;
    ThreadRun out;
    std::size_t tick = 0;
    mt::DecodeThreadPorts ports;
    if (!clock.empty()) ports.now = [&] { return clock[std::min(tick++, clock.size() - 1)]; };
    mt::decode_thread_main(
        d, std::move(rx), s, [&](mt::ViewReply r) { out.replies.push_back(r); }, ports);
    auto g = s.lock();
    out.generation = s.picture().generation;
    return out;
}

// Units through the decode thread: what reached the decoder (last byte,
// converted) and how many keyframes were asked for.
struct GateCase {
    const char* name;
    std::vector<AssembledFrame> units;
    std::vector<std::pair<std::uint8_t, bool>> decoded;
    std::size_t requests;
};

void expect_gated(const std::vector<GateCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDecoder d;
        auto r = run_thread(d, c.units);
        EXPECT_EQ(d.calls, c.decoded);
        const auto requests = std::count_if(r.replies.begin(), r.replies.end(), [](auto& x) { return x.keyframe; });
        EXPECT_EQ(static_cast<std::size_t>(requests), c.requests);
    }
}

TEST(DecodeThread, DecodesEveryWaitingUnitButShowsOnlyTheNewest) {
    FakeDecoder d;
    auto r = run_thread(d, {keyframe(1), unit(2), unit(3)});
    const std::vector<std::pair<std::uint8_t, bool>> want = {{1, false}, {2, false}, {3, true}};
    EXPECT_EQ(d.calls, want);
    EXPECT_EQ(r.generation, 1u);
    ASSERT_EQ(r.replies.size(), 1u);  // the first delay report
    EXPECT_TRUE(r.replies[0].queue_ms.has_value());
}

// After a picture was given up, what refers to it would show garbage: every
// unit waits for the next keyframe, and a keyframe is asked for.
TEST(DecodeThread, ALossHoldsEveryUnitUntilTheNextKeyframe) {
    AssembledFrame keyframe_after_a_loss = keyframe(1);
    keyframe_after_a_loss.dropped = 2;
    const std::vector<GateCase> cases = {
        {"the units after a loss wait for a keyframe",
         {keyframe(0), unit(1, 3), unit(2), keyframe(3), unit(4)},
         {{0, false}, {3, false}, {4, true}},
         1},
        {"none comes: nothing more is shown", {keyframe(0), unit(1, 3), unit(2)}, {{0, false}}, 1},
        {"a keyframe that counts the loss itself starts at once",
         {keyframe(0), keyframe_after_a_loss, unit(2)},
         {{0, false}, {1, false}, {2, true}},
         0},
        {"an IDR without its sets restarts a decoder that has them",
         {keyframe(0), unit(1, 1), unit_of({kIdr}, 2), unit(3)},
         {{0, false}, {2, false}, {3, true}},
         1},
    };
    expect_gated(cases);
}

// A unit the decoder refused leaves it without its references: what follows
// waits for the next keyframe, as after a loss.
TEST(DecodeThread, AFailedDecodeHoldsEveryUnitUntilTheNextKeyframe) {
    FakeDecoder d;
    d.script = {FakeDecoder::Outcome::Picture, FakeDecoder::Outcome::Error};
    auto r = run_thread(d, {keyframe(0), unit(1), unit(2), keyframe(3), unit(4)});
    const std::vector<std::pair<std::uint8_t, bool>> want = {{0, false}, {1, false}, {3, false}, {4, true}};
    EXPECT_EQ(d.calls, want);
    EXPECT_EQ(std::count_if(r.replies.begin(), r.replies.end(), [](auto& x) { return x.keyframe; }), 1);
}

// While the keyframe asked for has not come, it is asked for again every
// 300 ms (the request or the keyframe may have been lost); once it has come, a
// new loss asks no sooner than 500 ms after the request it answered.
TEST(DecodeThread, AnUnansweredRequestIsRepeatedSoonerThanAnAnsweredOne) {
    struct Case {
        const char* name;
        std::vector<AssembledFrame> units;
        std::size_t requests;
    };
    // Each held unit looks at the clock when it asks, 100 ms after the one
    // before it; the keyframe does not.
    const std::vector<Case> cases = {
        {"answered", {unit(1), keyframe(2), unit(3, 1), unit(4, 1), unit(5, 1), unit(6, 1), unit(7, 1)}, 2},
        {"not answered", {unit(1), unit(2, 1), unit(3, 1), unit(4, 1), unit(5, 1), unit(6, 1), unit(7, 1)}, 3},
        {"not answered, too soon", {unit(1), unit(2, 1), unit(3, 1)}, 1},
    };
    std::vector<mt::Instant> clock;
    for (int i = 0; i < 32; ++i) clock.push_back(kStart + 100ms * i);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDecoder d;
        auto r = run_thread(d, c.units, clock);
        const auto requests = std::count_if(r.replies.begin(), r.replies.end(), [](auto& x) { return x.keyframe; });
        EXPECT_EQ(static_cast<std::size_t>(requests), c.requests);
    }
}

// The gate alone: one verdict a unit, the parameter sets kept before an IDR
// put in front of it.
TEST(KeyframeGate, OneVerdictAUnit) {
    using V = mt::KeyframeGate::Verdict;
    mt::KeyframeGate gate;
    auto sps = unit_of({kSps}, 1), pps = unit_of({kPps}, 2), idr = unit_of({kIdr}, 3), delta = unit(4);
    auto lost = unit(5, 1), again = unit_of({kIdr}, 6);
    EXPECT_EQ(gate.take(delta), (V{false, true})) << "before any keyframe";
    EXPECT_EQ(gate.take(sps), (V{false, false})) << "a parameter set alone";
    EXPECT_EQ(gate.take(pps), (V{false, false}));
    const Bytes before = idr.data;
    EXPECT_EQ(gate.take(idr), (V{true, false}));
    EXPECT_EQ(idr.data.size(), sps.data.size() + pps.data.size() + before.size()) << "the sets in front";
    EXPECT_EQ(gate.take(delta), (V{true, false}));
    EXPECT_EQ(gate.take(lost), (V{false, true})) << "a loss";
    EXPECT_EQ(gate.take(delta), (V{false, true}));
    EXPECT_EQ(gate.take(again), (V{true, false})) << "an IDR after the first start";
    EXPECT_EQ(gate.take(delta), (V{true, false}));
}

TEST(DecodeThread, FifteenUnitsWithoutAPictureAskOnce) {
    FakeDecoder d;
    d.script.assign(15, FakeDecoder::Outcome::Nothing);
    // One unit at a time, so each is the newest.
    auto [tx, rx] = ravlon_grund::bounded_queue<AssembledFrame>(8);
    std::vector<mt::ViewReply> replies;
    yta::SharedYta s;
    std::thread t([&, rx = std::move(rx)]() mutable {
        mt::decode_thread_main(d, std::move(rx), s, [&](mt::ViewReply r) { replies.push_back(r); });
    });
    for (int i = 0; i < 15; ++i) {
        tx.send(i == 0 ? keyframe(0) : unit(static_cast<std::uint8_t>(i)));
        while (d.count < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    tx.close();
    t.join();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].keyframe);
}

// Keyframes the decoder refuses, each answering the request before it: a
// new request no sooner than 500 ms after the last.
TEST(DecodeThread, ErrorsAskForKeyframesUnderTheLimiter) {
    FakeDecoder d;
    d.script = {FakeDecoder::Outcome::Error, FakeDecoder::Outcome::Error, FakeDecoder::Outcome::Error};
    // The thread's start reads the clock once, each unit twice (arrival, keyframe request).
    std::vector<mt::Instant> clock = {kStart,         kStart,         kStart,        kStart + 300ms,
                                      kStart + 300ms, kStart + 600ms, kStart + 600ms};
    auto [tx, rx] = ravlon_grund::bounded_queue<AssembledFrame>(8);
    std::vector<mt::ViewReply> replies;
    yta::SharedYta s;
    std::size_t tick = 0;
    mt::DecodeThreadPorts ports;
    ports.now = [&] { return clock[std::min(tick++, clock.size() - 1)]; };
    std::thread t([&, rx = std::move(rx)]() mutable {
        mt::decode_thread_main(
            d, std::move(rx), s, [&](mt::ViewReply r) { replies.push_back(r); }, ports);
    });
    // Keyframes: after a failure only a keyframe reaches the decoder.
    for (int i = 0; i < 3; ++i) {
        tx.send(keyframe(static_cast<std::uint8_t>(i)));
        while (d.count < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    tx.close();
    t.join();
    EXPECT_EQ(replies.size(), 2u);
}

TEST(DecodeThread, PicturesAbove8192AreNotPublished) {
    FakeDecoder d;
    d.width = 8193;
    auto r = run_thread(d, {keyframe(1)});
    EXPECT_EQ(r.generation, 0u);
}

// A fresh decoder sees nothing before a keyframe that brings its parameter
// sets; what comes before it is thrown away and asks for one at once.
TEST(DecodeThread, NothingReachesTheDecoderBeforeAKeyframeWithItsParameterSets) {
    const std::vector<GateCase> cases = {
        {"units before the keyframe", {unit(1), unit(2), keyframe(3), unit(4)}, {{3, false}, {4, true}}, 1},
        {"a lone unit without one", {unit(1)}, {}, 1},
        {"an IDR without parameter sets", {unit_of({kIdr}, 1), keyframe(2)}, {{2, true}}, 1},
        {"parameter sets without an IDR", {unit_of({kSps, kPps}, 1), keyframe(2)}, {{2, true}}, 0},
        {"a keyframe first asks for nothing", {keyframe(1), unit(2)}, {{1, false}, {2, true}}, 0},
        {"parameter sets in units of their own",
         {unit_of({kSps}, 1), unit_of({kPps}, 2), unit_of({kIdr}, 3), unit(4)},
         {{3, false}, {4, true}},
         0},
        {"parameter sets in one unit before the IDR", {unit_of({kSps, kPps}, 1), unit_of({kIdr}, 2)}, {{2, true}}, 0},
        {"an SPS before an IDR with its PPS", {unit_of({kSps}, 1), unit_of({kPps, kIdr}, 2)}, {{2, true}}, 0},
        {"an SPS alone before the IDR", {unit_of({kSps}, 1), unit_of({kIdr}, 2), keyframe(3)}, {{3, true}}, 1},
        {"parameter sets after the IDR", {unit_of({kIdr}, 1), unit_of({kSps, kPps}, 2), unit(3)}, {}, 1},
        {"an SPS too large to keep", {unit_of({kSps}, 1, 0, 2000), unit_of({kPps}, 2), unit_of({kIdr}, 3)}, {}, 1},
    };
    expect_gated(cases);
}

// The request goes with the first unit held back, not after fifteen in vain;
// more units held within 2 s ask no more.
TEST(DecodeThread, AHeldBackUnitAsksForAKeyframeAtOnce) {
    FakeDecoder d;
    auto [tx, rx] = ravlon_grund::bounded_queue<AssembledFrame>(8);
    std::vector<mt::ViewReply> replies;
    std::atomic<std::size_t> answered{0};
    yta::SharedYta s;
    mt::DecodeThreadPorts ports;
    ports.now = [] { return kStart; };
    std::thread t([&, rx = std::move(rx)]() mutable {
        mt::decode_thread_main(
            d, std::move(rx), s,
            [&](mt::ViewReply r) {
                replies.push_back(r);
                ++answered;
            },
            ports);
    });
    tx.send(unit(1));
    while (answered < 1) std::this_thread::yield();
    tx.send(unit(2));
    tx.close();
    t.join();
    EXPECT_TRUE(d.calls.empty());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], (mt::ViewReply{std::nullopt, true}));
}

// The IDR gets the sets that came before it in front of it, the newest of each.
TEST(DecodeThread, TheParameterSetsBeforeAnIdrGoInFrontOfIt) {
    FakeDecoder d;
    run_thread(d, {unit_of({kSps}, 1), unit_of({kSps}, 2), unit_of({kPps}, 3), unit_of({kIdr}, 4)});
    ASSERT_EQ(d.units.size(), 1u);
    Bytes want;
    for (const auto& u : {unit_of({kSps}, 2), unit_of({kPps}, 3), unit_of({kIdr}, 4)})
        want.insert(want.end(), u.data.begin(), u.data.end());
    EXPECT_EQ(d.units[0], want);
}

// Each newest unit is converted at the size the view last drew, and into the
// buffer of a picture the view no longer holds.
TEST(DecodeThread, ConvertsAtTheViewsSizeIntoABufferTheViewIsDoneWith) {
    FakeDecoder d;
    auto [tx, rx] = ravlon_grund::bounded_queue<AssembledFrame>(8);
    yta::SharedYta s;
    {
        auto g = s.lock();
        s.picture().view_size = yta::ViewSize{640, 360};
    }
    std::vector<const std::uint8_t*> shown;
    std::thread t(
        [&, rx = std::move(rx)]() mutable { mt::decode_thread_main(d, std::move(rx), s, [](mt::ViewReply) {}); });
    for (int i = 0; i < 4; ++i) {
        tx.send(i == 0 ? keyframe(0) : unit(static_cast<std::uint8_t>(i)));
        while (d.count < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
        // The picture is published after the decoder returns.
        for (;;) {
            auto g = s.lock();
            if (s.picture().generation == static_cast<std::uint64_t>(i + 1)) {
                shown.push_back(s.picture().video_picture->rgba.data());
                break;
            }
        }
    }
    tx.close();
    t.join();
    ASSERT_EQ(d.fits.size(), 4u);
    for (const auto& fit : d.fits) EXPECT_EQ(fit, (yta::ViewSize{640, 360}));
    // The first two find every buffer still shown; then each takes the one
    // before the picture on screen.
    const std::vector<const std::uint8_t*> want = {nullptr, nullptr, shown[0], shown[1]};
    EXPECT_EQ(d.buffers, want);
}

}  // namespace
