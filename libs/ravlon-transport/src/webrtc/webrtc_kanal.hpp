#pragma once
// Namespace ravlon_transport::webrtc::detail. The data channel adapter: a
// webrtcbin data channel behind the DataChannel interface.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "ravlon_transport/webrtc/webrtc.hpp"

namespace ravlon_transport::webrtc::detail {

// Who opened a channel decides what the stack itself sent on its stream first
// (the channel protocol's open or its acknowledgement).
enum class Opener { Us, Peer };
// Wraps `channel` of `webrtc`; the message handlers are attached before this
// returns. What arrives counts against `budget`, which every channel of the
// connection shares.
DataChannelPtr make_data_channel(boost::asio::any_io_executor executor, GstWebRTCDataChannel* channel,
                                 GstElement* webrtc, Opener opener, std::shared_ptr<ByteBudget> budget);

}  // namespace ravlon_transport::webrtc::detail
