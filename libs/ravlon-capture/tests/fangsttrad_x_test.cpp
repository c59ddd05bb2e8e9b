// The capture thread with the real capture, WebP and OpenH264, on a virtual X server.
#include <chrono>

#include <gtest/gtest.h>
#include "ravlon_codec/codec.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_plattform/testing/ritning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"

#include "ravlon_capture/fangsttrad.hpp"

namespace st = ravlon_capture::stream;
namespace proto = ravlon_proto::proto;
using namespace std::chrono_literals;

// Each round builds its own shared state, queues and thread, so the tile round and the H.264 round
// never see each other's frames; only the H.264 round sets args.video.
TEST(CaptureThreadOnX, TilesAndH264FromTheScreen) {
    ravlon_plattform::testing::VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    ravlon_plattform::testing::TestClient draw(x.name());
    // Painting the whole 320 × 240 screen one colour gives the first capture a known picture to
    // send in full.
    draw.fill(0, 0, 320, 240, 0x3050A0);
    for (bool video : {false, true}) {
        SCOPED_TRACE(video ? "H.264" : "tiles");
        auto shared = std::make_shared<ravlon_stream::stream::StreamShared>();
        shared->target_kbps = 2500;
        // With room for one batch only, each recv below takes the next batch the thread has sent.
        auto [tiles_tx, tiles_rx] = ravlon_grund::bounded_queue<std::vector<proto::TileFrame>>(1);
        auto [cursor_tx, cursor_rx] = ravlon_grund::bounded_queue<proto::CursorUpdate>(4);
        auto [video_tx, video_rx] = ravlon_grund::bounded_queue<ravlon_video::mf::EncodedFrame>(2);
        st::CaptureThreadArgs args{shared,
                                   tiles_tx,
                                   cursor_tx,
                                   ravlon_grund::WatchSender<bool>(false),
                                   std::nullopt,
                                   {},
                                   st::screen_opener(x.name().c_str()),
                                   nullptr,
                                   nullptr,
                                   {},
                                   0};
        if (video) args.video = video_tx;
        auto thread = st::start_capture_thread(std::move(args));
        if (video) {
            auto first = video_rx.recv();
            ASSERT_TRUE(first);
            // The first encoded frame must hold an IDR picture with its SPS, so a decoder can
            // start from it.
            EXPECT_TRUE(ravlon_video::mf::has_idr_and_sps(first->data));
        } else {
            auto first = tiles_rx.recv();
            ASSERT_TRUE(first);
            std::size_t count = 0;
            for (const auto& f : *first) {
                EXPECT_TRUE(f.full);
                EXPECT_EQ(f.width, 320u);
                count += f.tiles.size();
            }
            // 320 wide gives columns at 0, 128 and 256, the last 64 wide, and 240 high gives rows
            // at 0 and 128, the last 112 high; the count is summed over every TileFrame of the
            // batch.
            EXPECT_EQ(count, 6u);  // 3 × 2 tiles of 128
            // A change goes out as the tile it touched.
            draw.fill(200, 200, 8, 8, 0xFFFFFF);
            auto next = tiles_rx.recv();
            ASSERT_TRUE(next);
            // The 8 × 8 square at (200, 200) lies inside column 128–255 and row 128–239, so one
            // frame with one tile at (128, 128) is expected.
            ASSERT_EQ(next->size(), 1u);
            ASSERT_EQ((*next)[0].tiles.size(), 1u);
            EXPECT_EQ((*next)[0].tiles[0].x, 128u);
            EXPECT_EQ((*next)[0].tiles[0].y, 128u);
            // The new frame's seq follows straight on from the last frame of the first batch.
            EXPECT_EQ((*next)[0].seq, (*first).back().seq + 1);
        }
        // Stopped, and the senders' readers gone, as when a stream ends.
        shared->stop = true;
        { auto gone = std::move(video_rx); }
        { auto gone = std::move(tiles_rx); }
        // Joining inside the loop ends the tile round's thread before the H.264 round starts.
        thread.join();
    }
}

// The X server killed mid-capture: the thread loses the screen, fails to start
// again and, on the tenth failure, reports the screen missing; the process and
// the thread go on until the stream stops.
TEST(CaptureThreadOnX, AServerThatGoesAwayIsReportedAsAMissingScreen) {
    ravlon_plattform::testing::VirtualDisplay x("320x240x24");
    RAVLON_NEEDS_X(x);
    // Passed as the thread's clock below, so the pauses between restart attempts take no real
    // time.
    ravlon_grund::testing::FakeClock clock;  // the retries' pauses pass at once
    auto shared = std::make_shared<ravlon_stream::stream::StreamShared>();
    auto [tiles_tx, tiles_rx] = ravlon_grund::bounded_queue<std::vector<proto::TileFrame>>(1);
    auto [cursor_tx, cursor_rx] = ravlon_grund::bounded_queue<proto::CursorUpdate>(4);
    ravlon_grund::WatchSender<bool> missing(false);
    // Subscribed before the thread starts, so the flag turning true cannot be missed.
    auto seen = missing.subscribe();
    ravlon_grund::log::Capture logs;
    st::CaptureThreadArgs args{
        shared, tiles_tx, cursor_tx, missing, std::nullopt, {}, st::screen_opener(x.name().c_str()),
        &clock, nullptr,  {},        0};
    auto thread = st::start_capture_thread(std::move(args));
    // One tile batch shows capture is running before the server is killed.
    ASSERT_TRUE(tiles_rx.recv());
    x.kill();
    while (!seen.borrow_and_update()) ASSERT_TRUE(seen.changed()) << "the thread ended";
    EXPECT_EQ(logs.find("skärmen finns inte -- minimerat RDP-fönster? väntar på att den kommer tillbaka").size(), 1u);
    // Nine start failures are logged, and the flag is set by the tenth, as the test's description
    // says.
    EXPECT_EQ(logs.find("kunde inte starta skärmfångst").size(), 9u);
    shared->stop = true;
    { auto gone = std::move(tiles_rx); }
    // The thread is still running after the report and ends only once stop is set.
    thread.join();
}
