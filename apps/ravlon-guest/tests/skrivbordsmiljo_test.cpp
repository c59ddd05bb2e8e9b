// This machine's desktop as each connection gets it: without the connection
// nothing that needs it starts, and the log says why; a second connection
// starts with nothing of the first.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/korning.hpp"
#include "ravlon_proto/codec.hpp"
#include "ravlon_transport/peer/channel.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "skrivbordsmiljo/skrivbordsmiljo.hpp"
#include "styrloop_fakes.hpp"

namespace {

using namespace fakes;
namespace rlog = ravlon_grund::log;
namespace channel = ravlon_transport::channel;
namespace skrivbordsmiljo = ravlon_guest::skrivbordsmiljo;
namespace fonsterror = ravlon_guest::fonsterror;
using skrivbordsmiljo::LinuxDesktop;

// Collects the messages of the warn-level records, in the order they were logged.
std::vector<std::string> warnings(const rlog::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.level == rlog::Level::Warn) out.push_back(r.message);
    return out;
}

// Each case uses a fresh desktop whose connection has a null transport. It expects the starter to
// return nothing and the log to hold exactly the listed warnings, in order. The clipboard-in case
// always returns true, so it only checks that receiving logs no warning.
TEST(LinuxDesktop, WithoutAConnectionNothingStartsAndTheLogSaysWhy) {
    struct Case {
        const char* what;
        std::function<bool(sl::ConnectionDesktop&)> starts_nothing;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"stream",
         [](sl::ConnectionDesktop& d) {
             auto s = d.start_stream(sl::StreamStart{});
             return !s.stream && !s.wallpaper;
         },
         {"ingen förbindelse, skärmströmmen startar inte"}},
        {"clipboard watcher",
         [](sl::ConnectionDesktop& d) { return d.start_clipboard_watcher() == nullptr; },
         {"ingen styrkanal, urklippsdelningen startar inte"}},
        {"clipboard in",
         [](sl::ConnectionDesktop& d) {
             d.receive_clipboard(proto::ClipboardMessage{proto::clipboard::Text{"x"}});
             return true;
         },
         {}},
        {"files",
         [](sl::ConnectionDesktop& d) {
             // The sender halves stay in scope until the lambda returns, so the queues are not
             // closed while `start_file_task` looks at them.
             auto [answers_tx, answers] = ravlon_grund::unbounded_queue<bool>();
             auto [files_tx, files] = ravlon_grund::unbounded_queue<std::filesystem::path>();
             return d.start_file_task(std::move(answers), std::move(files), std::make_shared<sl::ProgressSlot>()) ==
                    nullptr;
         },
         {"ingen filkanal, filöverföringen startar inte"}},
        {"view tiles",
         [](sl::ConnectionDesktop& d) { return d.start_tile_receiver() == nullptr; },
         {"ingen förbindelse, visningen av teknikerns skärm startar inte"}},
        // Started with every presentation: silent, the tiles already said it.
        {"view video track", [](sl::ConnectionDesktop& d) { return d.start_video_receiver() == nullptr; }, {}},
    };
    for (const auto& tc : cases) {
        // SCOPED_TRACE labels any failure with the case's name.
        SCOPED_TRACE(tc.what);
        rlog::Capture cap;
        asio::io_context io;
        Journal journal;
        Conn technician{journal};
        LinuxDesktop desktop;
        // Passing null as the transport gives a connection without channels.
        auto here = desktop.for_connection(sl::ConnectionParts{io.get_executor(), technician, nullptr});
        EXPECT_TRUE(tc.starts_nothing(*here));
        EXPECT_EQ(warnings(cap), tc.said);
    }
}

// One connection as the transport hands it over, with its "ravlon.video" and
// "ravlon.files".
struct FakeConnection {
    // Both channels draw on one unread budget, created here and shared by the two queues.
    explicit FakeConnection(asio::any_io_executor ex)
        : video(std::make_shared<ArrivingChannel>(ex, "ravlon.video")),
          files(std::make_shared<ArrivingChannel>(ex, "ravlon.files")) {
        auto unread = channel::make_unread_budget();
        transport.video = {"ravlon.video", video, channel::open_channel_queue(ex, video, unread)};
        transport.files = {"ravlon.files", files, channel::open_channel_queue(ex, files, unread)};
    }
    std::shared_ptr<ArrivingChannel> video;
    std::shared_ptr<ArrivingChannel> files;
    ravlon_transport::peer::Connection transport;
};

// Only `seq` is set, which is enough to tell at the window which frame arrived.
proto::TileFrame frame_number(std::uint64_t seq) {
    proto::TileFrame f;
    f.seq = seq;
    return f;
}

// The agent's desktop forwards the technician's tiles to the window process;
// what reaches the window shows which connection's channel the view reads.
TEST(LinuxDesktop, ASecondConnectionStartsWithNothingOfTheFirst) {
    asio::io_context io;
    Journal journal;
    Conn technician{journal};
    auto [to_window, window] = ravlon_grund::unbounded_queue<fonsterror::BildMeddelande>();
    skrivbordsmiljo::DesktopSettings settings;
    settings.files.ui = std::make_shared<ui::SharedUiState>();
    settings.pictures = std::move(to_window);
    LinuxDesktop desktop(std::move(settings));
    // Drains everything queued for the window and keeps only the sequence numbers of tile frames.
    auto seqs_at_window = [&window] {
        std::vector<std::uint64_t> seqs;
        while (auto m = window.try_recv())
            if (const auto* tile = std::get_if<fonsterror::bild::TileFrame>(&*m)) seqs.push_back(tile->frame.seq);
        return seqs;
    };
    // Runs `io` in 5 ms slices, calling `restart` before each one because a run that has returned
    // must be restarted before running again. It stops once `count` frames have been seen or after
    // 30 s of wall time, so a frame that never arrives fails the test instead of hanging it.
    auto run_until_window_has = [&](std::size_t count) {
        std::vector<std::uint64_t> seqs;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (seqs.size() < count && std::chrono::steady_clock::now() < give_up) {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
            for (auto s : seqs_at_window()) seqs.push_back(s);
        }
        return seqs;
    };

    FakeConnection first(io.get_executor());
    {
        // As the peer port does: the loop's tasks go before the connection's desktop.
        auto here = desktop.for_connection(sl::ConnectionParts{io.get_executor(), technician, &first.transport});
        auto tiles = here->start_tile_receiver();
        ASSERT_NE(tiles, nullptr);
        first.video->arrive(frame_number(1));
        EXPECT_EQ(run_until_window_has(1), (std::vector<std::uint64_t>{1}));
        // The receiver is aborted inside the scope, before `here` is destroyed.
        tiles->abort();
    }

    // The second connection has no channels of its own yet: nothing of the
    // first one's is used in their place.
    {
        rlog::Capture cap;
        auto here = desktop.for_connection(sl::ConnectionParts{io.get_executor(), technician, nullptr});
        EXPECT_EQ(here->start_tile_receiver(), nullptr);
        auto [answers_tx, answers] = ravlon_grund::unbounded_queue<bool>();
        auto [files_tx, files] = ravlon_grund::unbounded_queue<std::filesystem::path>();
        EXPECT_EQ(here->start_file_task(std::move(answers), std::move(files), std::make_shared<sl::ProgressSlot>()),
                  nullptr);
        EXPECT_EQ(here->start_stream(sl::StreamStart{}).stream, nullptr);
        // The warnings come in the same order as the three calls above.
        EXPECT_EQ(warnings(cap),
                  (std::vector<std::string>{"ingen förbindelse, visningen av teknikerns skärm startar inte",
                                            "ingen filkanal, filöverföringen startar inte",
                                            "ingen förbindelse, skärmströmmen startar inte"}));
    }

    // With its own channels, the view reads them and not the first's.
    FakeConnection second(io.get_executor());
    auto here = desktop.for_connection(sl::ConnectionParts{io.get_executor(), technician, &second.transport});
    auto tiles = here->start_tile_receiver();
    ASSERT_NE(tiles, nullptr);
    // Frames arrive on both connections' video channels; only frame 3, from the second connection,
    // may reach the window.
    first.video->arrive(frame_number(2));
    second.video->arrive(frame_number(3));
    EXPECT_EQ(run_until_window_has(1), (std::vector<std::uint64_t>{3}));
    tiles->abort();
}

// The elevated helper is the connection's that asked for it: the next
// connection (a new code, another technician) asks the customer again, and
// while one runs the customer's window shows it.
TEST(LinuxDesktop, TheElevatedHelperEndsWithTheConnectionThatAskedForIt) {
    // Each connection asks for the elevated helper, which sets `elevated` in the shared UI state;
    // leaving the connection's scope clears it again. The request is logged once per connection,
    // so the count equals the loop number, and the log line for a helper that is already running
    // never appears.
    asio::io_context io;
    Journal journal;
    Conn technician{journal};
    auto ui_state = std::make_shared<ui::SharedUiState>();
    skrivbordsmiljo::DesktopSettings settings;
    settings.files.ui = ui_state;
    settings.prompt = std::make_unique<VanishingHelper>();
    LinuxDesktop desktop(std::move(settings));
    auto elevated = [&] { return ui_state->read([](const ui::UiState& s) { return s.elevated; }); };
    rlog::Capture cap;
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        {
            auto here = desktop.for_connection(sl::ConnectionParts{io.get_executor(), technician, nullptr});
            // Drives the request on `io` until it completes.
            ravlon_grund::testing::run(io, here->request_input_helper(technician));
            EXPECT_TRUE(elevated());
        }
        EXPECT_FALSE(elevated());
        EXPECT_EQ(cap.find("begär förhöjda rättigheter av kunden").size(), static_cast<std::size_t>(connection));
    }
    EXPECT_TRUE(cap.find("indatahjälparen är redan igång").empty());
}

// A root process that could not find its customer moves no file: the task
// would run as root.
TEST(LinuxDesktop, WithoutItsCustomerARootProcessStartsNoFileTask) {
    // With `customer_unknown` set and home at "/root", `start_file_task` returns null and logs one
    // error whose `err` field gives the reason.
    asio::io_context io;
    Journal journal;
    Conn technician{journal};
    skrivbordsmiljo::DesktopSettings settings;
    settings.files.ui = std::make_shared<ui::SharedUiState>();
    settings.files.home = "/root";
    settings.files.customer_unknown = true;
    LinuxDesktop desktop(std::move(settings));
    FakeConnection connection(io.get_executor());
    rlog::Capture cap;
    auto here = desktop.for_connection(sl::ConnectionParts{io.get_executor(), technician, &connection.transport});
    auto [answers_tx, answers] = ravlon_grund::unbounded_queue<bool>();
    auto [files_tx, files] = ravlon_grund::unbounded_queue<std::filesystem::path>();
    EXPECT_EQ(here->start_file_task(std::move(answers), std::move(files), std::make_shared<sl::ProgressSlot>()),
              nullptr);
    auto refused = cap.find("kunde inte byta till kundens identitet, filöverföringen körs inte");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].level, rlog::Level::Error);
    EXPECT_EQ(refused[0].get("err"), "kundens konto gick inte att ta reda på");
}

}  // namespace
