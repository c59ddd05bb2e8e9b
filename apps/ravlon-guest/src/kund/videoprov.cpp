/*
 * A process-wide VideoProbe answers, once per process, whether an H.264 encoder can be built.
 * start_video_probe runs the probe on a detached thread. video_probe_result returns the answer: it
 * waits while the thread is computing, or computes the answer itself when no thread ran. Both
 * paths go through answer_of over the shared Cell.
 */
#include "kund/videoprov.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "ravlon_capture/fangsttrad.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_video/mf.hpp"

namespace ravlon_guest::main {

namespace proto = ravlon_proto::proto;
using ravlon_grund::log::field;

namespace {

constexpr const char* kTarget = "ravlon_guest::main";

VideoProbe& process_probe() {
    // A function-local static, so the one probe and its cell are built on first use and shared by
    // start_video_probe and video_probe_result.
    static VideoProbe probe(&probe_h264_once);
    return probe;
}

VideoCodecs answer_of(VideoProbe::Cell& cell) {
    std::unique_lock guard(cell.lock);
    if (cell.running) cell.done.wait(guard, [&cell] { return cell.answer.has_value(); });
    if (cell.answer) return *cell.answer;
    cell.running = true;
    guard.unlock();
    // Run unlocked so waiters can block on done meanwhile; running stays true, so no second caller
    // starts the probe.
    VideoCodecs codecs = cell.probe();
    guard.lock();
    cell.answer = codecs;
    cell.done.notify_all();
    return codecs;
}

}  // namespace

VideoProbe::VideoProbe(std::function<VideoCodecs()> probe) : cell_(std::make_shared<Cell>()) {
    cell_->probe = std::move(probe);
}

void VideoProbe::start() {
    {
        std::lock_guard guard(cell_->lock);
        if (cell_->running || cell_->answer) return;
    }
    try {
        // Not joined: its only work is to fill the cell, which it shares.
        ravlon_grund::spawn_detached("prova-video", [cell = cell_] { (void)answer_of(*cell); });
    } catch (const std::system_error&) {
        // Left out without a word: the first caller then probes itself.
    }
}

VideoCodecs VideoProbe::result() { return answer_of(*cell_); }

VideoCodecs probe_h264_once() {
    if (std::getenv("RAVLON_INGEN_VIDEO") != nullptr) {
        LOG_INFO(kTarget, "videon är avstängd med RAVLON_INGEN_VIDEO, skickar kakel");
        return {};
    }
    VideoCodecs codecs;
    auto settings = ravlon_capture::stream::encoder_settings(2000);
    // Only whether a 1920x1080 encoder with these settings can be built counts; the encoder ends
    // with the if.
    if (auto encoder = ravlon_video::mf::new_h264_encoder(1920, 1080, settings); encoder) {
        codecs.push_back(proto::VideoCodec::H264);
    } else {
        LOG_INFO(kTarget, "H.264 via Media Foundation går inte att använda", field("fel", encoder.error()));
    }
    LOG_INFO(kTarget, "videokodare på den här datorn", field("kodare", codecs.empty() ? "[]" : "[H264]"));
    return codecs;
}

VideoCodecs video_probe_result() { return process_probe().result(); }

void start_video_probe() { process_probe().start(); }

}  // namespace ravlon_guest::main
