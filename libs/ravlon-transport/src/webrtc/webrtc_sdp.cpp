#include "webrtc_sdp.hpp"

#include "ravlon_transport/webrtc/webrtc.hpp"

#include <algorithm>
#include <cctype>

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

// Lines of transport-wide congestion control: its header extension and its
// feedback, however the line spells the rest.
bool is_transport_cc(std::string_view line) {
    if (line.starts_with("a=extmap:")) return line.find(kExtensionTransportCc) != std::string_view::npos;
    return line.starts_with("a=rtcp-fb:") && line.find("transport-cc") != std::string_view::npos;
}

// The first word after `prefix` in `line`, or "" when the line does not start so.
std::string_view word_after(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return {};
    line.remove_prefix(prefix.size());
    return line.substr(0, line.find(' '));
}

// What a section says of retransmission (RTX): its formats, and the streams
// that would carry them (the second and later of an FID group).
struct Retransmission {
    std::vector<std::string_view> formats;
    std::vector<std::string_view> streams;

    explicit Retransmission(const std::vector<std::string_view>& lines) {
        for (std::string_view line : lines) {
            const auto format = word_after(line, "a=rtpmap:");
            if (!format.empty() && line.substr(9 + format.size()).starts_with(" rtx/")) formats.push_back(format);
            if (!line.starts_with("a=ssrc-group:FID ")) continue;
            auto rest = line.substr(17);
            rest.remove_prefix(std::min(rest.size(), rest.find(' ')));  // the media stream
            while (!rest.empty()) {
                rest.remove_prefix(1);
                streams.push_back(rest.substr(0, rest.find(' ')));
                rest.remove_prefix(streams.back().size());
            }
        }
    }
    bool names(const std::vector<std::string_view>& of, std::string_view word) const {
        return !word.empty() && std::find(of.begin(), of.end(), word) != of.end();
    }
    // Whether the line belongs to retransmission and goes.
    bool drops(std::string_view line) const {
        for (std::string_view prefix : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"})
            if (names(formats, word_after(line, prefix))) return true;
        return line.starts_with("a=ssrc-group:FID ") || names(streams, word_after(line, "a=ssrc:"));
    }
    // The m= line without the retransmission formats.
    std::string media_line(std::string_view line) const {
        std::string out;
        std::size_t at = 0;
        for (int field = 0; at <= line.size(); ++field) {
            const std::size_t end = std::min(line.size(), line.find(' ', at));
            const auto word = line.substr(at, end - at);
            if (field < 3 || !names(formats, word)) out.append(out.empty() ? "" : " ").append(word);
            at = end + 1;
        }
        return out;
    }
};

// The send rates a browser takes from the answer for the H.264 it sends us,
// in kbit/s. Without transport-wide feedback its estimate rests on the loss
// in our receiver reports alone: from its own start of 300 it grows by some
// 8 % a second while under 2 % is lost, holds between 2 and 10 % and falls
// above. A screen would come as a picture every few seconds for half a
// minute, and on a link that loses a few per cent it would never come at
// all. Started where a moving 1280 × 720 screen comes whole at its frame
// rate, it does from the first second; a slower link's loss still cuts the
// estimate within a second or two, down to a floor far below any link that
// carries a screen. The ceiling ends the climb, which nothing but loss
// would end, about where such a screen has all it uses (2 to 2.2 Mbit/s
// measured; with none the encoder took whatever the estimate offered).
constexpr std::string_view kBrowserSendRates =
    "x-google-min-bitrate=100;x-google-start-bitrate=2000;x-google-max-bitrate=2500";

bool is_h264(std::string_view rtpmap_rest) {
    constexpr std::string_view kName = "h264/";
    if (rtpmap_rest.size() < kName.size()) return false;
    for (std::size_t i = 0; i < kName.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(rtpmap_rest[i])) != kName[i]) return false;
    return true;
}

// The H.264 formats of a section: each with whether it has its fmtp line.
std::vector<std::pair<std::string_view, bool>> h264_formats(const std::vector<std::string_view>& lines) {
    std::vector<std::pair<std::string_view, bool>> out;
    for (std::string_view line : lines) {
        const auto format = word_after(line, "a=rtpmap:");
        if (!format.empty() && is_h264(line.substr(std::min(line.size(), 10 + format.size()))))
            out.emplace_back(format, false);
    }
    for (std::string_view line : lines)
        for (auto& [format, has_fmtp] : out)
            if (word_after(line, "a=fmtp:") == format) has_fmtp = true;
    return out;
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
        const bool has_msid =
            std::any_of(s.lines.begin(), s.lines.end(), [](std::string_view l) { return l.starts_with("a=msid:"); });
        const Retransmission rtx(s.lines);
        const auto h264 = s.video ? h264_formats(s.lines) : std::vector<std::pair<std::string_view, bool>>{};
        for (std::string_view line : s.lines) {
            if (is_transport_cc(line)) continue;
            if (rtx.drops(line)) continue;
            if (line.starts_with("m=") && !rtx.formats.empty()) {
                out.append(rtx.media_line(line)).append(eol);
                continue;
            }
            const auto fmtp = word_after(line, "a=fmtp:");
            const auto rtpmap = word_after(line, "a=rtpmap:");
            const auto ours = [&](std::string_view format) {
                return std::find_if(h264.begin(), h264.end(), [&](const auto& f) { return f.first == format; });
            };
            if (!fmtp.empty() && ours(fmtp) != h264.end()) {
                out.append(line).append(";").append(kBrowserSendRates).append(eol);
                continue;
            }
            out.append(line).append(eol);
            if (!rtpmap.empty() && ours(rtpmap) != h264.end() && !ours(rtpmap)->second)
                out.append("a=fmtp:").append(rtpmap).append(" ").append(kBrowserSendRates).append(eol);
            if (&s == own && !has_msid && line.starts_with("a=mid:"))
                out.append("a=msid:").append(track->stream_id).append(" ").append(track->track_id).append(eol);
        }
    }
    return out;
}

std::string without_transport_cc(std::string_view sdp) {
    const std::string_view eol = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string out;
    out.reserve(sdp.size());
    sdp::for_each_line(sdp, [&](std::string_view line) {
        if (!is_transport_cc(line)) out.append(line).append(eol);
        return true;
    });
    return out;
}

}  // namespace ravlon_transport::webrtc
