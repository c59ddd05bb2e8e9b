/*
 * Starts one monitor's screen stream. It picks a start bitrate from the previous stream's saved
 * value, builds the shared stream state, and wraps the sending coroutines in a RunningStream that
 * owns them. Tiles and cursor updates go out through coroutines on the peer's executor, along with
 * screen-missing status. Encoded video goes over the track only when one exists and tiles_only is
 * off. The capture thread gets the producing ends of every queue and runs detached.
 * RunningStream's destructor stores the current target bitrate for the next stream, sets stop and
 * aborts each task; a failed send sets a flag the session reads.
 */
#include "skrivbordsmiljo/skarmstrom.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>
#include <vector>

#include "ravlon_capture/kakel.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/uppgift.hpp"
#include "ravlon_stream/qos.hpp"
#include "ravlon_transport/video.hpp"

#include "styrloop/reglering.hpp"

namespace ravlon_guest::skarmstrom {

namespace asio = boost::asio;
namespace proto = ravlon_proto::proto;
namespace rs = ravlon_stream::stream;
namespace cap = ravlon_capture::stream;
namespace video = ravlon_transport::video;
namespace webrtc = ravlon_transport::webrtc;
using ravlon_grund::log::field;

namespace {

constexpr const char* kTarget = "ravlon_guest";

class RunningStream final : public sl::RegulatedStream {
public:
    RunningStream(std::shared_ptr<rs::StreamShared> shared, StartBitrate start, proto::Quality preset,
                  ravlon_grund::Clock& clock, rs::SavedBitrateSlot& saved)
        : RegulatedStream(shared, start.kbps, start.inherited, preset, clock.now()), clock_(clock), saved_(saved) {}

    // Keyframe requests pass the stream's gate; a resume's keyframe does not
    // wait for it.
    void want_keyframe() override {
        // gate_ is null until use_gate, and until then requests go straight to RegulatedStream;
        // start_stream sets it right after construction.
        if (gate_)
            gate_->request();
        else
            RegulatedStream::want_keyframe();
    }
    void set_paused(bool paused) override {
        if (!paused) shared()->keyframe_wanted.store(true);
        RegulatedStream::set_paused(paused);
    }
    bool send_failed() const override { return failed_->load(); }
    bool sends_video() const override { return video_; }

    void use_gate(std::shared_ptr<rs::KeyframeGate> gate) { gate_ = std::move(gate); }
    void set_video() { video_ = true; }
    // Set by a sender that could not send; read by the session.
    std::shared_ptr<std::atomic<bool>> failure_flag() const { return failed_; }

    // The save happens under the slot's lock with the current time, so a stream started soon after
    // can inherit this bitrate through choose_start_bitrate.
    ~RunningStream() override {
        {
            std::lock_guard lock(saved_.lock);
            saved_.value = rs::SavedBitrate{shared()->target_kbps.load(), clock_.now()};
        }
        shared()->stop.store(true);
        for (auto& task : tasks_) task.abort();
    }

    void add(asio::any_io_executor executor, asio::awaitable<void> body) {
        tasks_.emplace_back(std::move(executor), std::move(body));
    }

private:
    ravlon_grund::Clock& clock_;
    rs::SavedBitrateSlot& saved_;
    std::vector<ravlon_grund::CancellableTask> tasks_;
    std::shared_ptr<rs::KeyframeGate> gate_;
    // Held by shared_ptr because the failure lambda in start_stream keeps its own copy, so senders
    // can still set it.
    std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
    bool video_ = false;
};

proto::GuestMessage wrap_cursor(proto::CursorUpdate update) { return proto::guest::Cursor{std::move(update)}; }
proto::GuestMessage wrap_missing(bool missing) { return proto::guest::ScreenMissing{missing}; }

// The tasks hold their channels in their own frames: a coroutine lambda's
// captures would die with the lambda.
asio::awaitable<void> run_tile_sender(std::shared_ptr<rs::OutChannel> video, std::shared_ptr<rs::StreamShared> shared,
                                      ravlon_grund::Receiver<rs::TilePicture> pictures, rs::TileSenderOptions options) {
    co_await rs::send_tile_frames(*video, std::move(shared), std::move(pictures), std::move(options));
}

asio::awaitable<void> run_status_forwarder(std::shared_ptr<rs::MessageOut> control,
                                           ravlon_grund::WatchReceiver<bool> status) {
    co_await rs::forward_status_changes(std::move(status), *control, wrap_missing);
}

asio::awaitable<void> run_cursor_forwarder(std::shared_ptr<rs::MessageOut> control,
                                           ravlon_grund::Receiver<proto::CursorUpdate> updates) {
    co_await rs::forward_cursor_updates(std::move(updates), *control, wrap_cursor);
}

}  // namespace

StartBitrate choose_start_bitrate(rs::SavedBitrateSlot& saved, rs::Clock::time_point now) {
    std::optional<rs::SavedBitrate> value;
    {
        std::lock_guard lock(saved.lock);
        // The value is copied under the lock; the age check and the log run after the lock is
        // released.
        value = saved.value;
    }
    if (!value) return {};
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - value->saved_at);
    // The now < saved_at test rejects a saved time in the future, such as after a clock step back.
    // Example: a value saved 10 s before now has an age of 10 s and is used only while that is
    // below kSavedBitrateLife.
    if (now < value->saved_at || age >= kSavedBitrateLife) return {};
    LOG_INFO(kTarget, "videon fortsätter på förra förbindelsens bitrate", field("kbps", value->kbps));
    // A saved value outside the qos limits is clamped into them, and inherited is set to true.
    return {std::clamp(value->kbps, ravlon_stream::qos::kMinKbps, ravlon_stream::qos::kMaxKbps), true};
}

ThreadStarter real_thread_starter() {
    return [](cap::CaptureThreadArgs args) -> ravlon_grund::Result<void> {
        // A thread that cannot be spawned turns into a failed Result instead of an exception.
        try {
            // Not joined: it ends when the stream stops or its queues close; a
            // hang is the watchdog's to find, not a join's. The process's end
            // waits for it.
            ravlon_grund::spawn_detached("ravlon-capture",
                                         [a = std::move(args)]() mutable { cap::capture_thread_main(std::move(a)); });
            return {};
        } catch (const std::system_error& e) {
            return ravlon_grund::fail(e.what());
        }
    };
}

sl::StartedStream start_stream(const StreamPeer& peer, const sl::StreamStart& start, StartDeps deps) {
    auto& clock = *deps.clock;
    sl::StartedStream started;
    // The wallpaper is hidden only when the stream does not follow the input desktop, the caller
    // does not already hold a guard, and a hider is given.
    if (!start.follow_input_desktop && !start.wallpaper_held && deps.hide_wallpaper)
        started.wallpaper = deps.hide_wallpaper();

    const auto now = clock.now();
    const StartBitrate bitrate = choose_start_bitrate(*deps.saved, now);
    auto shared = std::make_shared<rs::StreamShared>(now);
    shared->monitor = start.monitor;
    shared->target_kbps = bitrate.kbps;
    shared->inherited_bitrate = bitrate.inherited;
    // The regulation applies the pacing once as it is built.
    auto stream = std::make_unique<RunningStream>(shared, bitrate, start.preset, clock, *deps.saved);

    // The tile queue holds at most one picture and the cursor queue four updates; the capture
    // thread gets the sending ends.
    auto [tiles_tx, tiles_rx] = ravlon_grund::bounded_queue<rs::TilePicture>(1);
    auto [cursor_tx, cursor_rx] = ravlon_grund::bounded_queue<proto::CursorUpdate>(4);
    // A failed send marks the stream for the session, which restarts it.
    auto failed = [flag = stream->failure_flag(), also = deps.on_send_failure] {
        flag->store(true);
        if (also) also();
    };
    rs::TileSenderOptions options;
    options.clock = &clock;
    options.queue_delay = [](const rs::StreamShared& s) { return cap::queue_delay(s); };
    options.on_send_failure = failed;
    stream->add(peer.executor, run_tile_sender(peer.video, shared, std::move(tiles_rx), std::move(options)));
    // Starts as not missing. Its sending end moves to the capture thread, and the subscription
    // goes to the status forwarder.
    ravlon_grund::WatchSender<bool> missing(false);
    stream->add(peer.executor, run_status_forwarder(peer.control, missing.subscribe()));

    // The gate exists before the video tasks, so keyframe requests from RTCP feedback pass through
    // it too.
    auto gate = std::make_shared<rs::KeyframeGate>(shared, peer.executor, clock);
    stream->use_gate(gate);
    std::optional<ravlon_grund::Sender<ravlon_video::mf::EncodedFrame>> video_tx;
    cap::EncoderBuilder encoder;
    // Without a track, or with tiles_only, video_tx stays empty and the encoder builder stays
    // default-constructed.
    if (peer.track && !start.tiles_only) {
        auto [tx, rx] = ravlon_grund::bounded_queue<ravlon_video::mf::EncodedFrame>(2);
        video_tx = std::move(tx);
        // The history is shared by the frame sender and the RTCP reader.
        auto history = std::make_shared<video::SentHistory>();
        video::SenderOptions sending;
        sending.clock = &clock;
        sending.history = history;
        sending.on_send_failure = failed;
        stream->add(peer.executor, video::send_video_frames(peer.track, shared, std::move(rx), std::move(sending)));
        stream->add(peer.executor, video::read_rtcp(peer.track, shared,
                                                    video::RtcpOptions{history, [gate] { gate->request(); }, &clock}));
        stream->set_video();
        // A test-supplied encoder_for replaces the OpenH264 builder.
        encoder = deps.encoder_for ? deps.encoder_for(peer.high_profile) : cap::openh264_builder(peer.high_profile);
    }
    stream->add(peer.executor, run_cursor_forwarder(peer.control, std::move(cursor_rx)));
    stream->add(peer.executor, rs::watch_capture_thread(shared, clock));

    cap::CaptureThreadArgs args{
        .shared = shared,
        .tiles = std::move(tiles_tx),
        .cursor = std::move(cursor_tx),
        .screen_missing = std::move(missing),
        .video = std::move(video_tx),
        .input_desktop_hook = start.follow_input_desktop ? deps.follow_input_desktop : std::function<void()>{},
        .open = {},
        .clock = nullptr,
        .tile_encoder = nullptr,
        .build_encoder = std::move(encoder),
        .cpus = 0};
    auto thread = deps.start_thread(std::move(args));
    // Resetting the stream runs ~RunningStream, which aborts the tasks already added and stores
    // the start bitrate as saved. The returned value may still carry a wallpaper guard.
    if (!thread) {
        LOG_ERROR("ravlon_stream", "kunde inte starta fångsttråden", field("err", thread.error()));
        shared->stop = true;
        stream.reset();
        // Told at once, so that the technician does not wait for a picture.
        (void)peer.control->send_guest_message(wrap_missing(true));
        return started;
    }
    // The caller now owns the stream; destroying it stops capture and every sending task.
    started.stream = std::move(stream);
    return started;
}

}  // namespace ravlon_guest::skarmstrom
