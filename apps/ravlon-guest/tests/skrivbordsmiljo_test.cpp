// This machine's desktop before a connection is joined to it: nothing that
// needs the connection starts, and the log says why.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "skrivbordsmiljo/skrivbordsmiljo.hpp"
#include "styrloop_fakes.hpp"

namespace {

using namespace fakes;
namespace rlog = ravlon_grund::log;
using ravlon_guest::skrivbordsmiljo::LinuxDesktop;

std::vector<std::string> warnings(const rlog::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
        if (r.level == rlog::Level::Warn) out.push_back(r.message);
    return out;
}

TEST(LinuxDesktop, WithoutAConnectionNothingStartsAndTheLogSaysWhy) {
    struct Case {
        const char* what;
        std::function<bool(LinuxDesktop&)> starts_nothing;
        std::vector<std::string> said;
    };
    const std::vector<Case> cases = {
        {"stream",
         [](LinuxDesktop& d) {
             auto s = d.start_stream(sl::StreamStart{});
             return !s.stream && !s.wallpaper;
         },
         {"ingen förbindelse, skärmströmmen startar inte"}},
        {"clipboard watcher", [](LinuxDesktop& d) { return d.start_clipboard_watcher() == nullptr; },
         {"ingen styrkanal, urklippsdelningen startar inte"}},
        {"clipboard in",
         [](LinuxDesktop& d) {
             d.receive_clipboard(proto::ClipboardMessage{proto::clipboard::Text{"x"}});
             return true;
         },
         {}},
        {"files",
         [](LinuxDesktop& d) {
             auto [answers_tx, answers] = ravlon_grund::unbounded_queue<bool>();
             auto [files_tx, files] = ravlon_grund::unbounded_queue<std::filesystem::path>();
             return d.start_file_task(std::move(answers), std::move(files), std::make_shared<sl::ProgressSlot>()) ==
                    nullptr;
         },
         {"ingen filkanal, filöverföringen startar inte"}},
        {"view tiles", [](LinuxDesktop& d) { return d.start_tile_receiver() == nullptr; },
         {"ingen förbindelse, visningen av teknikerns skärm startar inte"}},
        // Started with every presentation: silent, the tiles already said it.
        {"view video track", [](LinuxDesktop& d) { return d.start_video_receiver() == nullptr; }, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        rlog::Capture cap;
        LinuxDesktop desktop;
        EXPECT_TRUE(tc.starts_nothing(desktop));
        EXPECT_EQ(warnings(cap), tc.said);
    }
}

}  // namespace
