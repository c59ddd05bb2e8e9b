#pragma once
// The WebRTC stack: one GStreamer pipeline around a webrtcbin. GStreamer calls
// back on its own threads; every callback here only posts into a Queue, and
// every state change and action is made from the caller's side.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/error.hpp"
#include "ravlon_transport/bildsamlare/bildsamlare.hpp"
#include "ravlon_transport/webrtc/webrtc_channel.hpp"
#include "ravlon_transport/webrtc/webrtc_queue.hpp"
#include "ravlon_transport/webrtc/webrtc_stats.hpp"

namespace ravlon_transport::webrtc {

using ravlon_grund::Result;

// The peer connection's state in the numbering the program reports; the stack
// has no Unspecified, so its values are one lower.
enum class PeerConnectionState : std::uint8_t {
    Unspecified = 0,
    New = 1,
    Connecting = 2,
    Connected = 3,
    Disconnected = 4,
    Failed = 5,
    Closed = 6
};
std::string_view state_name(PeerConnectionState state);

// A local candidate in the form the signalling carries it.
struct LocalCandidate {
    std::string candidate;  // "candidate:1 1 UDP 2015363583 10.200.0.1 49536 typ host"
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
};

// What the stack's handlers post, in the order of their variant index.
using PeerEvent = std::variant<LocalCandidate, DataChannelPtr, PeerConnectionState>;

// A media track the technician added. Its RTP packets arrive in `packets`
// (none when the track could not be received), which closes with the track
// or the connection.
struct RemoteTrack {
    std::string caps;           // the pad's caps as text
    std::shared_ptr<void> pad;  // GstPad*, reference held
    std::shared_ptr<video::RtpQueue> packets;
};

// Asks the sender of a received track for a keyframe by RTCP: the RTP
// session sends a PLI for the track's stream (as its answer offered "nack
// pli") early, or with its next report. Any thread. False when the track has
// no pad or the session took no request (the track's stream is unknown to it,
// or the answer offered no keyframe feedback).
bool request_keyframe(const RemoteTrack& track);

struct Config {
    std::optional<std::string> stun_server;  // "stun://10.200.0.1:3478"
    std::vector<std::string> turn_servers;   // "turn://u:p@h:p?transport=udp"
    bool relay_only = false;
    // Addresses the ICE agent binds its UDP sockets to; empty: the agent's own choice.
    std::vector<std::string> bind_addresses;
};

// The RTP header extensions the screen track may carry, by URI.
inline constexpr std::string_view kExtensionMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kExtensionRtpStreamId = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kExtensionRepairedRtpStreamId =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr std::string_view kExtensionTransportCc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kExtensionPlayoutDelay = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// One negotiated header extension: the offer's id (1 to 14, the one-byte
// form) for a URI we take.
struct HeaderExtension {
    std::uint8_t id = 0;
    std::string uri;
    bool operator==(const HeaderExtension&) const = default;
};

// Caps and identity of the screen track we send.
struct ScreenTrackSettings {
    int payload_type = 102;
    std::uint32_t ssrc = 0;
    std::string stream_id = "ravlon-skarm";
    std::string track_id = "ravlon-skarm-video";
    // The offered format's parameters, answered as they are; empty: our High profile.
    std::vector<std::pair<std::string, std::string>> fmtp;
    // The offer's video section: its mid and the header extensions we answer.
    std::string mid;
    std::vector<HeaderExtension> extensions;
};

// The connection's one RTCP tap: every compound RTCP packet that arrives
// from the technician, in arrival order, as the internal RTP session's
// on-receiving-rtcp hands it over; the session still processes it too. The
// video sender's RTCP reader takes the keyframe requests, receiver reports
// and NACKs from here. It fills from the moment the RTP session exists, read
// or not, so it holds kUnreadRtcpBytes at most and drops what comes beyond.
using RtcpUppat = Queue<Bytes>;
inline constexpr std::size_t kUnreadRtcpBytes = 256 * 1024;

// The SRTP encoder's replay window on the sending side: it protects a packet
// index again only while that index is one of the newest 128 it protected,
// and refuses an older one with an error that stops the branch.
inline constexpr std::uint16_t kRepeatWindow = 128;

// The sequence number of an RTP packet of at least 4 bytes.
inline std::uint16_t rtp_sequence(std::span<const std::uint8_t> packet) {
    return static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
}

// Whether the packet numbered `sequence` may be written again when `next`
// follows the newest packet written (none: nothing written yet): it went
// before and is still inside the window.
inline bool repeatable(std::uint16_t sequence, std::optional<std::uint16_t> next) {
    if (!next) return false;
    return static_cast<std::uint16_t>(*next - 1 - sequence) < kRepeatWindow;
}

// Where the video sender writes RTP packets and reads the technician's RTCP.
class ScreenTrack {
public:
    virtual ~ScreenTrack() = default;
    virtual std::uint32_t ssrc() const = 0;
    virtual int payload_type() const = 0;
    // The section's mid and the header extensions the answer took.
    virtual std::string mid() const { return {}; }
    virtual std::vector<HeaderExtension> header_extensions() const { return {}; }
    // One whole RTP packet. Fails while the branch from the track to the
    // network stands still after an error, until restart().
    virtual Result<void> write_rtp(std::span<const std::uint8_t> packet) = 0;
    // Starts that branch again after an error; nothing when it runs. Fails
    // when it cannot, or has had to too often: the track is then given up.
    virtual Result<void> restart() { return ravlon_grund::fail("videospåret kan inte startas om"); }
    // The sequence number after the newest packet written, none before the
    // first: a later sender on the track continues from it, since SRTP
    // refuses a sequence number far behind those it has protected.
    virtual std::optional<std::uint16_t> next_sequence() const { return std::nullopt; }
    // Writes a packet that went before once more, byte for byte, unless SRTP
    // would refuse it (see repeatable): false then, and nothing is written.
    // Never starts the branch again: a stopped branch is an error here.
    virtual Result<bool> write_again(std::span<const std::uint8_t> packet) {
        if (packet.size() < 4 || !repeatable(rtp_sequence(packet), next_sequence())) return false;
        if (auto written = write_rtp(packet); !written) return tl::unexpected(std::move(written.error()));
        return true;
    }
    // The connection's RtcpUppat.
    virtual RtcpUppat& rtcp() = 0;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    static Result<std::shared_ptr<PeerConnection>> create(boost::asio::any_io_executor executor, const Config& config);
    virtual ~PeerConnection() = default;

    virtual Queue<PeerEvent>& events() = 0;
    virtual Queue<RemoteTrack>& tracks() = 0;

    // Descriptions: `type` is "offer" or "answer"; the texts are SDP.
    virtual boost::asio::awaitable<Result<void>> set_remote_description(std::string type, std::string sdp) = 0;
    virtual boost::asio::awaitable<Result<void>> set_local_description(std::string type, std::string sdp) = 0;
    virtual boost::asio::awaitable<Result<std::string>> create_offer() = 0;
    virtual boost::asio::awaitable<Result<std::string>> create_answer() = 0;
    virtual bool has_remote_description() const = 0;
    // The text last set as the local description.
    virtual std::optional<std::string> local_description() const = 0;
    // The remote description's m-line count (0 without one) and the index of the m-line with this mid.
    virtual std::size_t remote_media_count() const = 0;
    virtual std::optional<std::uint16_t> remote_mline_for_mid(std::string_view mid) const = 0;

    // Hands a remote candidate to ICE; the stack reports nothing back.
    virtual Result<void> add_ice_candidate(std::uint16_t mline, const std::string& candidate) = 0;

    virtual Result<DataChannelPtr> create_data_channel(const std::string& label) = 0;
    virtual Result<std::shared_ptr<ScreenTrack>> add_screen_track(const ScreenTrackSettings& settings) = 0;

    virtual PeerConnectionState state() const = 0;
    // The DER bytes of the certificate the peer presented in DTLS, once DTLS knows it.
    virtual Result<Bytes> remote_certificate_der() const = 0;

    // The connection's statistics for the diagnostics, made on first use;
    // none when the stack cannot give them. The connection lets go of it when
    // it closes, so a weak reference to it ends with the connection.
    virtual std::shared_ptr<webrtc_stats::StatsSource> stats() { return nullptr; }

    // Stops the pipeline. Never from a GStreamer thread.
    virtual void close() = 0;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

// The one start of GStreamer in the program: initialises it once, routes its
// debug output into our logger (gst_logg) and checks that webrtcbin is there.
Result<void> ensure_gstreamer();

}  // namespace ravlon_transport::webrtc
