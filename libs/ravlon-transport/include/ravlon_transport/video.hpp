#pragma once
// Namespace ravlon_transport::video: the screen's H.264 frames as RTP on our
// video track, and the technician's RTCP for that track. We packetise
// ourselves (single NAL units and FU-A) because the sender paces packet by
// packet and owns the sequence numbers and timestamps; and we answer NACKs
// from a short history, since the stack resends only with RTX.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_grund/klocka.hpp"
#include "ravlon_stream/stream.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"
#include "ravlon_video/mf.hpp"

namespace ravlon_transport::video {

using Bytes = std::vector<std::uint8_t>;

// The MTU counts the whole RTP packet: the 12-byte fixed header (we send no
// CSRCs), the header extensions and the payload.
inline constexpr std::size_t kMtu = 1200;
inline constexpr std::size_t kRtpHeaderBytes = 12;
inline constexpr std::size_t kMaxPayload = kMtu - kRtpHeaderBytes;  // without extensions
inline constexpr std::uint32_t kClockRate = 90'000;

// The NAL units of an Annex B access unit, start codes and the zero bytes
// before them removed, empty ones skipped; without any start code the whole
// access unit is one NAL unit.
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> access_unit);

// The header extensions every packet of ours carries, in the one-byte form;
// an id of 0 leaves one out. The mid lets a bundling receiver find the track
// before it knows our SSRC; the transport-wide sequence number is what
// transport-cc feedback reports on (the RTP session renumbers it in place
// when it knows the id); a playout delay of min = max = 0 tells the receiver
// to show each picture as soon as it is whole, as a live screen wants.
struct RtpExtensions {
    std::uint8_t mid_id = 0;
    std::string mid;  // 1 to 16 bytes, else not written
    std::uint8_t transport_cc_id = 0;
    std::uint8_t playout_delay_id = 0;
    std::uint16_t transport_sequence = 0;  // of the next packet
};
// Those of the negotiated extensions that we write. The stream ids are
// negotiated but never written: one encoding has no rid.
RtpExtensions rtp_extensions(const std::vector<webrtc::HeaderExtension>& negotiated, std::string mid);
// The bytes the extension block adds to every packet: 0 without any.
std::size_t extension_bytes(const RtpExtensions& extensions);

// The RTP state of the track, made on the first frame.
struct RtpState {
    std::uint8_t payload_type = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;  // of the next packet
    std::uint32_t timestamp = 0;
    std::optional<std::chrono::nanoseconds> previous_time;
    RtpExtensions extensions = {};
};

// The packets of one access unit, all with the state's timestamp: a NAL unit
// that fits the MTU as one packet, a larger one as FU-A fragments; the marker
// on the access unit's last packet. Advances the sequence number. An access
// unit without a NAL unit is an error.
ravlon_grund::Result<std::vector<Bytes>> packetize(std::span<const std::uint8_t> access_unit, RtpState& state);

// The timestamp advance for a frame `now` after one at `previous`:
// ⌊Δµs × 90000 / 10⁶⌋, a negative Δ counting as 0.
std::uint32_t timestamp_advance(std::chrono::nanoseconds previous, std::chrono::nanoseconds now);

// 2.5 × the target in bytes per second, never paced below 1500 kbit/s.
double pacing_rate(std::uint32_t target_kbps);
// When `bytes` of a frame are written `elapsed` after its start: how long to
// sleep before the next packet, zero unless the due time lies more than 5 ms ahead.
ravlon_grund::Clock::Duration pacing_wait(std::uint64_t bytes, double rate, ravlon_grund::Clock::Duration elapsed);

// The last sent packets by sequence number, for answering NACKs. Shared by
// the sender, which fills it, and the RTCP reader. An older packet than the
// SRTP window holds could not go again anyway.
class SentHistory {
public:
    explicit SentHistory(std::size_t capacity = webrtc::kRepeatWindow) : capacity_(capacity) {}
    void add(const Bytes& packet);
    std::optional<Bytes> find(std::uint16_t sequence) const;

private:
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::deque<Bytes> packets_;  // oldest first
};

// Writes one RTP packet to the track. A branch that stopped on an error is
// started again, a keyframe is wanted, and the packet is written once more;
// an error when the track cannot be started again.
ravlon_grund::Result<void> write_packet(webrtc::ScreenTrack& track, std::span<const std::uint8_t> packet,
                                        ravlon_stream::stream::StreamShared& shared);

struct SenderOptions {
    ravlon_grund::Clock* clock = &ravlon_grund::real_clock();
    std::shared_ptr<SentHistory> history;
    // The random start of the sequence number and timestamp.
    std::function<std::uint32_t()> random;
    // Called once when writing to the track failed, after the warning.
    std::function<void()> on_send_failure;
};

// Sends every frame of the capture thread's video channel until the channel
// closes or writing fails; a frame's time is its picture's capture time.
boost::asio::awaitable<void> send_video_frames(std::shared_ptr<webrtc::ScreenTrack> track,
                                               std::shared_ptr<ravlon_stream::stream::StreamShared> shared,
                                               ravlon_grund::Receiver<ravlon_video::mf::EncodedFrame> frames,
                                               SenderOptions options = {});

// A NACKed packet goes again at most once in this long, about a round trip:
// a repeated NACK inside it asks for what is already on its way.
inline constexpr std::chrono::milliseconds kResendInterval{50};
// At most this many packets go again in any second; a flood of NACKs is
// answered with a keyframe beyond it. One NACK resends at most the SRTP
// window's packets.
inline constexpr std::size_t kResendsPerSecond = 256;

struct RtcpOptions {
    std::shared_ptr<SentHistory> history;  // none: NACKs are not answered
    // A keyframe request, from the technician or for packets that cannot go
    // again; the stream limits how often it is honoured.
    std::function<void()> want_keyframe;
    ravlon_grund::Clock* clock = &ravlon_grund::real_clock();
};

// Reads the technician's RTCP for the track until it ends. Every item of a
// compound packet counts: any PLI or FIR asks for one keyframe, every
// receiver report about our SSRC is traced, and NACKed packets still in the
// history and the SRTP window go again, byte for byte as they first went,
// within the limits above. When a NACKed packet cannot go again, one
// keyframe is asked for instead.
boost::asio::awaitable<void> read_rtcp(std::shared_ptr<webrtc::ScreenTrack> track,
                                       std::shared_ptr<ravlon_stream::stream::StreamShared> shared,
                                       RtcpOptions options);

}  // namespace ravlon_transport::video
