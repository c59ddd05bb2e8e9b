#pragma once
// Namespace ravlon_guest::visning: receiving the technician's presented
// screen, the desktop's view capability. Receives his video track (frame
// collector, decode thread) and his tile frames into the view's shared
// picture, and sends the view's keyframe requests and delay reports back on
// the control channel; in the agent it forwards them to the window process.

#include <functional>
#include <memory>
#include <mutex>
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

// The technician's H.264 track while the view receives it: a keyframe request
// goes to its sender by RTCP too (a PLI), beside the control channel's
// RequestKeyframe, since a browser's encoder hears only the former.
class PresentedTrack {
public:
    void set(const ravlon_transport::webrtc::RemoteTrack& track);
    // Forgets the track, when it is still `track`.
    void clear(const ravlon_transport::webrtc::RemoteTrack& track);
    // Asks the track's sender for a keyframe; nothing while no track is received.
    void request_keyframe() const;

private:
    mutable std::mutex lock_;
    std::optional<ravlon_transport::webrtc::RemoteTrack> track_;  // without its packets
};
using PresentedTrackPtr = std::shared_ptr<PresentedTrack>;

// Waits for the technician's video track and shows it; ends with the first
// H.264 track, or when the connection's track queue ends. `presented` holds
// the track meanwhile, and each keyframe request of the view goes to it too.
boost::asio::awaitable<void> receive_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                                 ViewState view, ReplySink reply, PresentedTrackPtr presented);

// Sends a reply on the connection's control channel: RequestKeyframe, then ViewDelay.
ReplySink control_channel_replies(ravlon_transport::webrtc::DataChannelPtr control);

// Tile frames from "ravlon.video" into the view until the channel ends.
boost::asio::awaitable<void> receive_tile_frames(ravlon_transport::channel::ChannelQueue video, ViewState view,
                                                 ReplySink reply);

// The agent's side: the pictures go undecoded to the window process (see
// PictureSink).
// There the window's keyframe requests come back as session commands, which
// reach `presented` through ConnectionView::request_keyframe.
boost::asio::awaitable<void> forward_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                                 PictureSink sink, PresentedTrackPtr presented);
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
    // The window process's keyframe request, by RTCP to the track the agent
    // forwards (the session sends the RequestKeyframe).
    void request_keyframe();

private:
    std::optional<visning::ViewPeer> peer_;
    visning::ViewState view_;
    std::optional<visning::PictureSink> pictures_;
    visning::PresentedTrackPtr presented_ = std::make_shared<visning::PresentedTrack>();
};

}  // namespace ravlon_guest::skrivbordsmiljo
