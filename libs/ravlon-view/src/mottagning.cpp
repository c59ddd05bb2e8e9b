#include "ravlon_view/mottagning.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_video/lib.hpp"
#include <webp/decode.h>

namespace ravlon_view::mottagning {

namespace {

constexpr const char* kTarget = "ravlon_view::mottagning";
constexpr const char* kVisningTarget = "ravlon_guest::visning";
constexpr std::chrono::seconds kMeasureWindow{15};
constexpr std::chrono::seconds kKeyframeInterval{2};
// The video's keyframe requests: through heavy loss the request itself or
// the keyframe it brings is often lost, and only the next request mends it;
// a sender answers one within a round trip and a picture, so one not
// answered is asked again soon, as a browser's receiver does.
constexpr std::chrono::milliseconds kUnansweredKeyframeInterval{300};
constexpr std::chrono::milliseconds kAnsweredKeyframeInterval{500};
constexpr std::chrono::milliseconds kReportInterval{500};
constexpr std::uint32_t kMaxTileSide = 128;
// A hostile sender could fill the uploaded log with one line per tile.
constexpr int kTileWarningsPerFrame = 4;
constexpr int kNoPictureLimit = 15;
// NAL unit types a fresh decoder needs before anything else.
constexpr std::uint8_t kSlice = 1;
constexpr std::uint8_t kIdrSlice = 5;
constexpr std::uint8_t kSps = 7;
constexpr std::uint8_t kPps = 8;

namespace proto = ravlon_proto::proto;
namespace rlog = ravlon_grund::log;
using ravlon_transport::bildsamlare::AssembledFrame;

struct DecodedTile {
    std::uint32_t x, y, w, h;
    std::vector<std::uint8_t> rgba;
};

std::string encoding_name(proto::TileEncoding e) { return std::string(variant_names(e)[static_cast<std::size_t>(e)]); }

// A tile as RGBA, or the tile codec's error text.
tl::expected<DecodedTile, std::string> decode_tile(const proto::Tile& tile) {
    if (tile.w == 0 || tile.h == 0 || tile.w > kMaxTileSide || tile.h > kMaxTileSide)
        return tl::unexpected(fmt::format("orimliga kakelmått {}x{}", tile.w, tile.h));
    if (tile.encoding != proto::TileEncoding::WebpLossless && tile.encoding != proto::TileEncoding::WebpLossy)
        return tl::unexpected(fmt::format("kodningen {} stöds inte av den här klienten", encoding_name(tile.encoding)));
    int pw = 0, ph = 0;
    if (!WebPGetInfo(tile.data.data(), tile.data.size(), &pw, &ph))
        return tl::unexpected(std::string("WebP gick inte att tolka"));
    if (static_cast<std::uint32_t>(pw) != tile.w || static_cast<std::uint32_t>(ph) != tile.h)
        return tl::unexpected(
            fmt::format("måtten stämmer inte: {}x{} i nyttolasten mot {}x{} i huvudet", pw, ph, tile.w, tile.h));
    DecodedTile out{tile.x, tile.y, tile.w, tile.h, std::vector<std::uint8_t>(std::size_t{tile.w} * tile.h * 4)};
    if (!WebPDecodeRGBAInto(tile.data.data(), tile.data.size(), out.rgba.data(), out.rgba.size(),
                            static_cast<int>(tile.w * 4)))
        return tl::unexpected(std::string("WebP gick inte att avkoda"));
    return out;
}

// Gap check, tile decoding and timing, under the reception lock.
ViewReply receive_tiles(Mottagning& m, const proto::TileFrame& frame, Instant now, std::vector<DecodedTile>& tiles) {
    ViewReply reply;
    if (m.last_tile_seq != 0 && frame.seq > m.last_tile_seq && frame.seq - m.last_tile_seq > 1) {
        LOG_DEBUG(kTarget, "hål i bildströmmen, begär en ny helbild",
                  rlog::field("tappade", frame.seq - m.last_tile_seq - 1));
        if (now - m.keyframe_requested_at >= kKeyframeInterval) {
            m.keyframe_requested_at = now;
            reply.keyframe = true;
        }
    }
    m.last_tile_seq = frame.seq;
    int warned = 0;
    for (const auto& tile : frame.tiles) {
        auto decoded = decode_tile(tile);
        if (decoded) {
            tiles.push_back(std::move(*decoded));
        } else if (warned++ < kTileWarningsPerFrame) {
            LOG_WARN(kTarget, "kunde inte avkoda kakel", rlog::field("err", decoded.error()));
        }
    }
    if (!tiles.empty()) {
        const Timing t = record_timing(m, frame.time, now);
        if (t.report) reply.queue_ms = t.delay_ms;
    }
    return reply;
}

void zero_canvas(yta::Yta& y) {
    y.canvas.assign(std::size_t{y.width} * y.height * 4, 0);
    y.full_upload = true;
    y.dirty_rects.clear();
}

void copy_tile(yta::Yta& y, const DecodedTile& t) {
    // Signed 64-bit: x beyond the width must give nothing, not a huge count.
    const std::int64_t cols = std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t{y.width} - t.x, 0), t.w);
    for (std::uint32_t r = 0; r < t.h && cols > 0; ++r) {
        const std::uint64_t row = std::uint64_t{t.y} + r;
        if (row >= y.height) break;
        std::memcpy(y.canvas.data() + (row * y.width + t.x) * 4, t.rgba.data() + std::size_t{r} * t.w * 4,
                    static_cast<std::size_t>(cols) * 4);
    }
    if (y.full_upload) return;
    const bool listed = std::any_of(y.dirty_rects.begin(), y.dirty_rects.end(),
                                    [&](const yta::DirtyRect& d) { return d.x == t.x && d.y == t.y; });
    if (listed) return;
    if (y.dirty_rects.size() >= yta::kMaxDirtyRects) {
        y.full_upload = true;
        y.dirty_rects.clear();
        return;
    }
    y.dirty_rects.push_back({t.x, t.y, t.w, t.h});
}

}  // namespace

Mottagning new_reception(Instant now) {
    Mottagning m;
    m.epoch = now;
    m.window_start = now;
    m.keyframe_requested_at = now - kKeyframeInterval;
    m.reported_at = now - kReportInterval;
    return m;
}

Timing record_timing(Mottagning& m, std::uint64_t sender_ms, Instant now) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m.epoch).count();
    const std::int64_t sender = sender_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(sender_ms);
    std::int64_t offset = 0;
    if (__builtin_sub_overflow(static_cast<std::int64_t>(now_ms), sender, &offset))
        offset = std::numeric_limits<std::int64_t>::min();
    if (now - m.window_start >= kMeasureWindow) {
        m.previous_min = m.window_min;
        m.window_start = now;
        m.window_min = offset;
    } else {
        m.window_min = m.window_min ? std::min(*m.window_min, offset) : offset;
    }
    const std::int64_t baseline = m.previous_min ? std::min(*m.previous_min, *m.window_min) : *m.window_min;
    std::int64_t delay = 0;
    if (__builtin_sub_overflow(offset, baseline, &delay)) delay = std::numeric_limits<std::int64_t>::max();
    const auto delay_u32 = static_cast<std::uint32_t>(delay > 0 ? static_cast<std::uint64_t>(delay) : 0);
    const std::uint64_t threshold = std::min<std::uint64_t>(std::uint64_t{m.reported_delay} + 100, 0xFFFFFFFF);
    Timing t{delay_u32, false};
    if (delay_u32 > threshold || now - m.reported_at >= kReportInterval) {
        t.report = true;
        m.reported_at = now;
        m.reported_delay = delay_u32;
    }
    return t;
}

ViewReply take_tile_frame(yta::SharedYta& shared, const proto::TileFrame& frame, Instant now) {
    std::vector<DecodedTile> tiles;
    ViewReply reply;
    {
        auto guard = shared.lock_reception();
        reply = receive_tiles(shared.reception(), frame, now, tiles);
    }
    if (tiles.empty()) return reply;
    {
        auto guard = shared.lock();
        yta::Yta& y = shared.picture();
        if (frame.width > yta::kMaxSide || frame.height > yta::kMaxSide) {
            LOG_WARN(kTarget, "orimliga skärmmått, bildrutan kastas", rlog::field("bredd", frame.width),
                     rlog::field("hojd", frame.height));
        } else {
            if (frame.full && frame.width != 0 && frame.height != 0 &&
                (frame.width != y.width || frame.height != y.height)) {
                y.width = frame.width;
                y.height = frame.height;
                zero_canvas(y);
            }
            const bool had_video = y.video_picture != nullptr;
            y.video_picture.reset();
            if (had_video || y.canvas.size() != std::size_t{y.width} * y.height * 4) zero_canvas(y);
            for (const auto& t : tiles) copy_tile(y, t);
            ++y.generation;
        }
    }
    shared.repaint();
    return reply;
}

void every_two_seconds(std::optional<Instant>& last, Instant now, const std::function<void(ViewReply)>& send,
                       bool answered) {
    if (last && now - *last < (answered ? kAnsweredKeyframeInterval : kUnansweredKeyframeInterval)) return;
    last = now;
    send(ViewReply{std::nullopt, true});
}

namespace {

// One SPS or PPS, start code included; a real one is some tens of bytes.
constexpr std::size_t kMaxKeptParameterSet = 1024;

}  // namespace

// Keeps the unit's newest SPS and PPS; whether it held either.
bool KeyframeGate::keep_parameter_sets(std::span<const std::uint8_t> unit) {
    bool found = false;
    ravlon_video::for_each_nal_unit(unit, [&](std::span<const std::uint8_t> nal) {
        const std::uint8_t type = nal[0] & 0x1F;
        if (type != kSps && type != kPps) return;
        found = true;
        if (nal.size() + 4 > kMaxKeptParameterSet) return;
        auto& kept = type == kSps ? kept_sps_ : kept_pps_;
        kept.assign({0, 0, 0, 1});
        kept.insert(kept.end(), nal.begin(), nal.end());
    });
    return found;
}

KeyframeGate::Verdict KeyframeGate::take(AssembledFrame& unit) {
    if (unit.dropped != 0) started_ = false;
    if (started_) return {true, false};
    using ravlon_video::contains_nal_type;
    const bool sets_here = keep_parameter_sets(unit.data);
    const bool idr = contains_nal_type(unit.data, kIdrSlice);
    const bool own_sps = contains_nal_type(unit.data, kSps), own_pps = contains_nal_type(unit.data, kPps);
    const bool sps = own_sps || !kept_sps_.empty() || decoder_has_sets_;
    const bool pps = own_pps || !kept_pps_.empty() || decoder_has_sets_;
    if (idr && sps && pps) {
        std::vector<std::uint8_t> joined;
        if (!own_sps) joined = std::move(kept_sps_);
        if (!own_pps) joined.insert(joined.end(), kept_pps_.begin(), kept_pps_.end());
        if (!joined.empty()) {
            joined.insert(joined.end(), unit.data.begin(), unit.data.end());
            unit.data = std::move(joined);
        }
        started_ = true;
        ++starts_;
        decoder_has_sets_ = true;
        kept_sps_ = {};
        kept_pps_ = {};
        LOG_DEBUG(kVisningTarget, "avkodningen börjar vid en nyckelbild", rlog::field("kastade", held_back_));
        return {true, false};
    }
    // Parameter sets alone are the start on its way, not a loss.
    if (sets_here && !idr && !contains_nal_type(unit.data, kSlice)) return {false, false};
    ++held_back_;
    return {false, true};
}

namespace {

// The decode thread's own counters.
struct DecodeState {
    Mottagning timing;
    std::uint64_t shown = 0;
    std::uint64_t skipped = 0;
    std::chrono::steady_clock::duration display_time{};
    int no_picture = 0;
    std::optional<Instant> last_request;
    std::uint64_t starts_at_request = 0;  // the gate's starts when the last request went
    std::optional<std::uint32_t> last_timestamp;
    std::uint64_t wraps = 0;
    std::uint32_t last_delay = 0;
    KeyframeGate gate;
    // The pictures published last; one the view no longer holds lends its
    // buffer to the next.
    std::array<std::shared_ptr<yta::VideoPicture>, 2> published;
};

// The newest picture's conversion: at the view's size, into a buffer the
// view is done with. Under the lock, which the view held while it read it.
nv12::Conversion conversion_for(DecodeState& st, yta::SharedYta& shared) {
    nv12::Conversion c;
    auto guard = shared.lock();
    c.fit = shared.picture().view_size;
    for (auto& p : st.published) {
        if (p && p.use_count() == 1) {
            c.buffer = std::move(p->rgba);
            p.reset();
            break;
        }
    }
    return c;
}

void show(DecodeState& st, nv12::DecodedPicture picture, std::uint32_t rtp_timestamp, Instant t0,
          yta::SharedYta& shared, const std::function<void(ViewReply)>& replies, const DecodeThreadPorts& ports) {
    // Wrapped: the previous stamp is larger, yet more than half the clock behind.
    if (st.last_timestamp && *st.last_timestamp > rtp_timestamp &&
        static_cast<std::int32_t>(*st.last_timestamp - rtp_timestamp) < 0)
        ++st.wraps;
    const std::uint64_t sender_ms = ((st.wraps << 32) + rtp_timestamp) / 90;
    const Timing timing = record_timing(st.timing, sender_ms, ports.now());
    auto image = std::make_shared<yta::VideoPicture>();
    image->width = picture.bredd;
    image->height = picture.hojd;
    image->source_width = picture.source_width;
    image->source_height = picture.source_height;
    image->rgba = std::move(picture.rgba);
    (st.published[0] ? st.published[1] : st.published[0]) = image;
    yta::publish_video(shared, std::move(image));
    if (timing.report) replies(ViewReply{timing.delay_ms, false});
    st.last_delay = timing.delay_ms;
    st.display_time += ports.now() - t0;
    if (++st.shown % 60 == 0) {
        LOG_DEBUG(kVisningTarget, "teknikerns video visad", rlog::field("visade", st.shown),
                  rlog::field("hoppade", st.skipped), rlog::field("queue_ms", st.last_delay),
                  rlog::field("avkodning_ms",
                              std::chrono::duration_cast<std::chrono::milliseconds>(st.display_time).count() / 60));
        st.display_time = {};
    }
    st.last_timestamp = rtp_timestamp;
    st.no_picture = 0;
}

}  // namespace

void decode_thread_main(FrameDecoder& decoder, ravlon_grund::Receiver<AssembledFrame> units, yta::SharedYta& shared,
                        std::function<void(ViewReply)> replies, const DecodeThreadPorts& ports) {
    DecodeState st;
    st.timing = new_reception(ports.now());
    const auto ask_keyframe = [&] {
        const auto before = st.last_request;
        every_two_seconds(st.last_request, ports.now(), replies, st.gate.starts() > st.starts_at_request);
        if (st.last_request != before) st.starts_at_request = st.gate.starts();
    };
    while (auto next = units.recv()) {
        AssembledFrame current = std::move(*next);
        const Instant t0 = ports.now();
        // Every unit the gate lets through reaches the decoder; only the newest is shown.
        while (auto waiting = units.try_recv()) {
            ++st.skipped;
            const auto verdict = st.gate.take(current);
            if (verdict.ask_keyframe) ask_keyframe();
            if (verdict.decode && !decoder.decode(current.data, false, {})) {
                st.gate.decoding_failed();
                ask_keyframe();
            }
            current = std::move(*waiting);
        }
        const auto verdict = st.gate.take(current);
        if (verdict.ask_keyframe) ask_keyframe();
        if (!verdict.decode) continue;
        auto decoded = decoder.decode(current.data, true, conversion_for(st, shared));
        if (!decoded) {
            LOG_DEBUG(kVisningTarget, "teknikerns videobild gick inte att avkoda",
                      rlog::field("err", decoded.error().display()));
            st.gate.decoding_failed();
            ask_keyframe();
            continue;
        }
        if (!*decoded) {
            if (++st.no_picture >= kNoPictureLimit) {
                ask_keyframe();
                st.no_picture = 0;
            }
            continue;
        }
        show(st, std::move(**decoded), current.rtp_timestamp, t0, shared, replies, ports);
    }
}

}  // namespace ravlon_view::mottagning
