#include "ravlon_transport/video.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "ravlon_grund/besok.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_stream/rtcp.hpp"
#include "ravlon_stream/videostrom.hpp"
#include "ravlon_video/lib.hpp"

namespace ravlon_transport::video {

namespace asio = boost::asio;
namespace rs = ravlon_stream::stream;
using ravlon_grund::fail;
using ravlon_grund::log::field;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "ravlon_transport::video";
constexpr std::uint8_t kFuA = 28;

bool writes_mid(const RtpExtensions& e) { return e.mid_id != 0 && !e.mid.empty() && e.mid.size() <= 16; }

// The elements' bytes without the block's 4-byte header or padding.
std::size_t element_bytes(const RtpExtensions& e) {
    return (writes_mid(e) ? 1 + e.mid.size() : 0) + (e.transport_cc_id ? 3 : 0) + (e.playout_delay_id ? 4 : 0);
}

void put_header(Bytes& out, RtpState& s, bool marker) {
    const std::size_t elements = element_bytes(s.extensions);
    out.push_back(elements ? 0x90 : 0x80);  // version 2, no padding or CSRC; X when extended
    out.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | (s.payload_type & 0x7F)));
    out.push_back(static_cast<std::uint8_t>(s.sequence >> 8));
    out.push_back(static_cast<std::uint8_t>(s.sequence));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(s.timestamp >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(s.ssrc >> shift));
    if (!elements) return;
    auto& e = s.extensions;
    const std::size_t words = (elements + 3) / 4;
    out.insert(out.end(), {0xBE, 0xDE, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)});
    const std::size_t start = out.size();
    if (writes_mid(e)) {
        out.push_back(static_cast<std::uint8_t>(e.mid_id << 4 | (e.mid.size() - 1)));
        out.insert(out.end(), e.mid.begin(), e.mid.end());
    }
    if (e.transport_cc_id) {
        out.insert(out.end(), {static_cast<std::uint8_t>(e.transport_cc_id << 4 | 1),
                               static_cast<std::uint8_t>(e.transport_sequence >> 8),
                               static_cast<std::uint8_t>(e.transport_sequence)});
        ++e.transport_sequence;
    }
    // min and max delay, 12 bits each in 10 ms units: both 0.
    if (e.playout_delay_id) out.insert(out.end(), {static_cast<std::uint8_t>(e.playout_delay_id << 4 | 2), 0, 0, 0});
    out.resize(start + words * 4, 0);
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> au) {
    // Without any start code the whole unit is taken as one NAL unit.
    if (ravlon_video::next_unit_start(au, 0) == ravlon_video::kNoUnit) {
        if (au.empty()) return {};
        return {au};
    }
    return ravlon_video::nal_units(au);
}

RtpExtensions rtp_extensions(const std::vector<webrtc::HeaderExtension>& negotiated, std::string mid) {
    RtpExtensions out;
    for (const auto& ext : negotiated) {
        if (ext.id < 1 || ext.id > 14) continue;
        if (ext.uri == webrtc::kExtensionMid) out.mid_id = ext.id;
        if (ext.uri == webrtc::kExtensionTransportCc) out.transport_cc_id = ext.id;
        if (ext.uri == webrtc::kExtensionPlayoutDelay) out.playout_delay_id = ext.id;
    }
    out.mid = std::move(mid);
    return out;
}

std::size_t extension_bytes(const RtpExtensions& extensions) {
    const std::size_t elements = element_bytes(extensions);
    return elements ? 4 + (elements + 3) / 4 * 4 : 0;
}

ravlon_grund::Result<std::vector<Bytes>> packetize(std::span<const std::uint8_t> au, RtpState& state) {
    const auto units = split_nal_units(au);
    if (units.empty()) return fail("bilden har ingen NAL-enhet");
    const std::size_t header_bytes = kRtpHeaderBytes + extension_bytes(state.extensions);
    const std::size_t max_payload = kMtu - header_bytes;
    std::vector<Bytes> packets;
    for (std::size_t u = 0; u < units.size(); ++u) {
        const auto nal = units[u];
        const bool last_unit = u + 1 == units.size();
        if (nal.size() <= max_payload) {
            Bytes p;
            p.reserve(header_bytes + nal.size());
            put_header(p, state, last_unit);
            p.insert(p.end(), nal.begin(), nal.end());
            packets.push_back(std::move(p));
            ++state.sequence;
            continue;
        }
        // FU-A: the NAL header's F and NRI bits in the indicator, its type in
        // the FU header; the header byte itself is not repeated.
        const std::uint8_t header = nal[0];
        const auto body = nal.subspan(1);
        const std::size_t chunk = max_payload - 2;
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            const std::size_t n = std::min(chunk, body.size() - at);
            const bool first = at == 0, end = at + n == body.size();
            Bytes p;
            p.reserve(header_bytes + 2 + n);
            put_header(p, state, last_unit && end);
            p.push_back(static_cast<std::uint8_t>((header & 0xE0) | kFuA));
            p.push_back(static_cast<std::uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | (header & 0x1F)));
            p.insert(p.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                     body.begin() + static_cast<std::ptrdiff_t>(at + n));
            packets.push_back(std::move(p));
            ++state.sequence;
        }
    }
    return packets;
}

std::uint32_t timestamp_advance(std::chrono::nanoseconds previous, std::chrono::nanoseconds now) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - previous).count();
    if (micros <= 0) return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(micros) * kClockRate / 1'000'000);
}

double pacing_rate(std::uint32_t target_kbps) {
    return static_cast<double>(std::max<std::uint32_t>(target_kbps, 1500)) * 1000.0 * 0.125 * 2.5;
}

ravlon_grund::Clock::Duration pacing_wait(std::uint64_t bytes, double rate, ravlon_grund::Clock::Duration elapsed) {
    const auto due = std::chrono::duration_cast<ravlon_grund::Clock::Duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate));
    if (due - elapsed > 5ms) return due - elapsed;
    return ravlon_grund::Clock::Duration{0};
}

void SentHistory::add(const Bytes& packet) {
    std::lock_guard lock(mutex_);
    packets_.push_back(packet);
    while (packets_.size() > capacity_) packets_.pop_front();
}

std::optional<Bytes> SentHistory::find(std::uint16_t sequence) const {
    std::lock_guard lock(mutex_);
    // Newest first: a wrapped sequence number means the newer packet.
    for (auto it = packets_.rbegin(); it != packets_.rend(); ++it) {
        if (it->size() >= kRtpHeaderBytes && static_cast<std::uint16_t>((*it)[2] << 8 | (*it)[3]) == sequence)
            return *it;
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ sender

namespace {

// The bitrate record: its final summary is written when the sender ends,
// however it ends.
struct BitrateRecord {
    explicit BitrateRecord(std::shared_ptr<rs::StreamShared> s) : shared(std::move(s)) {}
    ~BitrateRecord() { ravlon_stream::videostrom::log_video_quality(*shared, stats, true); }
    BitrateRecord(const BitrateRecord&) = delete;
    BitrateRecord& operator=(const BitrateRecord&) = delete;
    std::shared_ptr<rs::StreamShared> shared;
    ravlon_stream::videostrom::VideoStats stats;
};

struct Window {
    ravlon_grund::Clock::Instant start;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

std::uint32_t clamp_u32(double v) {
    if (!(v > 0)) return 0;
    return static_cast<std::uint32_t>(std::min(std::round(v), double{std::numeric_limits<std::uint32_t>::max()}));
}

void log_window(const BitrateRecord& r, std::uint64_t total_bytes, const Window& w, ravlon_grund::Clock::Instant now) {
    const auto& s = *r.shared;
    const double secs = std::max(std::chrono::duration<double>(now - w.start).count(), 0.001);
    const auto per = [](std::uint64_t sum, std::uint64_t count) {
        return sum / std::max<std::uint64_t>(count, 1) / 1000;
    };
    LOG_DEBUG(kTarget, "video skickad", field("kodek", "H264"), field("rutor", r.stats.frames),
              field("kb", total_bytes / 1024), field("nyckelbilder", r.stats.keyframes),
              field("fps", clamp_u32(static_cast<double>(w.frames) / secs)),
              field("kbps", clamp_u32(static_cast<double>(w.bytes) * 8.0 / 1000.0 / secs)),
              field("mal_kbps", s.target_kbps.load()), field("forlust_promille", s.loss_promille.load()),
              field("olagad_promille", s.unrepaired_promille.load()), field("stilla", s.still_count.load()),
              field("skarpningar", s.sharpening_count.load()), field("kodarens_kbps", s.encoder_kbps.load()),
              field("fangst_ms", per(s.capture_us.load(), s.capture_count.load())),
              field("kodning_ms", per(s.encode_us.load(), s.encode_count.load())));
}

std::uint32_t os_random() {
    static std::random_device device;
    return device();
}

}  // namespace

ravlon_grund::Result<void> write_packet(webrtc::ScreenTrack& track, std::span<const std::uint8_t> packet,
                                        rs::StreamShared& shared) {
    auto written = track.write_rtp(packet);
    if (written) return {};
    LOG_WARN(kTarget, "videopaketet kom inte fram, startar om videogrenen", field("err", written.error()));
    if (auto restarted = track.restart(); !restarted) return restarted;
    // What the branch held when it stopped is gone: the technician's decoder
    // needs a fresh start.
    shared.keyframe_wanted.store(true);
    return track.write_rtp(packet);
}

namespace {

// Writes one frame packet by packet, paced; an error ends the sender.
asio::awaitable<ravlon_grund::Result<void>> send_frame(webrtc::ScreenTrack& track, rs::StreamShared& shared,
                                                       std::optional<RtpState>& rtp,
                                                       const ravlon_video::mf::EncodedFrame& frame,
                                                       std::uint32_t target_kbps, SenderOptions& o) {
    auto& clock = *o.clock;
    if (!rtp) {
        const int pt = track.payload_type();
        if (pt < 0 || pt > 127) co_return fail("videospåret fick ingen kodek");
        auto random = o.random ? o.random : os_random;
        // A sender that follows another on the track goes on where it left off.
        const auto continued = track.next_sequence();
        const auto sequence = continued ? *continued : static_cast<std::uint16_t>(random());
        rtp = RtpState{static_cast<std::uint8_t>(pt),
                       track.ssrc(),
                       sequence,
                       random(),
                       std::nullopt,
                       rtp_extensions(track.header_extensions(), track.mid())};
    }
    if (rtp->previous_time) rtp->timestamp += timestamp_advance(*rtp->previous_time, frame.time);
    rtp->previous_time = frame.time;
    auto packets = packetize(frame.data, *rtp);
    if (!packets) co_return tl::unexpected(std::move(packets.error()));
    const double rate = pacing_rate(target_kbps);
    const auto start = clock.now();
    std::uint64_t bytes = 0;
    for (const auto& packet : *packets) {
        bytes += packet.size();  // the payload, the 12 header bytes and the extensions
        if (auto written = write_packet(track, packet, shared); !written)
            co_return tl::unexpected(std::move(written.error()));
        if (o.history) o.history->add(packet);
        const auto wait = pacing_wait(bytes, rate, clock.now() - start);
        if (wait.count() > 0) co_await clock.sleep_until(clock.now() + wait);
    }
    co_return ravlon_grund::Result<void>{};
}

}  // namespace

asio::awaitable<void> send_video_frames(std::shared_ptr<webrtc::ScreenTrack> track,
                                        std::shared_ptr<rs::StreamShared> shared,
                                        ravlon_grund::Receiver<ravlon_video::mf::EncodedFrame> frames,
                                        SenderOptions options) {
    if (!track) co_return;
    auto& clock = *options.clock;
    BitrateRecord record(shared);
    auto& stats = record.stats;
    std::optional<RtpState> rtp;
    auto last_sample = clock.now();
    auto last_summary = last_sample;
    bool first_sample = true;
    Window window{clock.now()};
    std::uint64_t total_bytes = 0;
    for (;;) {
        auto next = frames.async_recv();
        auto frame = co_await std::move(next);
        if (!frame) co_return;
        const std::uint32_t target = shared->target_kbps.load();
        const auto now = clock.now();
        // The first frame gives the first sample; then one each second.
        if (first_sample || now - last_sample >= 1s) {
            ravlon_stream::videostrom::add_sample(stats, target);
            last_sample = now;
            first_sample = false;
        }
        if (now - last_summary >= 300s) {
            ravlon_stream::videostrom::log_video_quality(*shared, stats, false);
            last_summary = now;
        }
        if (frame->keyframe) {
            ++stats.keyframes;
            shared->keyframe_sent_ms.store(shared->elapsed_ms(now) + 1);
        }
        if (stats.frames < 5) {
            LOG_DEBUG(kTarget, "videobild vid start", field("nr", stats.frames), field("storlek", frame->data.size()),
                      field("nyckelbild", frame->keyframe),
                      field("tid_ms", std::chrono::duration_cast<std::chrono::milliseconds>(frame->time).count()));
        }
        auto sending = send_frame(*track, *shared, rtp, *frame, target, options);
        auto sent = co_await std::move(sending);
        if (!sent) {
            LOG_WARN(kTarget, "videon kunde inte skickas -- strömmen stannar", field("err", sent.error()));
            if (options.on_send_failure) options.on_send_failure();
            co_return;
        }
        ++stats.frames;
        total_bytes += frame->data.size();
        window.bytes += frame->data.size();
        ++window.frames;
        if (stats.frames % 60 == 0) {
            log_window(record, total_bytes, window, clock.now());
            window = Window{clock.now()};
        }
    }
}

// ------------------------------------------------------------------ RTCP

namespace {

using Instant = ravlon_grund::Clock::Instant;

std::string batch_debug(const Bytes& packet) { return fmt::format("{} byte RTCP", packet.size()); }

// What became of the packets one batch NACKed.
struct NackAnswer {
    std::size_t asked = 0;
    std::size_t written = 0;
    std::size_t recent = 0;   // went again within kResendInterval: on its way already
    std::size_t refused = 0;  // not sent yet, or cannot go again
    bool lost = false;        // a refused one had been sent: the picture needs a keyframe
    std::optional<ravlon_grund::Error> failure;
};

// The limits on resends, kept from batch to batch. Only packets inside the
// SRTP window go again, so a slot per window place remembers them all; the
// times of the last kResendsPerSecond resends tell whether one more would
// make too many within a second, whichever second it is.
class ResendLimits {
public:
    bool recent(std::uint16_t sequence, Instant now) const {
        const Slot& slot = slots_[sequence % slots_.size()];
        return slot.at && slot.sequence == sequence && now - *slot.at < kResendInterval;
    }
    // Whether one more may go now.
    bool allow(Instant now) const { return sent_ < times_.size() || now - times_[oldest_] >= 1s; }
    void note(std::uint16_t sequence, Instant now) {
        slots_[sequence % slots_.size()] = Slot{sequence, now};
        times_[oldest_] = now;  // the oldest is more than a second ago, or the ring was not yet full
        oldest_ = (oldest_ + 1) % times_.size();
        sent_ = std::min(sent_ + 1, times_.size());
    }

private:
    struct Slot {
        std::uint16_t sequence = 0;
        std::optional<Instant> at;
    };
    std::array<Slot, webrtc::kRepeatWindow> slots_{};
    std::array<Instant, kResendsPerSecond> times_{};
    std::size_t oldest_ = 0;  // where the next time goes: once full, the oldest
    std::size_t sent_ = 0;    // up to times_.size()
};

// What one compound packet asks for. A browser's starts with its report;
// what follows counts as much, and a burst of requests is one keyframe.
struct BatchMeaning {
    bool keyframe = false;
    ravlon_stream::rtcp::Nack missing;  // every NACK of the batch together
};

// Answers the NACKed packets one by one, in the order asked. Once the branch
// stands still nothing more is tried: starting it again is the sender's job,
// and its restarts are kept for real failures.
void resend(webrtc::ScreenTrack& track, const SentHistory& history, ResendLimits& limits,
            const ravlon_stream::rtcp::Nack& nack, Instant now, NackAnswer& a) {
    a.asked += nack.named();
    a.recent += nack.repeated;  // the first of them is answered below
    a.refused += nack.unsent + nack.before;
    if (nack.before != 0) a.lost = true;
    for (const std::uint16_t seq : nack.sequence_numbers) {
        if (limits.recent(seq, now)) {
            ++a.recent;
            continue;
        }
        const auto next = track.next_sequence();
        if (!next || static_cast<std::int16_t>(seq - *next) >= 0) {  // never sent: nothing was lost
            ++a.refused;
            continue;
        }
        std::optional<Bytes> packet;
        if (!a.failure && webrtc::repeatable(seq, next)) packet = history.find(seq);
        ravlon_grund::Result<bool> written = false;
        if (packet && limits.allow(now)) written = track.write_again(*packet);
        if (written && *written) {
            limits.note(seq, now);
            ++a.written;
            continue;
        }
        if (!written) a.failure = std::move(written.error());
        ++a.refused;
        a.lost = true;
    }
}

// Only numbers inside the SRTP window can go again: the reader lists no
// other, and none twice, however many the batch names.
BatchMeaning meaning_of(const Bytes& batch, std::uint32_t ssrc, std::optional<std::uint16_t> next) {
    namespace rtcp = ravlon_stream::rtcp;
    BatchMeaning m;
    const auto trace_loss = [](const rtcp::ReceiverReport& rr) {
        RAVLON_LOG_AT(ravlon_grund::log::Level::Trace, kTarget, "mottagarrapportens förlust, används inte",
                      field("andel", static_cast<double>(rr.fraction_lost) / 256.0));
    };
    const auto add_missing = [&](const rtcp::Nack& nack) {
        m.missing.sequence_numbers.insert(m.missing.sequence_numbers.end(), nack.sequence_numbers.begin(),
                                          nack.sequence_numbers.end());
        m.missing.before += nack.before;
        m.missing.unsent += nack.unsent;
        m.missing.repeated += nack.repeated;
    };
    std::optional<rtcp::NackWindow> window;
    if (next) window = rtcp::NackWindow{*next, webrtc::kRepeatWindow};
    for (const auto& item : rtcp::read_feedback(batch, ssrc, window))
        std::visit(
            ravlon_grund::Overloaded{[&](const rtcp::KeyframeRequest&) { m.keyframe = true; }, trace_loss, add_missing},
            item);
    return m;
}

void log_answer(const NackAnswer& a) {
    LOG_DEBUG(kTarget, "teknikern saknade paket, skickar om", field("begarda", a.asked), field("omskickade", a.written),
              field("vagrade", a.refused), field("redan_omskickade", a.recent), field("nyckelbild", a.lost));
    if (a.failure) LOG_WARN(kTarget, "paketen kunde inte skickas om", field("err", *a.failure));
}

}  // namespace

asio::awaitable<void> read_rtcp(std::shared_ptr<webrtc::ScreenTrack> track, std::shared_ptr<rs::StreamShared> shared,
                                RtcpOptions options) {
    if (!track) co_return;
    const std::uint32_t ssrc = track->ssrc();
    ResendLimits limits;
    for (;;) {
        auto popping = track->rtcp().pop();
        auto batch = co_await std::move(popping);
        if (!batch) co_return;
        RAVLON_LOG_AT(ravlon_grund::log::Level::Trace, kTarget, "RTCP för videospåret",
                      field("paket", batch_debug(*batch)));
        const BatchMeaning meaning = meaning_of(*batch, ssrc, track->next_sequence());
        if (meaning.keyframe) LOG_DEBUG(kTarget, "teknikern bad om en nyckelbild");
        bool lost = false;
        if (options.history && meaning.missing.named() != 0) {
            NackAnswer answer;
            resend(*track, *options.history, limits, meaning.missing, options.clock->now(), answer);
            log_answer(answer);
            lost = answer.lost;
        }
        if (!meaning.keyframe && !lost) continue;
        if (options.want_keyframe)
            options.want_keyframe();
        else
            shared->keyframe_wanted.store(true);
    }
}

}  // namespace ravlon_transport::video
