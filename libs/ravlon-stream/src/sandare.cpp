/*
 * Runs the sending side of a screen stream as asio coroutines. Tile pictures from a channel are
 * encoded frame by frame and sent, while queue depth and throughput go into StreamShared and stats
 * are logged now and then. Cursor updates and status flags are forwarded as guest messages, and an
 * oversized cursor shape is shrunk until its message fits kMaxMessageBytes. A watchdog checks that
 * the capture phase keeps moving, allows for machine sleep and a waiting sender, and otherwise
 * calls a process-wide stall hook. Keyframe requests pass a rate limiter that keeps one refused
 * request and honours it later on the gate's executor.
 */
#include "ravlon_stream/sandare.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/vantan.hpp"

#include "ravlon_stream/qos.hpp"

namespace ravlon_stream::stream {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
using ravlon_grund::log::field;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "ravlon_stream";

// Reschedules the coroutine behind work already queued on its executor, letting other handlers
// run.
asio::awaitable<void> yield_once() {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

// Totals over the sender's whole life; they are never reset, so each stats line shows sums since
// start.
struct TileCounters {
    std::uint64_t pictures = 0;
    std::uint64_t tiles = 0;
    std::uint64_t tile_bytes = 0;
    std::uint64_t lossy_tiles = 0;
    std::uint64_t lossy_bytes = 0;
};

// Adds one sent frame to the totals, with lossy WebP tiles also counted on their own;
// picture_bytes collects the same bytes for the throughput meter.
void account(TileCounters& c, const proto::TileFrame& frame, std::uint64_t& picture_bytes) {
    c.tiles += frame.tiles.size();
    for (const auto& tile : frame.tiles) {
        c.tile_bytes += tile.data.size();
        picture_bytes += tile.data.size();
        if (tile.encoding == proto::TileEncoding::WebpLossy) {
            ++c.lossy_tiles;
            c.lossy_bytes += tile.data.size();
        }
    }
}

// Samples the channel's unsent bytes, publishes them as queued_bytes and raises queue_peak through
// fetch_max.
std::uint64_t store_buffered(OutChannel& channel, StreamShared& shared) {
    const std::uint64_t buffered = channel.buffered_amount();
    shared.queued_bytes.store(buffered);
    fetch_max(shared.queue_peak, buffered);
    return buffered;
}

void log_picture_stats(const TileCounters& c, StreamShared& s, const TileSenderOptions& o) {
    // Swapping in 0 makes the logged peak cover only the span since the previous stats line.
    const std::uint64_t peak = s.queue_peak.exchange(0);
    std::uint64_t queue_ms = 0;
    if (o.queue_delay) {
        // queue_delay is optional and may return no value, which logs 0; otherwise its count is
        // multiplied by 1000 for the log.
        if (auto delay = o.queue_delay(s)) queue_ms = static_cast<std::uint64_t>(delay->count() * 1000.0);
    }
    // Held at 1 or more so 1000 / interval cannot divide by zero; an interval of 33 logs 30 fps.
    const std::uint32_t interval = std::max<std::uint32_t>(s.frame_interval_ms.load(), 1);
    // Mean per sample in microseconds shown as ms, with a count of 0 treated as 1: 50000 µs over
    // 10 captures logs 5.
    const auto per = [](std::uint64_t sum, std::uint64_t count) {
        return sum / std::max<std::uint64_t>(count, 1) / 1000;
    };
    LOG_DEBUG(kTarget, "bild skickad", field("rutor", c.pictures), field("kakel", c.tiles),
              field("kb", c.tile_bytes / 1024), field("foto_kakel", c.lossy_tiles),
              field("foto_kb", c.lossy_bytes / 1024), field("oforandrade", s.unchanged_tiles.load()),
              field("stilla", s.still_count.load()), field("overhoppade", s.skipped_count.load()),
              field("kastade", s.dropped_count.load()), field("ko_topp_kb", peak / 1024), field("ko_ms", queue_ms),
              field("takt_kbs", s.throughput.load() / 1024), field("fps", 1000 / interval),
              field("foto_kvalitet", s.photo_quality.load()),
              field("fangst_ms", per(s.capture_us.load(), s.capture_count.load())),
              field("kodning_ms", per(s.encode_us.load(), s.encode_count.load())));
}

void report_send_failure(const TileSenderOptions& o, std::string_view what) {
    LOG_WARN(kTarget, "skärmbilden kunde inte skickas -- strömmen stannar", field("kanal", what));
    // The failure hook is optional; the calling coroutine ends after this either way.
    if (o.on_send_failure) o.on_send_failure();
}

// Sends one picture frame by frame; false when a send failed.
asio::awaitable<bool> send_picture(OutChannel& channel, const TilePicture& picture, TileCounters& c,
                                   std::uint64_t& picture_bytes) {
    // One buffer is reused for every frame and cleared before each encode.
    proto::Bytes encoded;
    for (const auto& frame : picture) {
        encoded.clear();
        proto::encode_tile_frame(frame, encoded);
        // An oversized frame is skipped with a warning and not counted; the rest of the picture
        // still goes out.
        if (encoded.size() > kMaxMessageBytes) {
            LOG_WARN(kTarget, "hoppade över ett för stort kakel", field("size", encoded.size()),
                     field("max", kMaxMessageBytes));
            continue;
        }
        // A refused send ends the picture at once; frames already sent stay counted.
        if (!channel.send(encoded)) co_return false;
        account(c, frame, picture_bytes);
        // Yielding after each frame lets other coroutines on the executor run while a large
        // picture goes out.
        co_await yield_once();
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> send_tile_frames(OutChannel& channel, std::shared_ptr<StreamShared> shared,
                                       ravlon_grund::Receiver<TilePicture> pictures, TileSenderOptions options) {
    auto& clock = *options.clock;
    qos::ThroughputMeter meter(clock.now());
    TileCounters counters;
    for (;;) {
        // While bytes are queued the timer fires every 5 ms so draining is measured closely; when
        // idle it wakes every 50 ms.
        const auto wait = shared->queued_bytes.load() == 0 ? 50ms : 5ms;
        // Named first (g++ 12 and braced temporaries in co_await).
        auto next = pictures.async_recv();
        auto timer = clock.sleep_until(clock.now() + wait);
        // Waits for whichever of the receive and the timer finishes first; values holds the
        // receive result at index 0, empty when only the timer fired.
        auto first = co_await ravlon_grund::first_of(std::move(next), std::move(timer));
        // A picture taken in the same turn as the timer is sent, not lost.
        auto& received = std::get<0>(first.values);
        if (!received) {
            // Timer tick with no picture: the queue is still sampled and throughput measured with
            // 0 new bytes, so the estimate follows the draining.
            const std::uint64_t buffered = store_buffered(channel, *shared);
            qos::measure_throughput(meter, *shared, buffered, 0, clock.now());
            continue;
        }
        auto& picture = *received;
        // An empty value from the receiver ends the sender without a failure report.
        if (!picture) co_return;
        std::uint64_t picture_bytes = 0;
        const bool sent = co_await send_picture(channel, *picture, counters, picture_bytes);
        // After a failed send the failure is reported once and no later picture is tried.
        if (!sent) {
            report_send_failure(options, "ravlon.video");
            co_return;
        }
        const std::uint64_t buffered = store_buffered(channel, *shared);
        qos::measure_throughput(meter, *shared, buffered, picture_bytes, clock.now());
        ++counters.pictures;
        // Stats go to the log once per kStatsEveryPictures pictures sent.
        if (counters.pictures % kStatsEveryPictures == 0) log_picture_stats(counters, *shared, options);
    }
}

namespace {

// Measures the full encoded guest message, not the bare update, because that is what must stay
// within kMaxMessageBytes.
std::size_t wrapped_size(const proto::CursorUpdate& update,
                         const std::function<proto::GuestMessage(proto::CursorUpdate)>& wrap) {
    proto::Bytes out;
    proto::encode_guest_message(wrap(update), out);
    return out.size();
}

// Nearest-neighbour resize; s.width and s.height must be nonzero. Going from 64×64 to 32×32 reads
// source column 2x for column x and moves a hotspot at 63 to 31 (63·32/64), held to w-1.
proto::cursor::Shape scale_shape(const proto::cursor::Shape& s, std::uint32_t w, std::uint32_t h) {
    proto::cursor::Shape out;
    out.width = w;
    out.height = h;
    out.hotspot_x = std::min<std::uint64_t>(std::uint64_t{s.hotspot_x} * w / s.width, w - 1);
    out.hotspot_y = std::min<std::uint64_t>(std::uint64_t{s.hotspot_y} * h / s.height, h - 1);
    out.rgba.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::size_t sy = std::size_t{y} * s.height / h;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t sx = std::size_t{x} * s.width / w;
            const std::size_t from = (sy * s.width + sx) * 4;
            const std::size_t to = (std::size_t{y} * w + x) * 4;
            // Source bytes past the end of a short rgba buffer are written as 0.
            for (std::size_t k = 0; k < 4; ++k) out.rgba[to + k] = from + k < s.rgba.size() ? s.rgba[from + k] : 0;
        }
    }
    return out;
}

}  // namespace

proto::CursorUpdate fit_cursor_update(proto::CursorUpdate update,
                                      const std::function<proto::GuestMessage(proto::CursorUpdate)>& wrap) {
    auto* shape = std::get_if<proto::cursor::Shape>(&update);
    // Non-shape updates and zero-sized shapes pass through unchanged, and their size is never
    // measured.
    if (shape == nullptr || shape->width == 0 || shape->height == 0) return update;
    std::size_t size = wrapped_size(update, wrap);
    if (size <= kMaxMessageBytes) return update;
    const proto::cursor::Shape original = *shape;
    // Start from the pixel budget the limit leaves and shrink until it fits.
    const double budget = static_cast<double>(kMaxMessageBytes - 64) / 4.0;
    double factor = std::sqrt(budget / (double(original.width) * double(original.height)));
    for (;;) {
        // Truncation can reach 0, so each side is held to at least 1 pixel.
        const auto w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(original.width * factor));
        const auto h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(original.height * factor));
        proto::CursorUpdate scaled = scale_shape(original, w, h);
        // Each miss shrinks the factor by 5% more; the loop ends at 1×1 even if that still does
        // not fit.
        if (wrapped_size(scaled, wrap) <= kMaxMessageBytes || (w == 1 && h == 1)) return scaled;
        factor *= 0.95;
    }
}

asio::awaitable<void> forward_cursor_updates(ravlon_grund::Receiver<proto::CursorUpdate> updates, MessageOut& control,
                                             std::function<proto::GuestMessage(proto::CursorUpdate)> wrap) {
    for (;;) {
        auto update = co_await updates.async_recv();
        // A closed receiver ends forwarding.
        if (!update) co_return;
        auto fitted = fit_cursor_update(std::move(*update), wrap);
        // wrap is applied again to the fitted update, giving the same message whose size was
        // checked.
        const auto outcome = control.send_guest_message(wrap(std::move(fitted)));
        if (outcome == SendOutcome::Failed) co_return;
        // TooLarge (only a malformed update can still be) skips that update.
    }
}

asio::awaitable<void> forward_status_changes(ravlon_grund::WatchReceiver<bool> status, MessageOut& control,
                                             std::function<proto::GuestMessage(bool)> wrap) {
    for (;;) {
        // Ends when the watch reports no further change.
        if (!co_await status.async_changed()) co_return;
        // Takes the newest value and marks it seen, so several changes between wakes go out once,
        // as the latest.
        const bool missing = status.borrow_and_update();
        // Unlike cursor forwarding, any outcome but Sent, TooLarge included, ends this coroutine.
        if (control.send_guest_message(wrap(missing)) != SendOutcome::Sent) co_return;
    }
}

namespace {

// Process-wide hook that can be set at most once.
std::atomic<StallHook> g_stall_hook{nullptr};

std::uint64_t whole_seconds(ravlon_grund::Clock::Duration d) {
    // Zero or negative durations give 0; others are truncated to whole seconds, so 2.9 s gives 2.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

bool set_stall_hook(StallHook hook) {
    StallHook none = nullptr;
    // Succeeds only while no hook is set; a second call returns false and keeps the first hook.
    return g_stall_hook.compare_exchange_strong(none, hook);
}

StallHook stall_hook() { return g_stall_hook.load(); }

asio::awaitable<void> watch_capture_thread(std::shared_ptr<StreamShared> shared, ravlon_grund::Clock& clock) {
    std::function<void()> hook;
    // The hook is read once at start, so one set later is not seen by this watcher; with none the
    // std::function stays empty.
    if (auto h = stall_hook()) hook = h;
    co_await watch_capture_thread(std::move(shared), clock, std::move(hook));
}

asio::awaitable<void> watch_capture_thread(std::shared_ptr<StreamShared> shared, ravlon_grund::Clock& clock,
                                           std::function<void()> hook) {
    auto last_tick = clock.now();
    auto reference = last_tick;
    // `reference` is the earliest point a stall may be counted from; ticks start one
    // kWatchInterval after it.
    auto next = last_tick + kWatchInterval;
    bool sender_stall_reported = false;
    for (;;) {
        co_await clock.sleep_until(next);
        const auto now = clock.now();
        // A late tick moves the schedule instead of catching up.
        next = now > next ? now + kWatchInterval : next + kWatchInterval;
        if (shared->stop.load()) co_return;
        // A gap between ticks longer than kSleepGap means the machine slept; restarting
        // `reference` at now keeps the sleep from counting as a stall.
        if (now - last_tick > kSleepGap) {
            LOG_INFO(kTarget, "vakten var borta -- datorn har sovit, räknar från nu",
                     field("sekunder", whole_seconds(now - last_tick)));
            reference = now;
        }
        last_tick = now;
        // phase_ms is when the current phase began, in ms after `started`; phase_age is how long
        // the pipeline has stayed in it, or 0 if that stamp lies ahead.
        const auto since_start = now - shared->started;
        const auto phase_at = std::chrono::milliseconds(shared->phase_ms.load());
        const auto phase_age = since_start > phase_at ? since_start - phase_at : ravlon_grund::Clock::Duration{0};
        // The smaller of phase age and time since `reference` counts: a phase entered 20 s ago
        // with a sleep 3 s back gives 3.
        const std::uint64_t stalled = whole_seconds(std::min(phase_age, now - reference));
        const std::uint8_t phase = shared->phase.load();
        // A stall while handing frames to the sender (Lamnar) is logged once per stall and
        // watching goes on.
        if (stalled >= kStallSeconds && phase == static_cast<std::uint8_t>(Fas::Lamnar)) {
            if (!sender_stall_reported) {
                sender_stall_reported = true;
                LOG_WARN(kTarget, "sändaren står still -- nätet? fångsten väntar på den", field("sekunder", stalled),
                         field("kbps", shared->encoder_kbps.load()));
            }
            continue;
        }
        // A stall in any other phase ends the watcher: it logs, calls the hook if there is one,
        // and returns.
        if (stalled >= kStallSeconds) {
            LOG_ERROR(kTarget, "fångsttråden står still", field("fas", fas_debug(phase)), field("sekunder", stalled),
                      field("kbps", shared->encoder_kbps.load()));
            if (hook) hook();
            co_return;
        }
        // Cleared on any tick without a stall, so the next sender stall logs again.
        sender_stall_reported = false;
    }
}

bool KeyframeLimit::allow(ravlon_grund::Clock::Instant now) {
    // Refuses within kKeyframeInterval of the last allowed keyframe; a `now` earlier than that
    // stamp is allowed and becomes the new stamp.
    if (last_ && now >= *last_ && now - *last_ < kKeyframeInterval) return false;
    last_ = now;
    return true;
}

KeyframeRequests::Outcome KeyframeRequests::request(ravlon_grund::Clock::Instant now) {
    // One refused request is kept for later; further refused requests merge into it instead of
    // queueing.
    if (limit_.allow(now)) return Outcome::Now;
    if (kept_) return Outcome::Merged;
    kept_ = true;
    return Outcome::Kept;
}

ravlon_grund::Clock::Instant KeyframeRequests::kept_until() const {
    // A kept request falls due one interval after the last allowed keyframe.
    return limit_.last().value_or(ravlon_grund::Clock::Instant{}) + kKeyframeInterval;
}

bool KeyframeRequests::honour_kept(ravlon_grund::Clock::Instant now) {
    if (!kept_) return false;
    kept_ = false;
    // The flag is cleared first, so a refused honour drops the request; that happens when another
    // keyframe was allowed after the kept one was scheduled.
    return limit_.allow(now);
}

// Held through shared_ptr by the gate and by each pending honour_later coroutine, which keeps it
// alive; the clock is only referenced and must outlive both.
struct KeyframeGate::State {
    State(std::shared_ptr<StreamShared> s, asio::any_io_executor e, ravlon_grund::Clock& c)
        : shared(std::move(s)), executor(std::move(e)), clock(c) {}
    std::shared_ptr<StreamShared> shared;
    asio::any_io_executor executor;
    ravlon_grund::Clock& clock;
    std::mutex mutex;
    KeyframeRequests requests;  // under mutex
};

namespace {

// Sleeps until the kept request is due, then under the mutex raises keyframe_wanted only if the
// limiter allows it.
asio::awaitable<void> honour_later(std::shared_ptr<KeyframeGate::State> state, ravlon_grund::Clock::Instant when) {
    co_await state->clock.sleep_until(when);
    std::lock_guard lock(state->mutex);
    if (state->requests.honour_kept(state->clock.now())) state->shared->keyframe_wanted.store(true);
}

}  // namespace

KeyframeGate::KeyframeGate(std::shared_ptr<StreamShared> shared, asio::any_io_executor executor,
                           ravlon_grund::Clock& clock)
    : state_(std::make_shared<State>(std::move(shared), std::move(executor), clock)) {}

void KeyframeGate::request() {
    std::lock_guard lock(state_->mutex);
    // Decided under the mutex so a running honour_later cannot interleave: Now raises the flag,
    // Kept schedules one delayed honour, Merged does nothing.
    switch (state_->requests.request(state_->clock.now())) {
        case KeyframeRequests::Outcome::Now: state_->shared->keyframe_wanted.store(true); return;
        case KeyframeRequests::Outcome::Kept:
            asio::co_spawn(state_->executor, honour_later(state_, state_->requests.kept_until()), asio::detached);
            return;
        case KeyframeRequests::Outcome::Merged: return;
    }
}

}  // namespace ravlon_stream::stream
