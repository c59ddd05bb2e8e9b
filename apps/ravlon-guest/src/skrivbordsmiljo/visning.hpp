#pragma once
// Namespace ravlon_guest::visning: receiving the technician's presented
// screen, the desktop's view capability. Receives his video track (frame
// collector, decode thread) and his tile frames into the view's shared
// picture, and sends the view's keyframe requests and delay reports back on
// the control channel; in the agent it forwards them to the window process.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fonster/visningsbild.hpp"
#include "ravlon_transport/peer/channel.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"
#include "styrloop/styrloop_skrivbord.hpp"

namespace ravlon_guest::visning {

// What the receivers read from one connection, and where they answer.
struct ViewPeer {
    boost::asio::any_io_executor executor;
    std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc;
    ravlon_transport::channel::ChannelQueue video;
    ravlon_transport::webrtc::DataChannelPtr control;
};

// Waits for the technician's video track and shows it; ends with the first
// H.264 track, or when the connection's track queue ends.
boost::asio::awaitable<void> receive_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                                 ViewState view, ReplySink reply);

// Sends a reply on the connection's control channel: RequestKeyframe, then ViewDelay.
ReplySink control_channel_replies(ravlon_transport::webrtc::DataChannelPtr control);

// Tile frames from "ravlon.video" into the view until the channel ends.
boost::asio::awaitable<void> receive_tile_frames(ravlon_transport::channel::ChannelQueue video, ViewState view,
                                                 ReplySink reply);

// The agent's side: the pictures go undecoded to the window process (see
// PictureSink).
boost::asio::awaitable<void> forward_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                                 PictureSink sink);
boost::asio::awaitable<void> forward_tile_frames(ravlon_transport::channel::ChannelQueue video, PictureSink sink);

}  // namespace ravlon_guest::visning

namespace ravlon_guest::skrivbordsmiljo {

// The view of the technician's screen for one connection: his pictures into
// this process's view, or, in the agent, undecoded to the window process.
class ConnectionView {
public:
    // Without `peer` the receivers are not started.
    ConnectionView(std::optional<visning::ViewPeer> peer, visning::ViewState view,
                   std::optional<visning::PictureSink> pictures);
    void reset_view();
    styrloop::TaskPtr start_tile_receiver();
    styrloop::TaskPtr start_video_receiver();
    void set_cursor_shape(const ravlon_proto::proto::CursorUpdate& update);

private:
    std::optional<visning::ViewPeer> peer_;
    visning::ViewState view_;
    std::optional<visning::PictureSink> pictures_;
};

}  // namespace ravlon_guest::skrivbordsmiljo
