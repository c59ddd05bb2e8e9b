/*
 * Runs the capture thread. Each round opens a frame source for the chosen monitor, streams it, and
 * reopens it after failures. run takes a paused round, then open_and_report, then tile_path or
 * h264_path. Any ending other than Leave or EndThread sets fallback_, so every later round uses
 * tiles. tile_path paces the rounds, forwards pointer updates, serves keyframe requests and passes
 * frames to send_picture. send_picture skips tiles whose hash matches hashes_, encodes the rest in
 * parallel, shrinks oversized tiles, keeps to a byte budget and packs tile frames. hashes_ maps
 * each cell to its last sent hash and is cleared whenever the receiver must rebuild its picture.
 */
#include "ravlon_capture/fangsttrad.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_plattform/system.hpp"

#include "trad/trad.hpp"

namespace ravlon_capture::stream {
namespace {

constexpr const char* kTarget = "ravlon_stream";
using ravlon_grund::log::field;
using ravlon_stream::stream::Fas;
namespace codec = ravlon_codec::codec;
namespace proto = ravlon_proto::proto;
using namespace std::chrono_literals;

// Delegates to codec::encode_tiles_worker. webp_tile_encoder hands out one function-local static
// instance, which is used when the arguments give no encoder.
class WebpTileEncoder final : public TileEncoder {
public:
    std::vector<codec::TileResult> encode(const codec::Picture& picture, std::span<const codec::Rect> tiles) override {
        return codec::encode_tiles_worker(picture, tiles);
    }
};

std::string rect_debug(const Rect& r) {
    return fmt::format("Rect {{ x: {}, y: {}, width: {}, height: {} }}", r.x, r.y, r.width, r.height);
}

std::string geometry_debug(const std::tuple<std::uint32_t, std::uint32_t, capture::MonitorId>& g) {
    return fmt::format("({}, {}, MonitorId({}))", std::get<0>(g), std::get<1>(g), std::get<2>(g));
}

// Negative durations count as 0.
std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count(), 0));
}

codec::Rect to_codec(const Rect& r) { return codec::Rect{r.x, r.y, r.width, r.height}; }

}  // namespace

TileEncoder& webp_tile_encoder() {
    static WebpTileEncoder e;
    return e;
}

// ------------------------------------------------------------------- pointer

CursorTracker new_cursor_tracker(Clock::time_point now) {
    // last_time lies 33 ms ahead, so while the tracker is visible, moves within the first 66 ms
    // are throttled. Example: created at t=0, a move at t=50 gives 50 - 33 = 17 < 33, so it is
    // dropped.
    CursorTracker t;
    t.last_time = now + 33ms;
    return t;
}

// The shape goes out whatever the visibility. A visible pointer at its known position sends
// nothing if it was already visible. A new position within 33 ms of the last sent move is dropped.
// Positions are scaled to 0..1, so x 960 of 1920 gives 0.5. The tracker's position changes only
// when the send succeeds, so a full channel is retried on the next update. Hidden is sent once, on
// the change from visible to invisible.
void update_cursor(CursorTracker& tracker, ravlon_grund::Sender<proto::CursorUpdate>& cursor, std::uint32_t width,
                   std::uint32_t height, const capture::PointerUpdate& update, Clock::time_point now) {
    if (update.shape) {
        // A full channel loses it; a closed one is no reason to end the stream.
        (void)cursor.try_send(
            proto::CursorUpdate{proto::cursor::Shape{update.shape->width, update.shape->height, update.shape->hotspot_x,
                                                     update.shape->hotspot_y, update.shape->rgba}});
    }
    if (update.visible) {
        const bool was_visible = std::exchange(tracker.visible, true);
        if (tracker.position_known && tracker.x == update.x && tracker.y == update.y) {
            if (was_visible) return;
        } else if (was_visible && now - tracker.last_time < 33ms) {
            return;
        }
        if (width == 0 || height == 0) return;
        proto::CursorUpdate moved{proto::cursor::Moved{static_cast<float>(update.x) / static_cast<float>(width),
                                                       static_cast<float>(update.y) / static_cast<float>(height)}};
        if (cursor.try_send(std::move(moved))) {
            tracker.position_known = true;
            tracker.x = update.x;
            tracker.y = update.y;
            tracker.last_time = now;
        }
    } else if (tracker.visible) {
        tracker.visible = false;
        (void)cursor.try_send(proto::CursorUpdate{proto::cursor::Hidden{}});
    }
}

// ------------------------------------------------------------------ the thread

Opener screen_opener(const char* display_name) {
    // The lambda keeps the display_name pointer, not a copy of the text, so that text must outlive
    // every open.
    return [display_name](capture::MonitorId m) -> capture::CaptureResult<std::unique_ptr<capture::FrameSource>> {
        auto c = capture::ScreenCapture::open(m, display_name);
        if (!c) return tl::unexpected(c.error());
        return std::unique_ptr<capture::FrameSource>(std::move(*c));
    };
}

void capture_thread_main(CaptureThreadArgs args) { detail::CaptureThread(std::move(args)).run(); }

// The thread owns the arguments. The thread name is "ravlon-capture".
std::thread start_capture_thread(CaptureThreadArgs args) {
    return ravlon_grund::spawn_named("ravlon-capture",
                                     [a = std::move(args)]() mutable { capture_thread_main(std::move(a)); });
}

namespace detail {

// A null clock or tile encoder takes the default. open, build_encoder and cpus are filled in when
// left empty. start_ comes from the same clock, so now() - start_ is elapsed thread time.
CaptureThread::CaptureThread(CaptureThreadArgs args)
    : args_(std::move(args)),
      shared_(args_.shared),
      clock_(args_.clock != nullptr ? args_.clock : &ravlon_grund::real_clock()),
      tiles_(args_.tile_encoder != nullptr ? args_.tile_encoder : &webp_tile_encoder()),
      start_(clock_->now()) {
    if (!args_.open) args_.open = screen_opener();
    if (!args_.build_encoder) args_.build_encoder = openh264_builder();
    if (args_.cpus == 0) args_.cpus = ravlon_plattform::system::usable_processors();
}

void CaptureThread::phase(Fas fas) {
    // The watchdog measures from the stream's start; the thread's clock may be a test's.
    ravlon_stream::stream::set_phase(*shared_, fas, shared_->started + (now() - start_));
}

std::uint64_t CaptureThread::since_start_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - start_).count());
}

// Lost and AccessDenied are expected restarts and are logged at debug level. Every other kind is
// logged as an error.
void CaptureThread::log_capture_failure(const capture::CaptureError& e, const char* target) {
    switch (e.kind()) {
        case capture::CaptureError::Kind::Lost:
            LOG_DEBUG(target, "skärmfångsten tappades", field("reason", capture::capture_error_display(e)));
            break;
        case capture::CaptureError::Kind::AccessDenied:
            LOG_DEBUG(target, "skärmfångsten nekades mitt i, startar om");
            break;
        default: LOG_ERROR(target, "skärmfångsten misslyckades", field("err", e)); break;
    }
}

void CaptureThread::pointer(capture::FrameSource& cap, CursorTracker& tracker) {
    if (auto p = cap.take_pointer_update()) update_cursor(tracker, args_.cursor, cap.width(), cap.height(), *p, now());
}

// AccessDenied waits 300 ms without counting as a start failure. Other failures count, saturating
// at UINT32_MAX. The first 9 log a warning and retry after 300 ms. From the 10th the wait is 1 s,
// and screen_missing(true) is sent once, at exactly 10. A success after that sends false. The
// first open and any change of size or monitor clear hashes_, so the next picture re-sends every
// tile.
bool CaptureThread::open_and_report(std::unique_ptr<capture::FrameSource>& cap) {
    auto opened = args_.open(shared_->monitor.load());
    if (!opened) {
        const auto& err = opened.error();
        if (err.kind() == capture::CaptureError::Kind::AccessDenied) {
            LOG_DEBUG(kTarget, "skärmfångst nekas just nu, försöker igen");
            sleep_for(300ms);
            return false;
        }
        if (start_failures_ != UINT32_MAX) ++start_failures_;
        if (start_failures_ < 10) {
            LOG_WARN(kTarget, "kunde inte starta skärmfångst", field("err", err), field("forsok", start_failures_));
            sleep_for(300ms);
        } else {
            if (start_failures_ == 10) {
                LOG_WARN(kTarget, "skärmen finns inte -- minimerat RDP-fönster? väntar på att den kommer tillbaka",
                         field("err", err));
                args_.screen_missing.send(true);
            }
            sleep_for(1s);
        }
        return false;
    }
    cap = std::move(*opened);
    if (start_failures_ >= 10) {
        LOG_INFO(kTarget, "skärmen är tillbaka", field("monitor", cap->monitor()));
        args_.screen_missing.send(false);
    }
    start_failures_ = 0;
    LOG_INFO(kTarget, "skärmfångst igång", field("width", cap->width()), field("height", cap->height()),
             field("monitor", cap->monitor()));
    const auto geometry = std::tuple{cap->width(), cap->height(), cap->monitor()};
    if (!last_geometry_) {
        hashes_.clear();
    } else if (*last_geometry_ != geometry) {
        LOG_DEBUG(kTarget, "skärmens mått ändrades, teknikerns bildyta byggs om",
                  field("visad", geometry_debug(*last_geometry_)), field("nu", geometry_debug(geometry)));
        hashes_.clear();
    }
    last_geometry_ = geometry;
    return true;
}

// A paused round clears hashes_, so the stream resumes with every tile. A Leave ending waits 300
// ms before reopening. Any other ending drops the encoder and the hashes and sets fallback_.
void CaptureThread::run() {
    for (;;) {
        if (stopped()) break;
        phase(Fas::Bygger);
        if (args_.input_desktop_hook) args_.input_desktop_hook();
        if (shared_->paused.load()) {
            hashes_.clear();
            phase(Fas::Pausad);
            sleep_for(200ms);
            continue;
        }
        std::unique_ptr<capture::FrameSource> cap;
        if (!open_and_report(cap)) continue;
        const Ending ending = (!args_.video || fallback_) ? tile_path(*cap) : h264_path(*cap);
        if (ending == Ending::EndThread) break;
        if (ending == Ending::Leave) {
            sleep_for(300ms);
            continue;
        }
        encoder_.reset();
        hashes_.clear();
        fallback_ = true;
    }
}

// ------------------------------------------------------------------ tile path

Ending CaptureThread::tile_path(capture::FrameSource& cap) {
    // The deadline starts at now, so the first round does not wait.
    auto deadline = now();
    CursorTracker tracker = new_cursor_tracker(now());
    std::vector<Rect> requeue;
    bool full_pending = false;
    Clock::time_point requested_at{};
    std::uint32_t skips = 0;
    for (;;) {
        phase(Fas::Fangar);
        if (stopped()) return Ending::EndThread;
        if (must_leave(cap)) return Ending::Leave;
        if (now() < deadline) sleep_until(deadline);
        // The interval is at least 1 ms even when the shared value is 0.
        deadline = now() + std::chrono::milliseconds(std::max(1U, shared_->frame_interval_ms.load()));
        pointer(cap, tracker);
        // exchange consumes each request once. A new request, when none is pending, clears the
        // hashes and starts the clock. While it is pending, every round asks for a first picture,
        // and after 700 ms run reopens capture through Leave.
        const bool wanted = shared_->keyframe_wanted.exchange(false);
        if (wanted && !full_pending) {
            requested_at = now();
            hashes_.clear();
        }
        if (wanted || full_pending) {
            cap.request_first_picture();
            full_pending = true;
            if (now() - requested_at > 700ms) {
                LOG_DEBUG(kTarget, "bygger om fångsten för att få fram en helbild");
                return Ending::Leave;
            }
        } else if (skip_slot(queue_delay(*shared_), shared_->queued_bytes.load(), skips)) {
            ++skips;
            shared_->skipped_count.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const auto t0 = now();
        // When requeued rects wait, the call polls and asks for a frame, so they are sent against
        // the current picture even without new damage. Otherwise it waits up to 100 ms for
        // changes.
        auto result = requeue.empty() ? cap.next_frame(100ms, false) : cap.next_frame(0ms, true);
        shared_->capture_us.fetch_add(micros(now() - t0), std::memory_order_relaxed);
        shared_->capture_count.fetch_add(1, std::memory_order_relaxed);
        skips = 0;
        if (!result) {
            log_capture_failure(result.error(), kTarget);
            return Ending::Leave;
        }
        if (!*result) {
            shared_->still_count.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const bool full = (*result)->full;
        // false means the tile channel is closed. full_pending clears only after a full frame went
        // out.
        if (!send_picture(**result, cap.monitor(), requeue)) return Ending::EndThread;
        if (full) full_pending = false;
    }
}

std::size_t CaptureThread::Changed::bytes() const {
    std::size_t n = 0;
    for (const auto& p : parts) n += p.result->size();
    return n;
}

// A tile whose cell key already maps to the same hash is counted as unchanged and skipped. hashes_
// is not touched here; send_picture records hashes only after the frames are accepted.
std::vector<CaptureThread::Changed> CaptureThread::changed_tiles(const capture::CapturedFrame& frame,
                                                                 std::vector<Rect> rects) {
    std::vector<Changed> changed;
    std::uint64_t unchanged = 0;
    const std::vector<Rect> tiles = list_tiles(rects, frame.width, frame.height);
    std::vector<std::uint64_t> hashes(tiles.size());
    tile_hashes(frame.pixels, frame.pitch, tiles, hashes);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const Rect& tile = tiles[i];
        const std::uint64_t key = cell_key(tile);
        const std::uint64_t hash = hashes[i];
        if (auto it = hashes_.find(key); it != hashes_.end() && it->second == hash) {
            ++unchanged;
            continue;
        }
        changed.push_back(Changed{tile, key, hash, {}});
    }
    shared_->unchanged_tiles.fetch_add(unchanged, std::memory_order_relaxed);
    return changed;
}

// Threads = min(n/4, cpus), and fewer than 8 tiles or 2 threads run on the caller. Example: n = 30
// and 8 CPUs give t = 7, chunk 5 and 6 workers. The jthreads join at the block's end before
// merging. A throwing or short chunk becomes all failures, so result i still belongs to tile i.
std::vector<codec::TileResult> CaptureThread::encode_parallel(const codec::Picture& picture,
                                                              std::span<const codec::Rect> tiles) {
    const std::size_t n = tiles.size();
    const std::size_t t = std::min<std::size_t>(n / 4, args_.cpus);
    if (n < 8 || t < 2) return tiles_->encode(picture, tiles);
    const std::size_t chunk = (n + t - 1) / t;
    std::vector<std::vector<codec::TileResult>> parts((n + chunk - 1) / chunk);
    {
        std::vector<std::jthread> workers;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            workers.emplace_back([&, i] {
                ravlon_grund::set_current_thread_name("kakelkodning");
                const auto sub = tiles.subspan(i * chunk, std::min(chunk, n - i * chunk));
                try {
                    parts[i] = tiles_->encode(picture, sub);
                } catch (...) {
                    std::fprintf(stderr, "ravlon-codec: en kodningstråd panikade, %zu kakel hoppas över\n", sub.size());
                    parts[i].clear();
                }
                // A chunk without its results has every tile failed.
                if (parts[i].size() != sub.size())
                    parts[i].assign(sub.size(), codec::TileResult{tl::unexpected(codec::CodecError::encode_failed())});
            });
        }
    }
    std::vector<codec::TileResult> out;
    out.reserve(n);
    for (auto& p : parts) std::move(p.begin(), p.end(), std::back_inserter(out));
    return out;
}

// Only the first part is checked, because the caller passes items with one part. A lossy tile is
// retried at half quality, then at 20, never above its own quality: quality 80 gives 40 then 20,
// and quality 30 gives 15 then 20.
bool CaptureThread::fit_to_sender(Changed& item, const codec::Picture& picture) {
    if (item.parts[0].result->size() <= kMaxTileData) return true;
    LOG_DEBUG(kTarget, "för stort kakel, kodas om", field("rect", rect_debug(item.tile)),
              field("storlek", item.parts[0].result->size()));
    const codec::Rect whole = to_codec(item.tile);
    if (item.parts[0].encoding == codec::TileEncoding::WebpLossy) {
        for (float q : {picture.quality / 2, 20.0F}) {
            codec::Picture lower = picture;
            lower.quality = std::min(q, picture.quality);
            auto again = tiles_->encode(lower, std::span(&whole, 1));
            if (again.size() == 1 && again[0].result && again[0].result->size() <= kMaxTileData) {
                item.parts = std::move(again);
                return true;
            }
        }
    }
    // A lossless tile (few colours) is split instead: its quarters are small.
    std::vector<codec::Rect> quarters;
    // Lossy tiles that stay too large also reach this step. Quarters are cut to the tile's edges,
    // encoded at quality 50 or lower, and the item fails if any quarter is missing or still too
    // large.
    for (std::uint32_t dy = 0; dy < whole.height; dy += kTileSize / 2)
        for (std::uint32_t dx = 0; dx < whole.width; dx += kTileSize / 2)
            quarters.push_back(codec::Rect{whole.x + dx, whole.y + dy, std::min(kTileSize / 2, whole.width - dx),
                                           std::min(kTileSize / 2, whole.height - dy)});
    codec::Picture lower = picture;
    lower.quality = std::min(picture.quality, 50.0F);
    auto parts = tiles_->encode(lower, quarters);
    if (parts.size() != quarters.size()) return false;
    for (const auto& p : parts)
        if (!p.result || p.result->size() > kMaxTileData) return false;
    item.parts = std::move(parts);
    return true;
}

// Each part becomes its own wire tile. pack_groups returns how many consecutive parts each frame
// takes. Every frame takes the next seq, but the caller's counter moves only if the send succeeds.
std::vector<proto::TileFrame> CaptureThread::pack_frames(const capture::CapturedFrame& frame,
                                                         capture::MonitorId monitor, const std::vector<Changed>& kept,
                                                         std::uint64_t& seq) {
    // Every part is a tile of its own on the wire.
    std::vector<const codec::TileResult*> flat;
    for (const auto& k : kept)
        for (const auto& p : k.parts) flat.push_back(&p);
    std::vector<std::size_t> lengths;
    for (const auto* p : flat) lengths.push_back(p->result->size());
    std::vector<proto::TileFrame> frames;
    std::size_t at = 0;
    for (std::size_t count : pack_groups(lengths)) {
        proto::TileFrame f;
        f.monitor = monitor;
        f.seq = ++seq;
        f.time = since_start_ms();
        f.full = frame.full;
        f.width = frame.width;
        f.height = frame.height;
        for (std::size_t i = 0; i < count; ++i, ++at) {
            const auto& r = *flat[at];
            f.tiles.push_back(proto::Tile{r.x, r.y, r.width, r.height, r.encoding, *r.result});
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

bool CaptureThread::send_picture(const capture::CapturedFrame& frame, capture::MonitorId monitor,
                                 std::vector<Rect>& requeue) {
    // A full picture carries every tile, whatever was sent before.
    if (frame.full) hashes_.clear();
    // Areas deferred or dropped last time are merged in, so they are hashed and sent against this
    // picture.
    std::vector<Rect> rects = frame.rects;
    rects.insert(rects.end(), requeue.begin(), requeue.end());
    requeue.clear();
    const auto encode_start = now();
    const codec::Picture picture{frame.pixels, frame.width, frame.height, frame.pitch, shared_->photo_quality.load()};

    std::vector<Changed> changed = changed_tiles(frame, std::move(rects));
    std::vector<codec::Rect> to_encode;
    for (const auto& c : changed) to_encode.push_back(to_codec(c.tile));
    auto results = encode_parallel(picture, to_encode);

    std::vector<Changed> kept;
    for (std::size_t i = 0; i < changed.size(); ++i) {
        Changed& c = changed[i];
        const bool encoded = i < results.size() && results[i].result.has_value();
        if (encoded) {
            c.parts.push_back(results[i]);
            if (fit_to_sender(c, picture)) {
                kept.push_back(std::move(c));
                continue;
            }
        }
        // The encoder's own error is used when it reported one. A missing result or a tile that
        // would not fit gets encode_failed. Erasing the hash makes the cell count as changed next
        // time.
        const auto err =
            (i < results.size() && !encoded) ? results[i].result.error() : codec::CodecError::encode_failed();
        LOG_DEBUG(kTarget, "kunde inte koda kakel", field("rect", rect_debug(c.tile)), field("err", err));
        hashes_.erase(c.key);
    }

    // A full picture is sent whole; others keep to the budget.
    std::vector<std::size_t> lengths;
    for (const auto& k : kept) lengths.push_back(k.bytes());
    // first_deferred gives the index of the first item past the budget. Those items and the ones
    // after them wait in requeue. A full picture ignores the budget.
    const std::size_t cut = frame.full ? kept.size() : first_deferred(lengths, byte_budget(shared_->throughput.load()));
    for (std::size_t i = cut; i < kept.size(); ++i) requeue.push_back(kept[i].tile);
    kept.resize(cut);
    shared_->encode_us.fetch_add(micros(now() - encode_start), std::memory_order_relaxed);
    shared_->encode_count.fetch_add(1, std::memory_order_relaxed);
    if (kept.empty()) return true;

    // Works on a copy, so a dropped send leaves frame_seq_ and its numbers unused.
    std::uint64_t seq = frame_seq_;
    std::vector<proto::TileFrame> frames = pack_frames(frame, monitor, kept, seq);

    // A full picture blocks until the receiver takes it, with phase Lamnar showing the wait.
    // Partial pictures only try, and when the channel is full their areas go back to requeue.
    if (frame.full) {
        phase(Fas::Lamnar);
        const bool sent = args_.tiles.send(std::move(frames));
        phase(Fas::Fangar);
        if (!sent) return false;
    } else if (auto r = args_.tiles.try_send(std::move(frames)); !r) {
        if (r.error() == ravlon_grund::SendError::Closed) return false;
        // Dropped: its numbers stay unused, and its area comes again with the next picture.
        shared_->dropped_count.fetch_add(1, std::memory_order_relaxed);
        for (const auto& k : kept) requeue.push_back(k.tile);
        return true;
    }
    frame_seq_ = seq;
    // Hashes are recorded only for tiles whose frames were accepted.
    for (const auto& k : kept) hashes_[k.key] = k.hash;
    return true;
}

}  // namespace detail
}  // namespace ravlon_capture::stream
