#pragma once
// Namespace ravlon_guest::main: the one-time H.264 probe that decides whether
// a connection offers its screen as a video track or only as tiles.

#include <vector>

#include <ravlon_proto/meddelanden.hpp>

namespace ravlon_guest::main {

// The codecs this computer can send the screen with: empty with
// RAVLON_INGEN_VIDEO set (any value) or when no H.264 encoder can be built.
// Probed once per process; later calls return the kept answer.
std::vector<ravlon_proto::proto::VideoCodec> video_probe_result();

}  // namespace ravlon_guest::main
