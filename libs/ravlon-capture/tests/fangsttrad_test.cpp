// The capture thread against a scripted screen, a clock that moves only when
// the thread sleeps or waits, and fake encoders.
#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"

#include "ravlon_capture/fangsttrad.hpp"

namespace st = ravlon_capture::stream;
namespace cap = ravlon_capture::capture;
namespace codec = ravlon_codec::codec;
namespace proto = ravlon_proto::proto;
namespace mf = ravlon_video::mf;
using cap::Rect;
using st::Clock;
using namespace std::chrono_literals;

namespace {

// One call of next_frame.
struct Step {
    // A Picture step returns the frame with its rects, full on a screen's first picture. A Nothing
    // step advances the fake clock by the whole wait and returns the unchanged picture only if one
    // was wanted. A Fail step returns its error.
    enum Kind { Picture, Nothing, Fail } kind = Picture;
    std::vector<Rect> rects;
    std::optional<std::pair<Rect, std::uint8_t>> paint;  // painted before the call answers
    std::optional<cap::CaptureError> error;
    bool keep_sinks = false;       // leave the queues as they are (by default they are emptied)
    std::function<void()> before;  // the test's own action at this moment
};

// One record per next_frame call. Tests read pacing from differences of at and back-pressure from
// want.
struct Call {
    std::chrono::milliseconds wait;
    bool want;
    Clock::time_point at;
};

// What the thread sent, and the script it runs against.
struct World {
    // The pixels start all zero, tightly packed at width × 4 bytes a row. The 33 ms interval and
    // the 2500 kbps target are what the expected timings and encoder builds below rely on.
    explicit World(std::uint32_t w = 256, std::uint32_t h = 256)
        : width(w), height(h), pixels(std::size_t{w} * h * 4, 0) {
        shared->frame_interval_ms = 33;
        shared->target_kbps = 2500;
    }
    std::uint32_t width, height;
    std::vector<std::uint8_t> pixels;
    std::deque<Step> script;
    std::vector<Call> calls;
    std::vector<Clock::time_point> opens;
    std::deque<std::optional<cap::CaptureError>> open_results;  // empty: success
    std::optional<std::vector<Rect>> zero_wait_rects;  // what an immediate capture finds changed, outside the script
    std::shared_ptr<ravlon_stream::stream::StreamShared> shared =
        std::make_shared<ravlon_stream::stream::StreamShared>();
    ravlon_grund::testing::FakeClock clock;

    std::pair<ravlon_grund::Sender<std::vector<proto::TileFrame>>,
              ravlon_grund::Receiver<std::vector<proto::TileFrame>>>
        tiles = ravlon_grund::bounded_queue<std::vector<proto::TileFrame>>(1);
    std::pair<ravlon_grund::Sender<proto::CursorUpdate>, ravlon_grund::Receiver<proto::CursorUpdate>> cursor =
        ravlon_grund::bounded_queue<proto::CursorUpdate>(4);
    std::pair<ravlon_grund::Sender<mf::EncodedFrame>, ravlon_grund::Receiver<mf::EncodedFrame>> video =
        ravlon_grund::bounded_queue<mf::EncodedFrame>(2);
    ravlon_grund::WatchSender<bool> missing{false};
    std::vector<proto::TileFrame> frames;
    std::vector<mf::EncodedFrame> videos;
    std::vector<proto::CursorUpdate> cursors;

    // FakeScreen calls this at each script step unless keep_sinks is set, so the thread normally
    // finds its queues empty. Tile messages are flattened into frames in send order.
    void drain() {
        while (auto f = tiles.second.try_recv()) frames.insert(frames.end(), f->begin(), f->end());
        while (auto v = video.second.try_recv()) videos.push_back(std::move(*v));
        while (auto c = cursor.second.try_recv()) cursors.push_back(std::move(*c));
    }
    // Fills every byte of each pixel in r with v, using the tight width × 4 row layout of pixels.
    void paint(const Rect& r, std::uint8_t v) {
        for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
            std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * width + r.x) * 4), r.width * 4,
                        v);
    }
};

class FakeScreen final : public cap::FrameSource {
public:
    explicit FakeScreen(World& w) : w_(w) {}
    std::uint32_t width() const override { return w_.width; }
    std::uint32_t height() const override { return w_.height; }
    cap::MonitorId monitor() const override { return 0; }
    // A pointer update set by a test is handed out once and then cleared.
    std::optional<cap::PointerUpdate> take_pointer_update() override { return std::exchange(pointer, std::nullopt); }
    // The next Picture step is then reported as a full frame covering the screen.
    void request_first_picture() override { first_ = true; }

    cap::CaptureResult<std::optional<cap::CapturedFrame>> next_frame(std::chrono::milliseconds wait,
                                                                     bool want) override {
        w_.calls.push_back({wait, want, w_.clock.now()});
        // An immediate capture with zero_wait_rects set is answered at once without using up a
        // script step, so the thread's extra captures do not shift the script.
        if (wait == 0ms && w_.zero_wait_rects) {
            cap::CapturedFrame f{*w_.zero_wait_rects, w_.pixels, std::size_t{w_.width} * 4, w_.width, w_.height, false};
            return std::optional<cap::CapturedFrame>(f);
        }
        // Every run ends here: once the script is used up, stop is set, and the thread's loop sees
        // it after this empty answer.
        if (w_.script.empty()) {
            w_.shared->stop = true;
            return std::optional<cap::CapturedFrame>{};
        }
        Step s = std::move(w_.script.front());
        w_.script.pop_front();
        // The queues are drained before the test's action, so a before callback sees the state
        // after the previous pass's output was taken.
        if (!s.keep_sinks) w_.drain();
        if (s.before) s.before();
        if (s.paint) w_.paint(s.paint->first, s.paint->second);
        const cap::CapturedFrame over{{}, w_.pixels, std::size_t{w_.width} * 4, w_.width, w_.height, false};
        switch (s.kind) {
            case Step::Fail: return tl::unexpected(*s.error);
            case Step::Nothing:
                // Only waiting moves time. Picture steps return at the same instant, so intervals
                // measured between calls come from the thread's own sleeps.
                w_.clock.advance(wait);
                if (want) return std::optional<cap::CapturedFrame>(over);
                return std::optional<cap::CapturedFrame>{};
            case Step::Picture: break;
        }
        cap::CapturedFrame f = over;
        // first_ starts true, so every newly opened screen answers its first Picture step with a
        // full frame. Nothing steps leave it set.
        if (std::exchange(first_, false)) {
            f.full = true;
            f.rects = {Rect{0, 0, w_.width, w_.height}};
        } else {
            f.rects = s.rects;
        }
        return std::optional<cap::CapturedFrame>(f);
    }
    std::optional<cap::PointerUpdate> pointer;

private:
    World& w_;
    bool first_ = true;
};

// Tiles of a chosen size; records what it was asked.
class FakeTiles final : public st::TileEncoder {
public:
    // Each tile encodes to this many bytes of 1s. Tests replace the function to exceed the budget
    // or a size limit.
    std::function<std::size_t(const codec::Rect&, float)> size = [](const codec::Rect&, float) { return 100; };
    std::function<bool(const codec::Rect&)> lossy = [](const codec::Rect&) { return false; };
    std::vector<std::pair<codec::Rect, float>> asked;
    std::mutex mutex;

    std::vector<codec::TileResult> encode(const codec::Picture& picture, std::span<const codec::Rect> tiles) override {
        std::vector<codec::TileResult> out;
        for (const auto& r : tiles) {
            {
                std::lock_guard lock(mutex);
                asked.emplace_back(r, picture.quality);
            }
            // The result keeps the tile's geometry, and the encoding reported follows lossy.
            codec::TileResult t{std::vector<std::uint8_t>(size(r, picture.quality), 1)};
            t.x = r.x;
            t.y = r.y;
            t.width = r.width;
            t.height = r.height;
            t.encoding = lossy(r) ? codec::TileEncoding::WebpLossy : codec::TileEncoding::WebpLossless;
            out.push_back(std::move(t));
        }
        return out;
    }
};

// An H.264 encoder whose output says by its keyframe flag whether it is an IDR with SPS.
struct EncoderScript {
    enum Mode { IdrWhenForced, NeverIdr, Fails } mode = IdrWhenForced;
    std::vector<std::uint32_t> builds;  // kbps of each build
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::function<bool(std::size_t build)> build_fails = [](std::size_t) { return false; };
    std::function<bool(std::size_t build)> refuses_idr = [](std::size_t) { return false; };
    // Whether the rate control skips the n-th picture (from 1): no frame for it.
    std::function<bool(std::size_t picture)> skips = [](std::size_t) { return false; };
    // Per encoded picture: the build (from 1) and the changed areas it was given.
    std::vector<std::pair<std::size_t, std::optional<std::vector<Rect>>>> inputs;
};

class FakeVideo final : public st::VideoEncoder {
public:
    // build_ is read after build_encoder has already pushed the kbps, so the first encoder is
    // build 1, the second build 2, and so on.
    FakeVideo(EncoderScript& s, std::uint32_t kbps) : s_(s), kbps_(kbps), build_(s.builds.size()) {}
    std::uint32_t kbps() const override { return kbps_; }
    bool hardware() const override { return false; }
    bool has_idr_and_sps(const mf::EncodedFrame& f) const override { return f.keyframe; }
    // The input is recorded before any failure or skip, so inputs numbers every encode call. skips
    // is asked with that same count. A missing changed list is kept as nullopt rather than empty.
    mf::VideoResult<std::optional<mf::EncodedFrame>> encode(const mf::EncoderInput& input, bool force) override {
        std::optional<std::vector<Rect>> changed;
        if (input.changed) {
            changed.emplace();
            for (const auto& a : *input.changed) changed->push_back(Rect{a.x, a.y, a.width, a.height});
        }
        s_.inputs.emplace_back(build_, std::move(changed));
        if (s_.mode == EncoderScript::Fails) return tl::unexpected(mf::VideoError::failure("kodningsfel"));
        if (s_.skips(s_.inputs.size())) return std::optional<mf::EncodedFrame>{};
        // An IDR comes out only when forced, in IdrWhenForced mode, and only if this build does
        // not refuse it. has_idr_and_sps reads the result back from keyframe.
        const bool idr = force && s_.mode == EncoderScript::IdrWhenForced && !s_.refuses_idr(build_);
        return std::optional<mf::EncodedFrame>(
            mf::EncodedFrame{std::vector<std::uint8_t>(kbps_ / 10, 0), idr, input.time});
    }

private:
    EncoderScript& s_;
    std::uint32_t kbps_;
    std::size_t build_;
};

st::CaptureThreadArgs args_for(World& w, FakeTiles& tiles, EncoderScript* video = nullptr,
                               FakeScreen** last = nullptr) {
    // Wires the world's shared state, tile and cursor senders, missing watch and fake clock into
    // the thread's arguments. The remaining fields are left at their defaults or given as listed.
    st::CaptureThreadArgs a{
        w.shared, w.tiles.first, w.cursor.first, w.missing, std::nullopt, {}, {}, &w.clock, &tiles, {}, 8};
    // Each open attempt is timestamped. A queued error fails it, and an empty queue or a nullopt
    // entry succeeds with a fresh FakeScreen, whose first picture is therefore full.
    a.open = [&w, last](cap::MonitorId) -> cap::CaptureResult<std::unique_ptr<cap::FrameSource>> {
        w.opens.push_back(w.clock.now());
        if (!w.open_results.empty()) {
            auto r = w.open_results.front();
            w.open_results.pop_front();
            if (r) return tl::unexpected(*r);
        }
        auto s = std::make_unique<FakeScreen>(w);
        if (last != nullptr) *last = s.get();
        return std::unique_ptr<cap::FrameSource>(std::move(s));
    };
    // Without an EncoderScript the video sender and builder stay unset, and the tile tests expect
    // only tile output.
    if (video != nullptr) {
        a.video = w.video.first;
        a.build_encoder = [video, &w](std::uint32_t width, std::uint32_t height,
                                      std::uint32_t kbps) -> mf::VideoResult<std::unique_ptr<st::VideoEncoder>> {
            // Failed builds are recorded too, so build_fails sees the 1-based attempt number.
            video->builds.push_back(kbps);
            video->sizes.emplace_back(width, height);
            if (video->build_fails(video->builds.size()))
                return tl::unexpected(mf::VideoError::failure("ingen kodare"));
            (void)w;
            return std::unique_ptr<st::VideoEncoder>(std::make_unique<FakeVideo>(*video, kbps));
        };
    }
    return a;
}

// Runs the thread to its end on this thread, then empties the queues.
void run(World& w, st::CaptureThreadArgs a) {
    // Runs synchronously. It returns only after the script is used up and stop is set, so the
    // results can be read without locking.
    st::capture_thread_main(std::move(a));
    w.drain();
}

struct SentTile {
    std::uint64_t seq;
    bool full;
    std::uint32_t x, y;
    bool operator==(const SentTile&) const = default;
};
std::ostream& operator<<(std::ostream& o, const SentTile& t) {
    return o << "{seq " << t.seq << (t.full ? " full" : "") << " " << t.x << "," << t.y << "}";
}

// Gives one entry per tile in send order, carrying its message's sequence number and full flag.
std::vector<SentTile> sent(const World& w) {
    std::vector<SentTile> out;
    for (const auto& f : w.frames)
        for (const auto& t : f.tiles) out.push_back({f.seq, f.full, t.x, t.y});
    return out;
}

Step picture(std::vector<Rect> rects, std::optional<std::pair<Rect, std::uint8_t>> paint = std::nullopt) {
    Step s;
    s.rects = std::move(rects);
    s.paint = paint;
    return s;
}
Step nothing() {
    Step s;
    s.kind = Step::Nothing;
    return s;
}

}  // namespace

TEST(CaptureThreadTiles, WhichTilesGoOutForWhichChanges) {
    const Rect a{10, 10, 5, 5};
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::vector<SentTile> tiles;
    } cases[] = {
        {"the first picture carries every tile",
         {picture({})},
         {{1, true, 0, 0}, {1, true, 128, 0}, {1, true, 0, 128}, {1, true, 128, 128}}},
        {"a changed tile",
         {picture({}), picture({a}, std::pair{a, 9})},
         {{1, true, 0, 0}, {1, true, 128, 0}, {1, true, 0, 128}, {1, true, 128, 128}, {2, false, 0, 0}}},
        {"the same pixels again send nothing",
         {picture({}), picture({a})},
         {{1, true, 0, 0}, {1, true, 128, 0}, {1, true, 0, 128}, {1, true, 128, 128}}},
        {"of two damaged tiles only the changed one",
         {picture({}), picture({{100, 100, 60, 10}}, std::pair{Rect{130, 100, 5, 5}, 3})},
         {{1, true, 0, 0}, {1, true, 128, 0}, {1, true, 0, 128}, {1, true, 128, 128}, {2, false, 128, 0}}},
        {"a keyframe request on a still screen gives every tile again",
         {picture({}),
          [] {
              auto s = nothing();
              return s;
          }(),
          picture({})},
         {{1, true, 0, 0},
          {1, true, 128, 0},
          {1, true, 0, 128},
          {1, true, 128, 128},
          {2, true, 0, 0},
          {2, true, 128, 0},
          {2, true, 0, 128},
          {2, true, 128, 128}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        FakeTiles tiles;
        w.script.assign(c.steps.begin(), c.steps.end());
        // The case table cannot capture the World made in the loop, so the keyframe request is
        // attached to step 1 here.
        if (std::string_view(c.name).starts_with("a keyframe"))
            w.script[1].before = [&w] { w.shared->keyframe_wanted = true; };
        run(w, args_for(w, tiles));
        EXPECT_EQ(sent(w), c.tiles);
    }
}

TEST(CaptureThreadTiles, ADroppedPictureGivesItsNumberBackAndItsAreaComesAgain) {
    World w;
    FakeTiles tiles;
    const Rect a{10, 10, 5, 5};
    w.script = {picture({}), picture({a}, std::pair{a, 9}), nothing()};
    // Message 1 still holds the only slot, so message 2 cannot be sent. Its number is reused, and
    // its tile goes out again as seq 2 once the Nothing step has drained the queue.
    w.script[1].keep_sinks = true;  // the first picture still fills the one slot
    run(w, args_for(w, tiles));
    EXPECT_EQ(w.shared->dropped_count.load(), 1u);
    const std::vector<SentTile> want = {
        {1, true, 0, 0}, {1, true, 128, 0}, {1, true, 0, 128}, {1, true, 128, 128}, {2, false, 0, 0}};
    EXPECT_EQ(sent(w), want);
    // After the drop the thread asks at once, for a picture even when nothing changed.
    ASSERT_GE(w.calls.size(), 3u);
    EXPECT_EQ(w.calls[2].wait, 0ms);
    EXPECT_TRUE(w.calls[2].want);
}

TEST(CaptureThreadTiles, BudgetDefersAndFullPicturesAreExempt) {
    World w;
    FakeTiles tiles;
    tiles.size = [](const codec::Rect&, float) { return 9000; };
    w.shared->throughput = 100000;  // budget 20000
    w.script = {picture({}), picture({{0, 0, 256, 10}, {0, 128, 10, 10}}, std::pair{Rect{0, 0, 256, 256}, 5}),
                nothing()};
    run(w, args_for(w, tiles));
    const std::vector<SentTile> want = {
        {1, true, 0, 0},    {2, true, 128, 0},  {3, true, 0, 128}, {4, true, 128, 128},  // one 9000-byte tile a message
        {5, false, 0, 0},   {6, false, 128, 0},                                          // 18000 of 20000
        {7, false, 0, 128},                                                              // the deferred one, next time
    };
    EXPECT_EQ(sent(w), want);
}

TEST(CaptureThreadTiles, AnOversizedTileIsMadeSmallerBeforeItsHashIsKept) {
    const struct {
        const char* name;
        bool lossy;
        std::vector<SentTile> second;
        std::size_t bytes;
    } cases[] = {
        {"lossy: again at a lower quality", true, {{2, false, 0, 0}}, 5000},
        {"lossless: split in quarters",
         false,
         {{2, false, 0, 0}, {2, false, 64, 0}, {2, false, 0, 64}, {2, false, 64, 64}},
         3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        FakeTiles tiles;
        tiles.lossy = [&](const codec::Rect&) { return c.lossy; };
        bool big = false;
        // Once big is set, a 128-pixel tile costs 20000 bytes at quality 75, which is refused. A
        // lossy tile retried below quality 40 costs 5000, and each 64-pixel quarter of a lossless
        // tile costs 3000. The first four entries are the opening full picture.
        tiles.size = [&](const codec::Rect& r, float q) -> std::size_t {
            if (!big) return 100;
            if (r.width == 64) return 3000;
            return (c.lossy && q < 40) ? 5000 : 20000;
        };
        const Rect a{10, 10, 5, 5};
        w.shared->photo_quality = 75;
        Step second = picture({a}, std::pair{a, 9});
        second.before = [&] { big = true; };
        // The third picture repeats the pixels: the tile is known and nothing goes out.
        w.script = {picture({}), second, picture({a})};
        run(w, args_for(w, tiles));
        auto s = sent(w);
        ASSERT_EQ(s.size(), 4 + c.second.size());
        EXPECT_EQ(std::vector<SentTile>(s.begin() + 4, s.end()), c.second);
        EXPECT_EQ(w.frames.back().tiles.back().data.size(), c.bytes);
    }
}

TEST(CaptureThreadTiles, StartFailuresReportTheMissingScreenOnce) {
    const struct {
        const char* name;
        cap::CaptureError error;
        int failures;
        std::size_t warnings, missing, back;
        Clock::duration until_open;
    } cases[] = {
        {"nine", cap::CaptureError::init("x"), 9, 9, 0, 0, 9 * 300ms},
        {"ten", cap::CaptureError::init("x"), 10, 9, 1, 1, 9 * 300ms + 1s},
        {"eleven", cap::CaptureError::init("x"), 11, 9, 1, 1, 9 * 300ms + 2s},
        {"refusals are not counted", cap::CaptureError::access_denied(), 12, 0, 0, 0, 12 * 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravlon_grund::log::Capture logs;
        World w;
        FakeTiles tiles;
        for (int i = 0; i < c.failures; ++i) w.open_results.push_back(c.error);
        auto seen = w.missing.subscribe();
        std::vector<bool> values;
        w.script = {picture({})};
        w.script[0].before = [&] { values.push_back(w.missing.borrow()); };
        run(w, args_for(w, tiles));
        EXPECT_EQ(logs.find("kunde inte starta skärmfångst").size(), c.warnings);
        EXPECT_EQ(logs.find("skärmen finns inte -- minimerat RDP-fönster? väntar på att den kommer tillbaka").size(),
                  c.missing);
        EXPECT_EQ(logs.find("skärmen är tillbaka").size(), c.back);
        // Whatever happened, the successful open leaves missing false again.
        EXPECT_FALSE(w.missing.borrow());
        ASSERT_FALSE(w.opens.empty());
        // Measures time from the first open attempt to the successful one.
        EXPECT_EQ(w.opens.back() - w.opens.front(), c.until_open);
        if (c.missing == 0) {
            EXPECT_FALSE(seen.has_changed());
        }
    }
}

TEST(CaptureThreadTiles, PacingAndBackPressure) {
    const struct {
        const char* name;
        std::uint32_t interval;
        std::uint64_t queued, throughput;
        Clock::duration between_captures;
        std::uint64_t skipped;
    } cases[] = {
        {"the frame interval", 50, 0, 0, 50ms, 0},
        {"a long queue skips 30 slots, then captures", 33, 600000, 0, 31 * 33ms, 60},
        {"a queue delay over 200 ms", 40, 30000, 100000, 31 * 40ms, 60},
        {"a short queue", 33, 10000, 100000, 33ms, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        FakeTiles tiles;
        w.shared->frame_interval_ms = c.interval;
        w.shared->queued_bytes = c.queued;
        w.shared->throughput = c.throughput;
        w.script = {picture({}), picture({})};
        run(w, args_for(w, tiles));
        ASSERT_GE(w.calls.size(), 3u);
        EXPECT_EQ(w.calls[2].at - w.calls[1].at, c.between_captures);
        // With back-pressure the counter ends at the case's value plus the 30 slots skipped before
        // the first capture, for example 60 + 30 = 90.
        EXPECT_EQ(w.shared->skipped_count.load(), c.skipped + (c.skipped ? 30 : 0))
            << "slots before the first capture too";
    }
}

TEST(CaptureThreadTiles, NoFullPictureWithin700MsRebuildsTheCapture) {
    ravlon_grund::log::Capture logs;
    World w;
    FakeTiles tiles;
    w.script = {picture({})};
    // After the keyframe request, twelve empty waits let more than 700 ms pass without a full
    // picture. The capture is then reopened, and the new screen's first picture is full and takes
    // seq 2.
    for (int i = 0; i < 12; ++i) w.script.push_back(nothing());
    w.script[1].before = [&] { w.shared->keyframe_wanted = true; };
    w.script.push_back(picture({}));  // after the reopen: a full picture
    run(w, args_for(w, tiles));
    EXPECT_EQ(logs.find("bygger om fångsten för att få fram en helbild").size(), 1u);
    ASSERT_EQ(w.opens.size(), 2u);
    ASSERT_FALSE(w.frames.empty());
    EXPECT_TRUE(w.frames.back().full);
    EXPECT_EQ(w.frames.back().seq, 2u);
}

TEST(CaptureThreadTiles, ABlockedFullPictureShowsAsHandingOver) {
    World w;
    FakeTiles tiles;
    // An empty message is placed in the single slot first, so the full picture cannot be handed
    // over until the test takes it out.
    ASSERT_TRUE(w.tiles.first.try_send({proto::TileFrame{}}));  // the slot is taken
    w.script = {picture({})};
    w.script[0].keep_sinks = true;
    std::thread t([&] { st::capture_thread_main(args_for(w, tiles)); });
    // The watchdog's view while the sender does not take the picture.
    bool seen = false;
    // Polls for up to 500 × 10 ms while the thread blocks on the send.
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = w.shared->phase.load() == static_cast<std::uint8_t>(ravlon_stream::stream::Fas::Lamnar);
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen);
    // The message taken here is the pre-filled one, so only the full picture reaches frames
    // afterwards.
    auto first = w.tiles.second.recv();  // room: the full picture goes
    t.join();
    w.drain();
    EXPECT_EQ(w.frames.size(), 1u);
    EXPECT_TRUE(w.frames[0].full);
}

TEST(CaptureThreadTiles, PointerMovesAreSpacedAndShapesOffered) {
    World w;
    FakeTiles tiles;
    FakeScreen* screen = nullptr;
    w.script = {nothing(), nothing(), nothing(), nothing()};
    // A 1 × 1 visible shape at (64, 128). On the 256 × 256 screen that is 0.25 and 0.5 of width
    // and height.
    cap::PointerUpdate u{cap::PointerShape{{1, 2, 3, 4}, 1, 1, 0, 0}, 64, 128, true};
    w.script[0].before = [&] { screen->pointer = u; };  // taken at the next pass, 33 ms in
    w.script[1].before = [&] { screen->pointer = cap::PointerUpdate{std::nullopt, 64, 128, false}; };
    run(w, args_for(w, tiles, nullptr, &screen));
    // The first move goes out no earlier than 66 ms: at 133 ms (the first pass waited 100 ms).
    ASSERT_EQ(w.cursors.size(), 3u);
    // The shape is sent before the move that carries it, and hiding is sent as its own update.
    EXPECT_TRUE(std::holds_alternative<proto::cursor::Shape>(w.cursors[0]));
    ASSERT_TRUE(std::holds_alternative<proto::cursor::Moved>(w.cursors[1]));
    EXPECT_FLOAT_EQ(std::get<proto::cursor::Moved>(w.cursors[1]).x, 0.25F);
    EXPECT_FLOAT_EQ(std::get<proto::cursor::Moved>(w.cursors[1]).y, 0.5F);
    EXPECT_TRUE(std::holds_alternative<proto::cursor::Hidden>(w.cursors[2]));
}

TEST(CursorTracker, MovesAtMostEvery33Ms) {
    auto [tx, rx] = ravlon_grund::bounded_queue<proto::CursorUpdate>(4);
    const auto t0 = Clock::time_point{} + 1h;
    // A new tracker holds back its first move until 66 ms after t0.
    auto tr = st::new_cursor_tracker(t0);
    auto at = [&](std::int32_t x, bool visible, Clock::duration d) {
        st::update_cursor(tr, tx, 100, 100, cap::PointerUpdate{std::nullopt, x, 0, visible}, t0 + d);
        auto r = rx.try_recv();
        if (!r) return std::string("-");
        if (std::holds_alternative<proto::cursor::Hidden>(*r)) return std::string("hidden");
        // Positions arrive as fractions of the 100-pixel width, shown here multiplied by 100.
        return std::to_string(static_cast<int>(std::get<proto::cursor::Moved>(*r).x * 100));
    };
    const struct {
        std::int32_t x;
        bool visible;
        Clock::duration at;
        const char* out;
    } steps[] = {
        {10, true, 65ms, "-"},                                 // a new tracker waits 66 ms
        {10, true, 66ms, "10"},       {20, true, 98ms, "-"},   // 32 ms after the last
        {20, true, 99ms, "20"},       {20, true, 200ms, "-"},  // unchanged
        {20, false, 210ms, "hidden"}, {20, false, 220ms, "-"},
        {20, true, 221ms, "20"},    // visible again: at once, even unchanged
        {-50, true, 300ms, "-50"},  // outside the picture passes through
    };
    for (const auto& s : steps) EXPECT_EQ(at(s.x, s.visible, s.at), s.out) << s.at.count();
}

// ------------------------------------------------------------------ H.264 path

TEST(CaptureThreadH264, EntrySizeAndStartBitrate) {
    const struct {
        std::uint32_t w, h;
        bool inherited;
        std::uint32_t target;
        std::pair<std::uint32_t, std::uint32_t> size;
    } cases[] = {
        {3840, 2160, false, 6000, {3840, 2160}},
        {1280, 720, false, 2500, {1280, 720}},
        {3840, 2160, true, 2500, {3840, 2160}},
        {1365, 767, false, 2500, {1364, 766}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w);
        World w(c.w, c.h);
        FakeTiles tiles;
        EncoderScript enc;
        w.shared->inherited_bitrate = c.inherited;
        w.script = {picture({})};
        run(w, args_for(w, tiles, &enc));
        EXPECT_EQ(w.shared->target_kbps.load(), c.target);
        ASSERT_EQ(enc.builds.size(), 1u);
        EXPECT_EQ(enc.builds[0], c.target);
        EXPECT_EQ(enc.sizes[0], c.size);
        EXPECT_EQ(w.shared->screen_pixels.load(), std::uint64_t{c.size.first} * c.size.second);
        ASSERT_EQ(w.videos.size(), 1u);
        EXPECT_TRUE(w.videos[0].keyframe);  // the first frame of an entry is forced
    }
}

TEST(CaptureThreadH264, KeyframeMissesRebuildTwiceThenFallBackToTiles) {
    ravlon_grund::log::Capture logs;
    World w;
    FakeTiles tiles;
    EncoderScript enc;
    enc.mode = EncoderScript::NeverIdr;
    for (int i = 0; i < 10; ++i)
        w.script.push_back(picture({{0, 0, 1, 1}}, std::pair{Rect{0, 0, 1, 1}, std::uint8_t(i)}));
    run(w, args_for(w, tiles, &enc));
    EXPECT_EQ(w.videos.size(), 8u);  // each miss is handed over, but the ninth falls back first
    // The first build plus two rebuilds, all at the unchanged target. After them the thread falls
    // back to tiles and reopens the capture, which is why tiles begin with a full picture and
    // there are two opens.
    EXPECT_EQ(enc.builds, (std::vector<std::uint32_t>{2500, 2500, 2500}));
    EXPECT_EQ(logs.find("kodaren gav ingen användbar nyckelbild, bygger om den").size(), 3u);
    EXPECT_EQ(logs.find("kodaren ger inga nyckelbilder, skickar kakel").size(), 1u);
    // After the fall back: tiles, from a full picture.
    ASSERT_FALSE(w.frames.empty());
    EXPECT_TRUE(w.frames[0].full);
    EXPECT_EQ(w.opens.size(), 2u);
}

TEST(CaptureThreadH264, FailuresThatFallBack) {
    const struct {
        const char* name;
        EncoderScript::Mode mode;
        std::function<bool(std::size_t)> build_fails;
        const char* warning;
        std::size_t videos;
    } cases[] = {
        {"the first build", EncoderScript::IdrWhenForced, [](std::size_t) { return true; },
         "H.264-kodaren gick inte att bygga, skickar kakel", 0},
        {"a second encoding error", EncoderScript::Fails, [](std::size_t) { return false; },
         "H.264-kodningen fallerade igen, skickar kakel", 0},
        {"the rebuild after an error", EncoderScript::Fails, [](std::size_t n) { return n == 2; },
         "kodaren gick inte att bygga om, skickar kakel", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ravlon_grund::log::Capture logs;
        World w;
        FakeTiles tiles;
        EncoderScript enc;
        enc.mode = c.mode;
        enc.build_fails = c.build_fails;
        w.script = {picture({}), picture({}), picture({}), picture({})};
        run(w, args_for(w, tiles, &enc));
        EXPECT_EQ(logs.find(c.warning).size(), 1u);
        EXPECT_EQ(w.videos.size(), c.videos);
        EXPECT_FALSE(w.frames.empty()) << "tiles after the fall back";
    }
}

TEST(CaptureThreadH264, OneSharperPictureOnAStillScreen) {
    const struct {
        const char* name;
        std::uint32_t queue_ms;
        std::uint32_t e_after;
        std::size_t videos;
    } cases[] = {
        {"sharpened", 40, 7500, 2},
        {"a queue of 150 ms blocks it", 150, 2500, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        FakeTiles tiles;
        EncoderScript enc;
        w.shared->queue_ms = c.queue_ms;
        w.script = {picture({})};
        for (int i = 0; i < 12; ++i) w.script.push_back(nothing());
        run(w, args_for(w, tiles, &enc));
        ASSERT_EQ(w.videos.size(), c.videos);
        EXPECT_EQ(w.shared->encoder_kbps.load(), c.e_after);
        EXPECT_EQ(w.shared->sharpening_count.load(), c.videos - 1);
        // The sharper picture gets a later timestamp than the frame it follows.
        for (std::size_t i = 1; i < w.videos.size(); ++i) EXPECT_GT(w.videos[i].time, w.videos[i - 1].time);
    }
}

// The encoder is told what changed since the picture it was last given: the
// whole screen first, then the capture's rectangles; a change captured for a
// sharpening that failed never reached it, so its next picture counts as
// changed everywhere.
TEST(CaptureThreadH264, TheEncoderIsToldWhatChanged) {
    World w;
    FakeTiles tiles;
    EncoderScript enc;
    // Build 2 gives no IDR, so the sharpening fails. The change at (20, 20) that its immediate
    // capture found never reaches build 1, whose next picture is therefore given as changed
    // everywhere (nullopt) instead of just (30, 30).
    enc.refuses_idr = [](std::size_t build) { return build == 2; };  // the sharpening's encoder
    w.zero_wait_rects = std::vector<Rect>{{20, 20, 4, 4}};
    w.script = {picture({}), picture({{10, 10, 5, 5}})};
    for (int i = 0; i < 10; ++i) w.script.push_back(nothing());
    w.script.push_back(picture({{30, 30, 2, 2}}));
    run(w, args_for(w, tiles, &enc));
    using Seen = std::pair<std::size_t, std::optional<std::vector<Rect>>>;
    const std::vector<Seen> expect = {
        {1, std::vector<Rect>{{0, 0, 256, 256}}},
        {1, std::vector<Rect>{{10, 10, 5, 5}}},
        {2, std::nullopt},  // the sharpening: a fresh encoder, the whole picture
        {1, std::nullopt},
    };
    EXPECT_EQ(enc.inputs, expect);
    EXPECT_EQ(enc.builds, (std::vector<std::uint32_t>{2500, 7500}));
}

// A picture the encoder's rate control skipped is asked for again at the next
// pass, even on a still screen, and given with nothing changed (the encoder
// still holds it) until a frame comes out; then the thread waits for changes again.
TEST(CaptureThreadH264, APictureTheEncoderSkippedIsGivenAgain) {
    World w;
    FakeTiles tiles;
    EncoderScript enc;
    // Pictures 2 and 3 are skipped, so 3 and 4 are the repeated picture given with an empty change
    // list. Picture 4 comes out, giving two frames in all.
    enc.skips = [](std::size_t n) { return n == 2 || n == 3; };
    const Rect a{10, 10, 5, 5};
    w.script = {picture({}), picture({a}, std::pair{a, 9}), nothing(), nothing(), nothing()};
    run(w, args_for(w, tiles, &enc));
    using Seen = std::pair<std::size_t, std::optional<std::vector<Rect>>>;
    const std::vector<Seen> expect = {
        {1, std::vector<Rect>{{0, 0, 256, 256}}},
        {1, std::vector<Rect>{a}},
        {1, std::vector<Rect>{}},
        {1, std::vector<Rect>{}},
    };
    EXPECT_EQ(enc.inputs, expect);
    EXPECT_EQ(w.videos.size(), 2u);
    std::vector<bool> wanted;
    for (const Call& c : w.calls) wanted.push_back(c.want);
    ASSERT_GE(wanted.size(), 5u);
    // Calls 2 and 3 want a picture because the one before was skipped. After picture 4 produces a
    // frame, the thread goes back to waiting for changes.
    EXPECT_EQ(std::vector<bool>(wanted.begin(), wanted.begin() + 5),
              (std::vector<bool>{true, false, true, true, false}));
}

TEST(CaptureThreadH264, ABlockedHandOverShowsAsHandingOver) {
    World w;
    FakeTiles tiles;
    EncoderScript enc;
    // Two empty frames fill the video queue's two slots, so the first encoded frame blocks at
    // hand-over until one is taken.
    ASSERT_TRUE(w.video.first.try_send(mf::EncodedFrame{}));
    ASSERT_TRUE(w.video.first.try_send(mf::EncodedFrame{}));
    w.script = {picture({})};
    w.script[0].keep_sinks = true;
    std::thread t([&] { st::capture_thread_main(args_for(w, tiles, &enc)); });
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = w.shared->phase.load() == static_cast<std::uint8_t>(ravlon_stream::stream::Fas::Lamnar);
        if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen);
    (void)w.video.second.recv();
    t.join();
}
