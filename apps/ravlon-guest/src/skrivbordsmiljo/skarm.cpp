// The real desktop's screen stream: the stream's channel ports over the
// connection's data channels, and the stream of one connection.

#include <memory>
#include <string_view>
#include <utility>

#include "ravlon_capture/bakgrund.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_transport/peer/peer.hpp"

#include "skrivbordsmiljo/skarm.hpp"
#include "skrivbordsmiljo/skrivbord.hpp"

namespace ravlon_guest::skrivbordsmiljo {

namespace rs = ravlon_stream::stream;
namespace webrtc = ravlon_transport::webrtc;
namespace peer = ravlon_transport::peer;
namespace rlog = ravlon_grund::log;
namespace sl = ravlon_guest::styrloop;

constexpr std::string_view kLogTarget = "ravlon_guest::main";

namespace {

// Adapts the connection's video data channel to the stream's OutChannel port.
class DataChannelOut final : public rs::OutChannel {
public:
    explicit DataChannelOut(webrtc::DataChannelPtr channel) : channel_(std::move(channel)) {}
    std::uint64_t buffered_amount() override {
        // An unknown buffered amount is reported as 0, so the stream treats the buffer as empty.
        auto amount = channel_->buffered_amount();
        return amount ? *amount : 0;
    }
    // Any send error becomes false, and the error itself is dropped.
    bool send(std::span<const std::uint8_t> message) override { return channel_->send(message).has_value(); }

private:
    webrtc::DataChannelPtr channel_;
};

class GuestMessageOut final : public rs::MessageOut {
public:
    explicit GuestMessageOut(webrtc::DataChannelPtr channel) : channel_(std::move(channel)) {}
    rs::SendOutcome send_guest_message(const ravlon_proto::proto::GuestMessage& message) override {
        auto sent = peer::send_guest_message(*channel_, message);
        if (sent) return rs::SendOutcome::Sent;
        // Only a TooLarge peer error gets its own outcome; every other error is Failed.
        if (std::holds_alternative<peer::PeerError::TooLarge>(sent.error().kind)) return rs::SendOutcome::TooLarge;
        return rs::SendOutcome::Failed;
    }

private:
    webrtc::DataChannelPtr channel_;
};

// Wraps the capture library's wallpaper guard so the stream can own it through the session's
// WallpaperGuard type. The guard lives exactly as long as this object.
class HiddenWallpaper final : public sl::WallpaperGuard {
public:
    explicit HiddenWallpaper(ravlon_capture::bakgrund::WallpaperGuard guard) : guard_(std::move(guard)) {}

private:
    ravlon_capture::bakgrund::WallpaperGuard guard_;
};

// The stream's ports over a connection's "ravlon.video" and "ravlon.control",
// and its video track when the answer carries one.
skarmstrom::StreamPeer stream_peer_of(boost::asio::any_io_executor executor, const peer::Connection& connection) {
    // Starts with no track and high_profile true. A screen track in the connection's media
    // replaces both.
    skarmstrom::StreamPeer out{std::move(executor), std::make_shared<DataChannelOut>(connection.video.channel),
                               std::make_shared<GuestMessageOut>(connection.control.channel), nullptr, true};
    if (const auto& track = connection.media.screen) {
        out.track = track->track;
        out.high_profile = track->high_profile;
    }
    return out;
}

}  // namespace

ConnectionScreen::ConnectionScreen(const sl::ConnectionParts& parts) {
    // Without a transport, peer_ stays empty and every start_stream call only logs and returns an
    // empty StartedStream.
    if (parts.transport) peer_ = stream_peer_of(parts.executor, *parts.transport);
}

sl::StartedStream ConnectionScreen::start_stream(const sl::StreamStart& start) {
    if (!peer_) {
        LOG_WARN(kLogTarget, "ingen förbindelse, skärmströmmen startar inte", rlog::field("skarm", start.monitor));
        return {};
    }
    skarmstrom::StartDeps deps;
    deps.start_thread = skarmstrom::real_thread_starter();
    // An empty guard means nothing was hidden, so the stream is given nullptr rather than a guard
    // object.
    deps.hide_wallpaper = []() -> std::unique_ptr<sl::WallpaperGuard> {
        auto guard = ravlon_capture::bakgrund::hide_wallpaper();
        if (guard.empty()) return nullptr;
        return std::make_unique<HiddenWallpaper>(std::move(guard));
    };
    // Handed to the capture thread, which only gets it when the start asks to follow the input
    // desktop.
    deps.follow_input_desktop = [] { skrivbord::follow_input_desktop(); };
    return skarmstrom::start_stream(*peer_, start, std::move(deps));
}

}  // namespace ravlon_guest::skrivbordsmiljo
