#pragma once
// Namespace ravlon_transport::webrtc::detail. The screen track we send: an
// appsrc linked into webrtcbin, the technician's RTCP tapped for its sender,
// and the SRTP encoders set to let its resent packets through.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "ravlon_transport/webrtc/webrtc.hpp"

namespace ravlon_transport::webrtc::detail {

class GstScreenTrack final : public ScreenTrack {
public:
    GstScreenTrack(GstElement* appsrc, const ScreenTrackSettings& settings, std::shared_ptr<RtcpUppat> rtcp)
        : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
          srcpad_(gst_element_get_static_pad(appsrc, "src")),
          settings_(settings),
          rtcp_(std::move(rtcp)) {}
    ~GstScreenTrack() override {
        gst_object_unref(srcpad_);
        gst_object_unref(appsrc_);
    }

    std::uint32_t ssrc() const override { return settings_.ssrc; }
    int payload_type() const override { return settings_.payload_type; }
    std::string mid() const override { return settings_.mid; }
    std::vector<HeaderExtension> header_extensions() const override { return settings_.extensions; }
    const ScreenTrackSettings& settings() const { return settings_; }

    Result<void> write_rtp(std::span<const std::uint8_t> packet) override;
    // The window is judged against the newest packet queued, under the lock
    // that orders the writes: appsrc keeps their order, so the encoder has
    // protected exactly up to that one when the repeat reaches it.
    Result<bool> write_again(std::span<const std::uint8_t> packet) override;
    Result<void> restart() override;
    std::optional<std::uint16_t> next_sequence() const override;

    RtcpUppat& rtcp() override { return *rtcp_; }

private:
    // Resent packets are older than the newest and leave it alone.
    void note_sequence(std::uint16_t sequence) {
        if (!newest_ || static_cast<std::int16_t>(sequence - *newest_) > 0) newest_ = sequence;
    }

    GstElement* appsrc_;
    GstPad* srcpad_;
    ScreenTrackSettings settings_;
    std::shared_ptr<RtcpUppat> rtcp_;
    std::mutex restart_mutex_;
    std::vector<std::chrono::steady_clock::time_point> restarts_;  // under restart_mutex_, within the window
    // Held over a write and what it notes; taken again inside write_again.
    mutable std::recursive_mutex write_mutex_;
    std::optional<std::uint16_t> newest_;  // under write_mutex_
};

// Links a new appsrc for the track into `webrtc` inside `pipeline`, with the
// caps the answer is made from sent down at once.
Result<std::shared_ptr<GstScreenTrack>> link_screen_track(GstElement* pipeline, GstElement* webrtc,
                                                          const ScreenTrackSettings& settings,
                                                          std::shared_ptr<RtcpUppat> rtcp);

// The technician's RTCP for the video sender; the RTP session exists only
// once the descriptions are set.
// Whether the tap is set; false while the session does not exist yet.
bool tap_rtcp(GstElement* webrtc, const std::shared_ptr<RtcpUppat>& rtcp);

// The video sender answers a NACK by writing the very packet again: the same
// sequence number and the same bytes. The SRTP encoder refuses a repeated
// packet index unless repeats are allowed, which is safe only for a
// byte-identical payload: the same keystream over the same bytes tells an
// eavesdropper nothing new. Its window is set to the one the sender keeps
// to. webrtcbin makes its encoders deep inside its transports, so they are
// set as they appear.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer);

}  // namespace ravlon_transport::webrtc::detail
