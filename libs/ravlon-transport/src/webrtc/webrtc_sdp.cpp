#include "webrtc_sdp.hpp"

namespace ravlon_transport::webrtc {

std::vector<MediaSection> media_sections(std::string_view sdp) {
    std::vector<MediaSection> out;
    std::string session_ufrag;
    std::vector<bool> own_ufrag;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        std::size_t end = sdp.find('\n', pos);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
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
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!own_ufrag[i]) out[i].ufrag = session_ufrag;
    return out;
}

}  // namespace ravlon_transport::webrtc
