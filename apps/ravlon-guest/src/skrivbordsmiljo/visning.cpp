#include "skrivbordsmiljo/visning.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/rakning.hpp"
#include "ravlon_grund/vantan.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "skrivbordsmiljo/transfer.hpp"

namespace ravlon_guest::visning {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace bs = ravlon_transport::bildsamlare;
namespace mt = ravlon_view::mottagning;

namespace {

constexpr const char* kTarget = "ravlon_guest::visning";

// "video/H264" from the pad's caps (media and encoding-name), lower case.
std::optional<std::string> mime_type_of(const std::string& caps) {
    auto value_of = [&](std::string_view key) -> std::optional<std::string> {
        auto at = caps.find(std::string(key) + "=");
        if (at == std::string::npos) return std::nullopt;
        at += key.size() + 1;
        if (caps.compare(at, 8, "(string)") == 0) at += 8;
        auto end = caps.find_first_of(",;", at);
        std::string v = caps.substr(at, end == std::string::npos ? std::string::npos : end - at);
        v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
        return v;
    };
    auto media = value_of("media");
    auto encoding = value_of("encoding-name");
    if (!media || !encoding) return std::nullopt;
    std::string mime = *media + "/" + *encoding;
    std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
    return mime;
}

// Feeds the decoder from the track and passes its replies on, until either ends.
asio::awaitable<void> show_track(ravlon_transport::video::RtpQueue& packets, ViewState view, ReplySink reply,
                                 PresentedTrackPtr presented) {
    auto [reply_tx, reply_rx] = ravlon_grund::unbounded_queue<ViewReply>();
    auto units = start_decoder(view, std::move(reply_tx));
    if (!units) co_return;
    bs::Bildsamlare collector;
    bool replies_open = true;
    std::optional<bs::AssembledFrame> waiting;  // a unit read but not yet queued
    for (;;) {
        if (!waiting) {
            if (!replies_open) {
                waiting = co_await ravlon_transport::video::receive_rtp_loop(collector, packets);
                if (!waiting) co_return;
            } else {
                auto next_reply = reply_rx.async_recv();
                auto next_unit = ravlon_transport::video::receive_rtp_loop(collector, packets);
                auto got = co_await ravlon_grund::first_of(std::move(next_reply), std::move(next_unit));
                // Both are handled when both came in the same turn.
                auto& [r, unit] = got.values;
                if (r) {
                    if (!*r) {
                        replies_open = false;
                    } else {
                        if ((*r)->keyframe) presented->request_keyframe();
                        reply(**r);
                    }
                }
                if (!unit) continue;
                waiting = std::move(*unit);
                if (!waiting) co_return;
            }
        }
        // A slow decoder slows the reading of packets: wait for room, never drop.
        bs::AssembledFrame unit = std::move(*waiting);
        waiting.reset();
        if (!co_await units->async_send(std::move(unit))) co_return;
    }
}

// Forgets the presented track when the task that receives it ends, aborted or not.
struct ForgetTrack {
    PresentedTrackPtr presented;
    ravlon_transport::webrtc::RemoteTrack track;
    ~ForgetTrack() { presented->clear(track); }
};

// Waits for the technician's first H.264 track and runs `use` on its packets,
// `presented` holding the track meanwhile; ends with it, or when the
// connection's track queue ends.
asio::awaitable<void> on_h264_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                    PresentedTrackPtr presented,
                                    std::function<asio::awaitable<void>(ravlon_transport::video::RtpQueue&)> use) {
    for (;;) {
        std::optional<ravlon_transport::webrtc::RemoteTrack> track;
        {
            auto connection = pc.lock();
            if (!connection) co_return;
            auto popping = connection->tracks().pop();
            track = co_await std::move(popping);
        }
        if (!track) co_return;
        auto mime = mime_type_of(track->caps);
        if (mime != "video/h264") {
            LOG_WARN(kTarget, "videospår med en kodek vi inte känner, används inte",
                     rlog::field("annan", mime ? *mime : std::string("inget")));
            continue;
        }
        if (!track->packets) continue;
        LOG_INFO(kTarget, "tar emot teknikerns skärm som video", rlog::field("kodek", "H264"));
        auto packets = track->packets;  // held while `use` reads it
        presented->set(*track);
        const ForgetTrack forget{presented, *track};
        auto using_it = use(*packets);
        co_await std::move(using_it);
        co_return;
    }
}

}  // namespace

void PresentedTrack::set(const ravlon_transport::webrtc::RemoteTrack& track) {
    std::lock_guard guard(lock_);
    track_ = ravlon_transport::webrtc::RemoteTrack{track.caps, track.pad, nullptr};
}

void PresentedTrack::clear(const ravlon_transport::webrtc::RemoteTrack& track) {
    std::lock_guard guard(lock_);
    if (track_ && track_->pad == track.pad) track_.reset();
}

void PresentedTrack::request_keyframe() const {
    std::optional<ravlon_transport::webrtc::RemoteTrack> track;
    {
        std::lock_guard guard(lock_);
        track = track_;
    }
    if (track && !ravlon_transport::webrtc::request_keyframe(*track))
        LOG_DEBUG(kTarget, "videospårets RTP-session tog ingen begäran om nyckelbild");
}

asio::awaitable<void> receive_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc, ViewState view,
                                          ReplySink reply, PresentedTrackPtr presented) {
    auto running =
        on_h264_track(std::move(pc), presented, [view, reply, presented](ravlon_transport::video::RtpQueue& packets) {
            return show_track(packets, view, reply, presented);
        });
    co_await std::move(running);
}

asio::awaitable<void> forward_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc, PictureSink sink,
                                          PresentedTrackPtr presented) {
    auto running =
        on_h264_track(std::move(pc), std::move(presented),
                      [sink](ravlon_transport::video::RtpQueue& packets) mutable -> asio::awaitable<void> {
                          bs::Bildsamlare collector;
                          for (;;) {
                              auto unit = co_await ravlon_transport::video::receive_rtp_loop(collector, packets);
                              if (!unit) co_return;
                              namespace bild = ravlon_guest::fonsterror::bild;
                              bild::VideoFrame frame{std::move(unit->data), unit->rtp_timestamp, unit->dropped};
                              if (!co_await sink.async_send(std::move(frame))) co_return;
                          }
                      });
    co_await std::move(running);
}

asio::awaitable<void> forward_tile_frames(ravlon_transport::channel::ChannelQueue video, PictureSink sink) {
    // Counted: the technician's frames must not wipe the log; the rest of a
    // count is logged when the forwarding ends.
    ravlon_grund::LineTally lines(ravlon_grund::kRepeatedLineInterval);
    for (;;) {
        auto receiving = ravlon_transport::peer::receive_decoded<ravlon_proto::proto::TileFrame>(
            video, "bildruta",
            [](std::span<const std::uint8_t> b) { return ravlon_proto::proto::decode_tile_frame(b); });
        auto frame = co_await std::move(receiving);
        if (!frame) co_return;
        // Without a window the session goes on; his pictures have nowhere to go.
        if (!co_await sink.async_send(ravlon_guest::fonsterror::bild::TileFrame{std::move(*frame)}))
            lines.log(ravlon_grund::real_clock().now(), rlog::Level::Debug, kTarget,
                      "bildröret är stängt, kastar teknikerns bild");
    }
}

asio::awaitable<void> receive_tile_frames(ravlon_transport::channel::ChannelQueue video, ViewState view,
                                          ReplySink reply) {
    for (;;) {
        auto receiving = ravlon_transport::peer::receive_decoded<ravlon_proto::proto::TileFrame>(
            video, "bildruta",
            [](std::span<const std::uint8_t> b) { return ravlon_proto::proto::decode_tile_frame(b); });
        auto frame = co_await std::move(receiving);
        if (!frame) co_return;
        const ViewReply r = mt::take_tile_frame(*view, *frame, std::chrono::steady_clock::now());
        if (r.keyframe || r.queue_ms) reply(r);
    }
}

ReplySink control_channel_replies(ravlon_transport::webrtc::DataChannelPtr control) {
    return [control = std::move(control)](const ViewReply& r) {
        if (!control) return;
        namespace proto = ravlon_proto::proto;
        if (r.keyframe) (void)ravlon_transport::peer::send_guest_message(*control, proto::guest::RequestKeyframe{});
        if (r.queue_ms)
            (void)ravlon_transport::peer::send_guest_message(*control, proto::guest::ViewDelay{*r.queue_ms});
    };
}

}  // namespace ravlon_guest::visning

namespace ravlon_guest::skrivbordsmiljo {

ConnectionView::ConnectionView(std::optional<visning::ViewPeer> peer, visning::ViewState view,
                               std::optional<visning::PictureSink> pictures)
    : peer_(std::move(peer)), view_(std::move(view)), pictures_(std::move(pictures)) {}

// The two calls below run on the session's thread, which must never wait for
// a window process that is slow or not yet connected: they only put into the
// picture queue when it has room.
void ConnectionView::reset_view() {
    if (!pictures_) return visning::reset_view(view_);
    fonsterror::BildMeddelande reset{fonsterror::bild::ViewReset{}};
    const auto sent = pictures_->try_send(std::move(reset));
    if (!sent && sent.error() == ravlon_grund::SendError::Full)
        LOG_WARN(visning::kTarget, "bildkön till fönstret är full -- vyn där nollställs inte");
}

styrloop::TaskPtr ConnectionView::start_tile_receiver() {
    if (!peer_) {
        LOG_WARN(visning::kTarget, "ingen förbindelse, visningen av teknikerns skärm startar inte");
        return nullptr;
    }
    if (pictures_)
        return std::make_unique<transfer::SpawnedTask>(peer_->executor,
                                                       visning::forward_tile_frames(peer_->video, *pictures_));
    auto work = visning::receive_tile_frames(peer_->video, view_, visning::control_channel_replies(peer_->control));
    return std::make_unique<transfer::SpawnedTask>(peer_->executor, std::move(work));
}

styrloop::TaskPtr ConnectionView::start_video_receiver() {
    // Started with every presentation: without a connection the tiles have said it.
    if (!peer_) return nullptr;
    if (pictures_)
        return std::make_unique<transfer::SpawnedTask>(peer_->executor,
                                                       visning::forward_video_track(peer_->pc, *pictures_, presented_));
    auto work =
        visning::receive_video_track(peer_->pc, view_, visning::control_channel_replies(peer_->control), presented_);
    return std::make_unique<transfer::SpawnedTask>(peer_->executor, std::move(work));
}

void ConnectionView::request_keyframe() { presented_->request_keyframe(); }

void ConnectionView::set_cursor_shape(const ravlon_proto::proto::CursorUpdate& update) {
    if (!pictures_) return ravlon_view::yta::set_cursor_shape(*view_, update);
    // A pointer update that finds no room is dropped: the next one corrects it.
    fonsterror::BildMeddelande cursor{fonsterror::bild::Cursor{update}};
    (void)pictures_->try_send(std::move(cursor));
}

}  // namespace ravlon_guest::skrivbordsmiljo
