#pragma once
// Small readings of SDP texts that the wrapper needs without a full parse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlon_transport::webrtc {

struct MediaSection {
    std::string mid;    // a=mid, or "" when absent
    std::string ufrag;  // a=ice-ufrag of the section, else of the session
};

// The m-sections of an SDP text in order.
std::vector<MediaSection> media_sections(std::string_view sdp);

}  // namespace ravlon_transport::webrtc
