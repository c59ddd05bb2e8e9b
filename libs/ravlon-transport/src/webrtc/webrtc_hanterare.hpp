#pragma once
// Namespace ravlon_transport::webrtc::detail. What webrtcbin calls back into:
// the handlers' shared state, the signal handlers that fill its queues, and
// the bus and transport hooks the connection sets as it starts.

#include <memory>
#include <mutex>
#include <vector>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <boost/asio/any_io_executor.hpp>

#include "ravlon_transport/webrtc/webrtc.hpp"

#include "webrtc_mottagning.hpp"
#include "webrtc_sdp.hpp"

namespace ravlon_transport::webrtc::detail {

namespace asio = boost::asio;

inline std::size_t rtcp_weight(const Bytes& packet) { return sizeof(Bytes) + packet.size() + kPerAllocation; }

// What the webrtcbin handlers reach: the queues and what they need to know of
// the local description. Owned jointly by the connection and the handlers.
struct HandlerState {
    HandlerState(asio::any_io_executor ex)
        : executor(ex),
          events(ex),
          tracks(ex),
          rtcp(std::make_shared<RtcpUppat>(ex, std::make_shared<ByteBudget>(kUnreadRtcpBytes), rtcp_weight)) {}
    asio::any_io_executor executor;
    Queue<PeerEvent> events;
    Queue<RemoteTrack> tracks;
    std::shared_ptr<RtcpUppat> rtcp;  // filled once the screen track's session exists
    // What the technician's tracks hold unread, all of them together.
    std::shared_ptr<ByteBudget> rtp_budget = std::make_shared<ByteBudget>(kUnreadRtpBytes);
    // What the connection's data channels hold untaken, all of them together.
    std::shared_ptr<ByteBudget> channel_budget = std::make_shared<ByteBudget>(kUntakenLimit);
    std::mutex mutex;
    std::vector<MediaSection> local_sections;                   // under mutex
    std::vector<std::weak_ptr<video::RtpQueue>> track_packets;  // under mutex; closed with the connection
};

PeerConnectionState from_gst(GstWebRTCPeerConnectionState s);

// webrtcbin's signals; each takes the HandlerState given to connect_shared.
void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer user);
void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer user);
void on_data_channel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer user);
void on_pad_added(GstElement* webrtc, GstPad* pad, gpointer user);

// `pipeline` is a GWeakRef: a message may come while the pipeline is ending.
GstBusSyncReply on_bus(GstBus*, GstMessage* msg, gpointer pipeline);

// Every transport of the connection: the media sections' and the data channels'.
void raise_receive_buffers(GstElement* webrtc);

}  // namespace ravlon_transport::webrtc::detail
