// Namespace ravlon_transport::peer. What the technician's offer holds for
// our screen track: its video section and the H.264 format we send in.
#include "ravlon_transport/peer/peer.hpp"

#include <algorithm>
#include <utility>

#include "../sdp_rader.hpp"

namespace ravlon_transport::peer {

// A fixed H.264 capability. Its fmtp names packetization-mode=1, which choose_h264_format also
// prefers in offers.
CodecCapability h264_codec() {
    return CodecCapability{"video/H264",
                           90000,
                           0,
                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640034",
                           {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}},
                           102};
}

namespace {
using sdp::for_each_line;

// Calls `f` with each line of the first video section after its m= line.
template <typename F>
void for_each_first_video_line(std::string_view text, F f) {
    // Lines before any m= line, and sections before the first video one, are skipped.
    bool in_video = false;
    for_each_line(text, [&](std::string_view line) {
        if (line.starts_with("m=")) {
            // Returning false stops the walk at the next m= line, so only the first video section
            // is read even when more follow.
            if (in_video) return false;
            in_video = line.starts_with("m=video ");
            return true;
        }
        if (in_video) f(line);
        return true;
    });
}

// ASCII case-insensitive equality; the cast to unsigned char keeps tolower defined for bytes above
// 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

// The walk stops at the first m=video line.
bool has_video_section(std::string_view sdp) {
    bool found = false;
    for_each_line(sdp, [&](std::string_view line) {
        if (line.starts_with("m=video ")) found = true;
        return !found;
    });
    return found;
}

namespace {

// How well our encoder serves an offered H.264 format: High where offered
// (OpenH264 with CABAC), else Constrained Baseline, which it also makes;
// lower is better.
int profile_rank(const std::vector<std::pair<std::string, std::string>>& params) {
    // Only the first profile-level-id that is six characters long decides; one of any other length
    // is skipped. For example, "42e01f" has idc 0x42 and constraints 0xe0, whose 0x40 bit is set,
    // so it ranks 1; "640c1f" ranks 0. Text strtol can't read gives 0 and ranks 5.
    for (const auto& [key, value] : params) {
        if (!iequals(key, "profile-level-id") || value.size() != 6) continue;
        const int idc = static_cast<int>(std::strtol(value.substr(0, 2).c_str(), nullptr, 16));
        const int constraints = static_cast<int>(std::strtol(value.substr(2, 2).c_str(), nullptr, 16));
        if (idc == 0x64) return 0;
        if (idc == 0x42 && (constraints & 0x40) != 0) return 1;  // constrained baseline
        if (idc == 0x42) return 2;
        if (idc == 0x4D) return 3;  // main decoders take a constrained-baseline stream
        return 5;
    }
    return 4;  // no profile named: baseline by default
}

// Items split on ';' with leading spaces trimmed. Items without '=' or with an empty key are
// dropped, and the first spelling of a key wins case-insensitively. "packetization-mode=1;
// profile-level-id=42e01f;PACKETIZATION-MODE=0" gives two pairs, with mode 1.
std::vector<std::pair<std::string, std::string>> fmtp_params(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find(';', pos);
        if (end == std::string_view::npos) end = text.size();
        auto item = text.substr(pos, end - pos);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            std::string key(item.substr(0, eq));
            const bool seen =
                std::any_of(out.begin(), out.end(), [&](const auto& kv) { return iequals(kv.first, key); });
            if (!seen) out.emplace_back(std::move(key), std::string(item.substr(eq + 1)));
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace

// Each H.264 payload type from an rtpmap line (0 to 127) takes the parameters of the last fmtp
// line with the same type. The score is rank plus 10 when packetization-mode is not 1; the lowest
// wins, and ties keep the earlier format. Trace: 96 with 42e01f and mode 1 scores 1, 98 with
// 640c1f and no mode scores 10, 100 with 640c1f and mode 1 scores 0, so 100 is chosen with
// high_profile true.
std::optional<H264Format> choose_h264_format(std::string_view sdp) {
    // The first video section's H.264 formats, in offer order, with their parameters.
    std::vector<H264Format> formats;
    std::vector<std::pair<int, std::string>> fmtps;
    for_each_first_video_line(sdp, [&](std::string_view line) {
        if (line.starts_with("a=rtpmap:")) {
            auto rest = line.substr(9);
            auto space = rest.find(' ');
            if (space == std::string_view::npos) return;
            auto codec = rest.substr(space + 1);
            auto slash = codec.find('/');
            // Without a '/', substr takes the whole codec text.
            if (iequals(codec.substr(0, slash), "H264")) {
                int pt = std::atoi(std::string(rest.substr(0, space)).c_str());
                if (pt >= 0 && pt <= 127) formats.push_back(H264Format{pt, {}, false});
            }
        } else if (line.starts_with("a=fmtp:")) {
            auto rest = line.substr(7);
            const auto space = rest.find(' ');
            if (space == std::string_view::npos) return;
            fmtps.emplace_back(std::atoi(std::string(rest.substr(0, space)).c_str()),
                               std::string(rest.substr(space + 1)));
        }
    });
    std::optional<H264Format> best;
    int best_score = 0;
    for (auto& f : formats) {
        for (const auto& [pt, text] : fmtps)
            if (pt == f.payload_type) f.fmtp = fmtp_params(text);
        const bool mode1 = std::any_of(f.fmtp.begin(), f.fmtp.end(), [](const auto& kv) {
            return iequals(kv.first, "packetization-mode") && kv.second == "1";
        });
        const int rank = profile_rank(f.fmtp);
        f.high_profile = rank == 0;
        const int score = (mode1 ? 0 : 10) + rank;
        // best_score's start value never decides anything, because the first format is taken while
        // best is still empty.
        if (!best || score < best_score) {
            best = f;
            best_score = score;
        }
    }
    return best;
}

// mid is the last a=mid line of the first video section. An extension is kept only if its URI is
// one of the four in kTaken, its line is in the plain form, its id has one or two digits in 1 to
// 14, and neither its id nor its URI has been kept already.
OfferedVideoSection offered_video_section(std::string_view sdp) {
    static constexpr std::string_view kTaken[] = {webrtc::kExtensionMid, webrtc::kExtensionRtpStreamId,
                                                  webrtc::kExtensionRepairedRtpStreamId,
                                                  webrtc::kExtensionPlayoutDelay};
    OfferedVideoSection out;
    for_each_first_video_line(sdp, [&](std::string_view line) {
        if (line.starts_with("a=mid:")) out.mid = std::string(line.substr(6));
        if (!line.starts_with("a=extmap:")) return;
        // "a=extmap:<id>[/<direction>] <uri> [<attributes>]"
        auto rest = line.substr(9);
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return;
        const auto id_text = rest.substr(0, space);
        const auto uri = rest.substr(space + 1);
        // Only the plain form: the stack reads a direction or attributes as
        // another kind of value, which would not match ours, and then
        // answers without any video format at all.
        if (uri.find(' ') != std::string_view::npos) return;
        // The one- or two-digit limit keeps atoi's result small before the range check below.
        if (id_text.empty() || id_text.size() > 2 ||
            !std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return;
        const int id = std::atoi(std::string(id_text).c_str());
        const bool taken = std::find(std::begin(kTaken), std::end(kTaken), uri) != std::end(kTaken);
        const bool repeated = std::any_of(out.extensions.begin(), out.extensions.end(),
                                          [&](const auto& e) { return e.id == id || e.uri == uri; });
        if (taken && !repeated && id >= 1 && id <= 14)
            out.extensions.push_back({static_cast<std::uint8_t>(id), std::string(uri)});
    });
    return out;
}

// The payload type of the same format choose_h264_format would pick, or nullopt when the offer's
// first video section has no H.264.
std::optional<int> offered_h264_payload_type(std::string_view sdp) {
    auto format = choose_h264_format(sdp);
    if (!format) return std::nullopt;
    return format->payload_type;
}

}  // namespace ravlon_transport::peer
