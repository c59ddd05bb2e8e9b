#pragma once
// Small readings and completions of SDP texts that the wrapper needs without
// a full parse, and the H.264 format fields of the screen track's caps.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlon_transport::webrtc {

struct MediaSection {
    std::string mid;    // a=mid, or "" when absent
    std::string ufrag;  // a=ice-ufrag of the section, else of the session
};

// The m-sections of an SDP text in order.
std::vector<MediaSection> media_sections(std::string_view sdp);

// Who our screen track is in the answer.
struct TrackIdentity {
    std::string mid;  // the section's; "" for the first video section
    std::string stream_id;
    std::string track_id;
};

// An answer as the stack made it, completed: the track's section gets its
// "a=msid:<stream> <track>" line, no section takes transport-wide congestion
// control (see below), and none a retransmission format (RTX); each H.264
// format of a video section names the rates a browser may send it at (its
// fmtp line gets them, or one is added). With RTX the stack's own sender would answer
// every NACKed packet from its history, beside and beyond the bounded resends
// of our video sender; without it a lost packet comes again on its own
// stream, from that sender alone. Line ends as the answer has them.
std::string complete_answer(std::string_view sdp, const std::optional<TrackIdentity>& track);

// The description without transport-wide congestion control: neither its
// header extension nor its feedback. GStreamer's RTP session learns the
// extension's id from the descriptions and then keeps feedback state on the
// sender's numbers, which repeating numbers crash and fresh ones grow; the
// program reads none of it. Line ends as the description has them.
std::string without_transport_cc(std::string_view sdp);

// The caps fields ",key=(string)value" of the H.264 parameters the answer
// carries, from the offered format's: packetization-mode and
// profile-level-id only; ours (mode 1, High 5.2) when it names neither.
std::string answer_format_fields(const std::vector<std::pair<std::string, std::string>>& fmtp);

}  // namespace ravlon_transport::webrtc
