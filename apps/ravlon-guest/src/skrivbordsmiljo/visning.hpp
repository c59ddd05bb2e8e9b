#pragma once
// Namespace ravlon_guest::visning: the technician's presented screen in the
// customer's own process. Receives his video track (frame collector, decode
// thread) and his tile frames into the view's shared picture, and sends the
// view's keyframe requests and delay reports back on the control channel.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fonster/fonsterror.hpp"
#include "ravlon_fonster/skal.hpp"
#include "ravlon_grund/kanal.hpp"
#include "ravlon_transport/bildsamlare/bildsamlare.hpp"
#include "ravlon_transport/peer/channel.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"
#include "ravlon_view/indata.hpp"
#include "ravlon_view/mottagning.hpp"
#include "ravlon_view/vy.hpp"
#include "ravlon_view/yta.hpp"
#include "ui.hpp"

namespace ravlon_guest::visning {

using ravlon_view::mottagning::ViewReply;
using ViewState = std::shared_ptr<ravlon_view::yta::SharedYta>;

// One per process, for its lifetime.
ViewState new_view_state();
void reset_view(const ViewState& view);

// What the receivers read from one connection, and where they answer.
struct ViewPeer {
    boost::asio::any_io_executor executor;
    std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc;
    ravlon_transport::channel::ChannelQueue video;
    ravlon_transport::webrtc::DataChannelPtr control;
};

// Where replies for the technician go: RequestKeyframe first, then ViewDelay;
// a failed send is ignored.
using ReplySink = std::function<void(const ViewReply&)>;

// Builds the decoder and starts "visning-avkodning" on it; nothing when
// either fails (said in the log). The queue holds 8 access units.
std::optional<ravlon_grund::Sender<ravlon_transport::bildsamlare::AssembledFrame>> start_decoder(
    ViewState view, ravlon_grund::Sender<ViewReply> replies);

// Waits for the technician's video track and shows it; ends with the first
// H.264 track, or when the connection's track queue ends.
boost::asio::awaitable<void> receive_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                                 ViewState view, ReplySink reply);

// Sends a reply on the connection's control channel: RequestKeyframe, then ViewDelay.
ReplySink control_channel_replies(ravlon_transport::webrtc::DataChannelPtr control);

// Tile frames from "ravlon.video" into the view until the channel ends.
boost::asio::awaitable<void> receive_tile_frames(ravlon_transport::channel::ChannelQueue video, ViewState view,
                                                 ReplySink reply);

// Builds the decoder as above, its replies going straight to `reply` from
// the decode thread.
std::optional<ravlon_grund::Sender<ravlon_transport::bildsamlare::AssembledFrame>> start_decoder(ViewState view,
                                                                                                ReplySink reply);

// The agent's side: the agent runs as root and shows nothing itself, so the
// technician's pictures go to the customer's window process over the
// picture queue, undecoded. A full queue slows the reading, never drops.
using PictureSink = ravlon_grund::Sender<ravlon_guest::fonsterror::BildMeddelande>;
boost::asio::awaitable<void> forward_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                                 PictureSink sink);
boost::asio::awaitable<void> forward_tile_frames(ravlon_transport::channel::ChannelQueue video, PictureSink sink);

}  // namespace ravlon_guest::visning

namespace ravlon_guest::ui {

// The technician's-screen window's own state, for the window's lifetime.
struct ViewWindow {
    std::unique_ptr<ravlon_view::vy::TextureHost> textures;
    ravlon_view::vy::DrawingState drawing;
    ravlon_view::indata::Indatalage input;
};

// What the window knows of this frame besides ImGui's input state.
struct ViewFrame {
    std::string title;          // the screen's title: "Annas skärm"
    bool control_allowed = false;
    bool focused = false;
    bool close_requested = false;  // the window's close button
};

// The window's content, once per frame inside ImGui's frame: the status bar,
// the picture, and the customer's input over it sent as ViewInput (a closing
// window sends ViewClosed and stays until the session closes the view).
using ViewCommands = std::function<void(SessionCommand)>;
void view_panel(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
                const ViewCommands& commands);

// "{}s skärm" with the technician's name, or "teknikerns skärm" without one.
std::string screen_title(std::string_view operator_name);

// The technician's-screen window as it opens: "Du ser {} -- Quarvell
// fjärrhjälp" with the screen's title, its size and frame.
ravlon_fonster::skal::WindowAttributes view_window_attributes(std::string_view title);

// The technician's-screen window beside the customer window: open while
// `open` says so (the customer window decides: while the technician presents
// in a session), drawn the way the customer window is; its close button and
// "Stäng visning" ask the session to close the view. When it goes, the input
// it reported held is released.
ravlon_fonster::skal::SecondWindow view_window(std::shared_ptr<SharedUiState> state,
                                               ravlon_guest::visning::ViewState view, WeakCommandSender commands,
                                               std::function<bool()> open);

}  // namespace ravlon_guest::ui
