/*
 * Decides once per process whether this computer can offer H.264. With RAVLON_INGEN_VIDEO set, the
 * codec list is empty. Otherwise, trying to build a Media Foundation encoder at 1920 by 1080
 * decides it. std::call_once caches the answer, so concurrent first callers wait for one probe.
 */
#include "videoprov.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <ravlon_capture/fangsttrad.hpp>
#include <ravlon_grund/log.hpp>
#include <ravlon_video/mf.hpp>

namespace ravlon_guest::main {

namespace proto = ravlon_proto::proto;
using ravlon_grund::log::field;

namespace {

constexpr const char* kTarget = "ravlon_guest::main";

std::vector<proto::VideoCodec> probe_h264_once() {
    if (std::getenv("RAVLON_INGEN_VIDEO") != nullptr) {
        LOG_INFO(kTarget, "videon är avstängd med RAVLON_INGEN_VIDEO, skickar kakel");
        return {};
    }
    std::vector<proto::VideoCodec> codecs;
    auto settings = ravlon_capture::stream::encoder_settings(2000);
    // The encoder exists only to prove it can be built and is destroyed when the if ends.
    if (auto encoder = ravlon_video::mf::new_h264_encoder(1920, 1080, settings); encoder) {
        codecs.push_back(proto::VideoCodec::H264);
    } else {
        LOG_INFO(kTarget, "H.264 via Media Foundation går inte att använda", field("fel", encoder.error()));
    }
    LOG_INFO(kTarget, "videokodare på den här datorn", field("kodare", codecs.empty() ? "[]" : "[H264]"));
    return codecs;
}

}  // namespace

std::vector<proto::VideoCodec> video_probe_result() {
    static std::once_flag once;
    static std::vector<proto::VideoCodec> result;
    std::call_once(once, [] { result = probe_h264_once(); });
    return result;
}

}  // namespace ravlon_guest::main
