#pragma once
// Namespace ravlon_guest::main: the one-time H.264 probe that decides whether
// a connection offers its screen as a video track or only as tiles. It runs
// on its own thread from the start of the role, so that neither the window
// nor the first offer waits for an encoder to be built.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_guest::main {

using VideoCodecs = std::vector<ravlon_proto::proto::VideoCodec>;

// An answer computed at most once: the first caller (or the started thread)
// computes it, callers meanwhile wait for it, later ones get it at once.
class VideoProbe {
public:
    explicit VideoProbe(std::function<VideoCodecs()> probe);
    // Starts "prova-video" to compute the answer. The thread is detached: it
    // only fills the cell, which it shares. When it cannot be started, the
    // first caller of result() probes instead.
    void start();
    VideoCodecs result();

    struct Cell {
        std::function<VideoCodecs()> probe;
        std::mutex lock;
        std::condition_variable done;
        bool running = false;
        std::optional<VideoCodecs> answer;
    };

private:
    std::shared_ptr<Cell> cell_;
};

// The codecs this computer can send the screen with: empty with
// RAVLON_INGEN_VIDEO set (any value) or when no H.264 encoder can be built.
VideoCodecs probe_h264_once();

// The process's probe over probe_h264_once.
VideoCodecs video_probe_result();
void start_video_probe();

}  // namespace ravlon_guest::main
