#include "webrtc_sdp.hpp"

#include "ravlon_transport/webrtc/webrtc.hpp"

#include <algorithm>

#include "../sdp_rader.hpp"

namespace ravlon_transport::webrtc {

std::vector<MediaSection> media_sections(std::string_view sdp) {
    std::vector<MediaSection> out;
    std::string session_ufrag;
    std::vector<bool> own_ufrag;
    sdp::for_each_line(sdp, [&](std::string_view line) {
        if (line.starts_with("m=")) {
            out.push_back({});
            own_ufrag.push_back(false);
        } else if (line.starts_with("a=mid:")) {
            if (!out.empty()) out.back().mid = std::string(line.substr(6));
        } else if (line.starts_with("a=ice-ufrag:")) {
            std::string ufrag(line.substr(12));
            if (out.empty()) {
                session_ufrag = ufrag;
            } else {
                out.back().ufrag = ufrag;
                own_ufrag.back() = true;
            }
        }
        return true;
    });
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!own_ufrag[i]) out[i].ufrag = session_ufrag;
    return out;
}

namespace {

struct Section {
    std::vector<std::string_view> lines;  // the m= line first; the session part has none
    std::string_view mid;
    bool video = false;
};

bool is_transport_cc_feedback(std::string_view line) {
    if (!line.starts_with("a=rtcp-fb:")) return false;
    const auto space = line.find(' ');
    return space != std::string_view::npos && line.substr(space + 1) == "transport-cc";
}

bool is_transport_cc_extension(std::string_view line) {
    if (!line.starts_with("a=extmap:")) return false;
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    auto uri = line.substr(space + 1);
    uri = uri.substr(0, uri.find(' '));
    return uri == kExtensionTransportCc;
}

}  // namespace

std::string complete_answer(std::string_view sdp, const std::optional<TrackIdentity>& track) {
    const std::string_view eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::vector<Section> sections(1);
    sdp::for_each_line(sdp, [&](std::string_view line) {
        if (line.starts_with("m=")) sections.push_back({{}, {}, line.starts_with("m=video ")});
        if (line.starts_with("a=mid:")) sections.back().mid = line.substr(6);
        sections.back().lines.push_back(line);
        return true;
    });
    // The section of our track: by its mid, else the first video section.
    const Section* own = nullptr;
    if (track)
        for (const auto& s : sections)
            if (!s.lines.empty() && s.lines[0].starts_with("m=") &&
                (track->mid.empty() ? s.video : s.mid == track->mid)) {
                own = &s;
                break;
            }
    std::string out;
    out.reserve(sdp.size() + 64);
    for (const auto& s : sections) {
        const bool has_cc = std::any_of(s.lines.begin(), s.lines.end(), is_transport_cc_extension);
        const bool has_msid =
            std::any_of(s.lines.begin(), s.lines.end(), [](std::string_view l) { return l.starts_with("a=msid:"); });
        for (std::string_view line : s.lines) {
            if (!has_cc && is_transport_cc_feedback(line)) continue;
            out.append(line).append(eol);
            if (&s == own && !has_msid && line.starts_with("a=mid:"))
                out.append("a=msid:").append(track->stream_id).append(" ").append(track->track_id).append(eol);
        }
    }
    return out;
}

}  // namespace ravlon_transport::webrtc
