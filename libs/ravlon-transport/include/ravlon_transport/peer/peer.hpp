#pragma once
// The peer connection with the technician: its error, the signal handling of
// the set-up, the set-up itself, and typed reading of the data channels.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <tl/expected.hpp>

#include "ravlon_crypto/crypto.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_transport/peer/channel.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"

namespace ravlon_transport::peer {

using signaling::SignalingClient;
using signaling::SignalingError;
using signaling::SignalPayload;

// ---------------------------------------------------------------------------
// The error of the transport, in its fixed order.

struct PeerError {
    struct Signaling {
        SignalingError error;
        bool operator==(const Signaling&) const = default;
    };
    struct Webrtc {
        std::string text;
        bool operator==(const Webrtc&) const = default;
    };
    struct Verification {
        ravlon_crypto::VerificationError error;
        bool operator==(const Verification&) const = default;
    };
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    struct PeerLeft {
        bool operator==(const PeerLeft&) const = default;
    };
    struct MotpartenBorta {
        bool omstart;
        bool operator==(const MotpartenBorta&) const = default;
    };
    struct Omstartad {
        bool operator==(const Omstartad&) const = default;
    };
    struct NyttErbjudande {
        SignalPayload offer;
        bool operator==(const NyttErbjudande&) const = default;
    };
    struct ConnectionFailed {
        bool operator==(const ConnectionFailed&) const = default;
    };
    struct UdpBlocked {
        std::string mal;
        bool operator==(const UdpBlocked&) const = default;
    };
    struct TooLarge {
        std::size_t size;
        std::size_t max;
        bool operator==(const TooLarge&) const = default;
    };
    // The DTLS certificate the technician showed is not the one its offer
    // names, although the pairing held: someone else answered on the path.
    // Last, so that the fixed order of the others stays.
    struct CertificateMismatch {
        bool operator==(const CertificateMismatch&) const = default;
    };
    // The set-up reached its cap (kSetupDeadlines): the technician went away
    // and came back until no return could renew the deadline any more. Not
    // the network's fault, so never told as blocked UDP.
    struct SetupCapReached {
        bool operator==(const SetupCapReached&) const = default;
    };
    using Kind =
        std::variant<Signaling, Webrtc, Verification, Timeout, PeerLeft, MotpartenBorta, Omstartad, NyttErbjudande,
                     ConnectionFailed, UdpBlocked, TooLarge, CertificateMismatch, SetupCapReached>;
    Kind kind;

    bool operator==(const PeerError&) const = default;
    std::string display() const;
    // The variant's name, for log fields and tests ("Verification").
    std::string_view variant_name() const;
};

std::string display_peer_error(const PeerError& e);
// Every error of the WebRTC stack becomes Webrtc with its text.
PeerError peer_error_from_webrtc(const ravlon_grund::Error& e);

template <typename T>
using PeerResult = tl::expected<T, PeerError>;

// ---------------------------------------------------------------------------
// Media of the connection.

// The H.264 capability we offer to send the screen with.
struct CodecCapability {
    std::string_view mime_type;
    std::uint32_t clock_rate;
    std::uint16_t channels;
    std::string_view fmtp;
    std::vector<std::pair<std::string_view, std::string_view>> feedback;  // (type, parameter)
    std::uint8_t payload_type;
};
CodecCapability h264_codec();

// The screen track the signal handling added, where the video sender finds it.
struct ScreenTrackSlot {
    std::shared_ptr<webrtc::ScreenTrack> track;
    std::uint32_t ssrc = 0;
    bool high_profile = false;  // the answered format; the encoder must make the same profile
};

// What the set-up's signal handling reads and fills besides the pairing.
struct MediaState {
    std::vector<ravlon_proto::proto::VideoCodec> codecs;  // the start-up probe's result
    std::optional<ScreenTrackSlot> screen;
};

// Whether an SDP has a line beginning exactly "m=video " (LF lines, a CR
// before the LF dropped, no trimming).
bool has_video_section(std::string_view sdp);

// An offered H.264 format we can send: its payload type and its own fmtp
// parameters (each once, in offer order), which the answer keeps.
struct H264Format {
    int payload_type = 0;
    std::vector<std::pair<std::string, std::string>> fmtp;
    bool high_profile = false;
};

// Among the first video section's H.264 formats the one our encoder serves
// best: packetization mode 1 first, then High, Constrained Baseline,
// Baseline, Main; the offer's order among equals.
std::optional<H264Format> choose_h264_format(std::string_view sdp);

// The payload type of that format.
std::optional<int> offered_h264_payload_type(std::string_view sdp);

// The first video section's mid and, with the offer's ids, the header
// extensions our screen track takes: mid, rtp-stream-id,
// repaired-rtp-stream-id and playout-delay (never transport-wide-cc), offered in
// the plain form (no direction, no attributes) with an id that fits the
// one-byte form (1 to 14); each id and URI once.
struct OfferedVideoSection {
    std::string mid;
    std::vector<webrtc::HeaderExtension> extensions;
};
OfferedVideoSection offered_video_section(std::string_view sdp);

// ---------------------------------------------------------------------------
// Signal handling during set-up.

boost::asio::awaitable<PeerResult<void>> handle_signal(SignalPayload payload, webrtc::PeerConnection& pc,
                                                       SignalingClient& client, ravlon_crypto::PairingContext& pairing,
                                                       MediaState& media);

// ---------------------------------------------------------------------------
// Signalling events while a connection lives.

// The reader reports each frame it skipped, so a wait that starts again with
// every frame does.
struct SignalSkipped {};
using SignalItem = std::variant<signaling::SignalingResult<signaling::SignalEvent>, SignalSkipped>;

// One reader per signalling connection feeds its events into a queue, so that
// waiting on several sources never abandons a half-read frame. Its reads have
// no time limit of their own: whoever waits on the queue bounds the wait, and
// whoever gives the connection up closes it, which ends the reader. It ends
// by itself after the first error and after PeerAway and PeerLeft, which end
// a connection anyway; then the client is free again for whoever holds it.
struct SignalFeed {
    std::shared_ptr<SignalingClient> client;
    std::shared_ptr<webrtc::Queue<SignalItem>> events;
};
SignalFeed start_signal_feed(boost::asio::any_io_executor executor, std::shared_ptr<SignalingClient> client);

// ---------------------------------------------------------------------------
// Connection set-up.

inline constexpr std::chrono::seconds kSetupDeadline{30};
// The technician's return renews the deadline; however often the server says
// so, a set-up ends within this many deadlines of its start.
inline constexpr int kSetupDeadlines = 3;
inline constexpr std::string_view kChannelLabels[4] = {channel::kControlLabel, "ravlon.input", "ravlon.video",
                                                       "ravlon.files"};

struct AnnouncedChannel {
    std::string label;
    webrtc::DataChannelPtr channel;
};

// The first channel whose label equals `label` byte for byte.
PeerResult<webrtc::DataChannelPtr> take_channel_by_label(const std::vector<AnnouncedChannel>& channels,
                                                         std::string_view label);

// Bytes accepted for sending and not yet passed on; 0 when the query fails.
boost::asio::awaitable<std::size_t> buffered_amount(const webrtc::DataChannelPtr& channel);

// Closes `channel` once what was sent on it has left, and waits, at most
// `limit`, until the far side has taken the close: the stack resets a stream
// only after its data was acknowledged, so a closed channel's last message
// arrived. Whether it did within the limit.
boost::asio::awaitable<bool> close_when_sent(const webrtc::DataChannelPtr& channel, ravlon_grund::Clock& clock,
                                             std::chrono::milliseconds limit);

// Makes sure, at most `limit`, that what was sent on `channel` arrived, and
// leaves `channel` open: the far side's stack may throw away what it has not
// yet passed on from a stream that is closed. `barrier` is closed instead,
// once `channel` has handed everything to the transport: the far side takes
// that close only once everything sent before it arrived. Without an open
// `barrier`, `channel` itself is closed when sent. Whether the close was taken.
boost::asio::awaitable<bool> deliver_before_leaving(const webrtc::DataChannelPtr& channel,
                                                    const webrtc::DataChannelPtr& barrier, ravlon_grund::Clock& clock,
                                                    std::chrono::milliseconds limit);

// What the join gave.
struct JoinData {
    signaling::SessionId session;
    std::vector<signaling::IceServer> ice_servers;
};

// The join's ICE servers as the stack takes them: the first STUN URL (the
// agent holds one), every TURN URL with its credentials percent-escaped.
webrtc::Config stack_config(const std::vector<signaling::IceServer>& servers);
// RAVLON_TVINGA_RELA is exactly "1".
bool relay_forced_by_environment();

struct ConnectOptions {
    std::chrono::steady_clock::duration deadline = kSetupDeadline;
    // What the deadlines are counted on.
    ravlon_grund::Clock* clock = &ravlon_grund::real_clock();
};

struct ConnectedChannel {
    std::string label;
    webrtc::DataChannelPtr channel;
    channel::ChannelQueue queue;
};

class ConnectionLoop;  // forbindelseloop.hpp

// The connected peer connection as the session holds it.
struct Connection {
    webrtc::PeerConnectionPtr pc;
    ConnectedChannel control;
    ConnectedChannel input;
    ConnectedChannel video;
    ConnectedChannel files;
    MediaState media;
    // The running connection loop: it owns the signalling connection and takes
    // the peer events from here on (commands, exit byte, the client given
    // back). Last, so that it goes first: dropping it aborts the loop and
    // closes the peer connection in the background.
    std::unique_ptr<ConnectionLoop> loop;
};

boost::asio::awaitable<PeerResult<Connection>> connect(JoinData join, SignalingClient client, std::uint32_t code,
                                                       std::vector<ravlon_proto::proto::VideoCodec> codecs,
                                                       ConnectOptions options = {});
// The same over a signalling connection whose reader already runs.
boost::asio::awaitable<PeerResult<Connection>> connect_with_feed(JoinData join, SignalFeed feed, std::uint32_t code,
                                                                 std::vector<ravlon_proto::proto::VideoCodec> codecs,
                                                                 ConnectOptions options = {});

// ---------------------------------------------------------------------------
// Typed reading.

// `bytes` decoded as one message type; none, counted in the queue's tally of
// undecodable messages, when they do not decode.
template <typename T, typename Decode>
std::optional<T> decoded_or_counted(const channel::ChannelQueue& queue, std::string_view label, Decode& decode,
                                    const channel::Bytes& bytes) {
    auto decoded = decode(std::span<const std::uint8_t>(bytes));
    if (decoded) return std::optional<T>(std::move(*decoded));
    // Counted, not logged one by one: a technician who sends them by the
    // hundred thousand must not push the session's start out of the log.
    auto& undecodable = *queue.undecodable;
    undecodable.lines.log(undecodable.clock.now(), ravlon_grund::log::Level::Warn, "ravlon_transport::peer",
                          fmt::format("kastade obegripligt {}", label),
                          {ravlon_grund::log::field("err", decoded.error())});
    return std::nullopt;
}

// The next message of a channel decoded as one message type, or nothing at the
// end of the channel. A message that does not decode is dropped with a warning
// naming the reader (`label`), the first at once and then at most one per
// interval with the count since the last, the last count once the burst has
// ended, and reading goes on. `decode` takes the bytes and returns
// tl::expected<T, E> with a formattable E.
template <typename T, typename Decode>
boost::asio::awaitable<std::optional<T>> receive_decoded(const channel::ChannelQueue& queue, std::string_view label,
                                                         Decode decode) {
    auto& undecodable = *queue.undecodable;
    for (;;) {
        auto bytes = co_await channel::receive_message_settling(queue, undecodable.lines, undecodable.clock);
        if (!bytes) co_return std::nullopt;
        if (auto message = decoded_or_counted<T>(queue, label, decode, *bytes)) co_return message;
    }
}

// The control channel's reader ("styrmeddelande") and writer, and the input
// channel's reader ("indatahändelse").
boost::asio::awaitable<std::optional<ravlon_proto::proto::ControlMessage>> receive_control_messages(
    const channel::ChannelQueue& queue);
boost::asio::awaitable<std::optional<ravlon_proto::proto::InputEvent>> receive_input_events(
    const channel::ChannelQueue& queue);
// A control message already queued, taken without waiting (one that does not
// decode is dropped as above); none when nothing is queued, the channel's end
// included.
std::optional<ravlon_proto::proto::ControlMessage> take_queued_control_message(const channel::ChannelQueue& queue);
// Encodes and sends one message; above 15,360 bytes nothing is sent (TooLarge).
PeerResult<void> send_guest_message(webrtc::DataChannel& channel, const ravlon_proto::proto::GuestMessage& msg);

}  // namespace ravlon_transport::peer

template <>
struct fmt::formatter<ravlon_transport::peer::PeerError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_transport::peer::PeerError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};

// The loop a Connection holds; its header needs the types above.
#include "ravlon_transport/peer/forbindelseloop.hpp"
