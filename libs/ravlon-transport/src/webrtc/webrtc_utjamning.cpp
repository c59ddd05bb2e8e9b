/*
 * Sits on a jitterbuffer's pads and rewrites what crosses them. Each incoming RTP packet is
 * renumbered or dropped by an InputNumbering held under a mutex. The sender's own number and a
 * lost-before flag ride on each passed packet as reference-timestamp meta. Retransmission requests
 * leaving the sink pad are translated back into the sender's numbers, or dropped. The output probe
 * feeds each released number back, so that take can bound how far input runs ahead of output.
 * tame_jitterbuffer sets the element's properties and adds the three probes, which share one Input
 * freed when the last probe is removed; sent_sequence reads the meta back downstream.
 */
#include "webrtc_utjamning.hpp"

#include <mutex>
#include <utility>

#include <gst/rtp/gstrtpbuffer.h>

namespace ravlon_transport::webrtc::detail {

namespace {

// A single caps object, made on first use and kept for the process, so that number and
// sent_sequence look the meta up under the same caps.
GstCaps* sent_sequence_caps() {
    static GstCaps* caps = gst_caps_new_empty_simple("timestamp/x-ravlon-rtp-seq");
    return caps;
}
// The bit just above a 16-bit sequence number: the meta carries the sender's number in its low 16
// bits and the flag here, so sent 5 with the flag becomes 0x10005.
constexpr std::uint64_t kLostBefore = 0x10000;

// Signed 16-bit distance across the wrap: from 65535 to 2 the difference -65533 becomes 3, and
// from 2 to 65535 it becomes -3.
std::int16_t distance(std::uint16_t from, std::uint16_t to) { return static_cast<std::int16_t>(to - from); }

}  // namespace

// The window is cut into kBuckets slots of 125 ms (1000 ms / 8), and a slot's bucket sits at slot
// % 8. Slot 28800 reuses index 0 and resets it, discarding what slot 28792 left there.
InputNumbering::Bucket& InputNumbering::bucket(Instant now) {
    const std::int64_t slot = now.time_since_epoch() / (kCreditWindow / kBuckets);
    Bucket& b = buckets_[static_cast<std::size_t>(slot) % kBuckets];
    if (b.slot != slot) b = Bucket{slot, 0, 0};
    return b;
}

std::uint32_t InputNumbering::credit(Instant now) {
    // Going through bucket resets the current slot's bucket when it is stale, and yields the
    // current slot number.
    const std::int64_t slot = bucket(now).slot;
    // Only the current slot and the seven before it count; a bucket not revisited since keeps an
    // old slot number and is skipped. Example: 160 free, 10 earned and 50 spent give 120.
    std::int64_t sum = kFreeRequests;
    for (const auto& b : buckets_)
        if (b.slot > slot - static_cast<std::int64_t>(kBuckets)) sum += std::int64_t{b.earned} - b.spent;
    // Spending beyond what was earned plus the free requests clamps to zero instead of wrapping.
    return sum > 0 ? static_cast<std::uint32_t>(sum) : 0;
}

void InputNumbering::start_run(std::uint16_t sent) {
    high_ = sent;
    // Chosen so that sent + shift_ equals next_: this packet takes the jitterbuffer's next number,
    // and later packets of the run keep the same offset.
    shift_ = static_cast<std::uint16_t>(next_ - sent);
    run_first_ = next_;
    run_length_ = 1;
    ++next_;
    // A new run ends any pending far candidate.
    candidate_.reset();
}

Numbering InputNumbering::renumber(std::uint16_t sent, bool lost_before) {
    // Captured before start_run advances next_.
    const std::uint16_t number = next_;
    start_run(sent);
    return {true, number, lost_before};
}

Numbering InputNumbering::take(std::uint16_t sent, Instant now) {
    Bucket& earned = bucket(now);
    if (!started_) {
        started_ = true;
        // next_ starts at the sender's number, so shift_ becomes 0 and the first run passes
        // numbers unchanged.
        next_ = sent;
        // Counts the number before the first as released, so the held-spread check starts from a
        // spread of 1.
        released_.store(static_cast<std::uint16_t>(sent - 1), std::memory_order_relaxed);
        ++earned.earned;
        return renumber(sent, false);
    }
    const std::int16_t d = distance(high_, sent);
    const bool far = d > kWidestGap || d < -static_cast<int>(kFarthestLate);
    // Every packet clears the candidate, so only the very next packet after a far one can confirm
    // it.
    const auto after_far = std::exchange(candidate_, std::nullopt);
    // Example: a candidate 20000 followed by 20001 gives distance 1, so the stream has moved.
    const bool moved = far && after_far && distance(*after_far, sent) > 0 && distance(*after_far, sent) <= kWidestGap;
    if (far && !moved) {
        // Remembered and dropped; the run's state is left as it was.
        candidate_ = sent;
        return {};
    }
    if (d <= 0 && !far) {
        // Late, resent or a duplicate: only within the run, whose numbers it
        // shares; what was before the run's start is behind for good.
        if (-d >= run_length_) return {};
        ++earned.earned;
        // Through the run's shift, a resent packet lands on the number its gap left open in the
        // jitterbuffer.
        return {true, static_cast<std::uint16_t>(sent + shift_), false};
    }
    // A new number: the jitterbuffer may hold only so many behind its output.
    if (static_cast<std::uint16_t>(next_ - released_.load(std::memory_order_relaxed)) >= kHeldSpread) return {};
    ++earned.earned;
    // The new run is numbered right after the last number, so the jitterbuffer sees no gap and
    // sends no requests for the jump.
    if (moved) return renumber(sent, true);
    // Each missing number may be asked kRequestsPerNumber times: d = 4 leaves 3 missing numbers,
    // costing 15.
    const std::uint32_t cost = static_cast<std::uint32_t>(d - 1) * kRequestsPerNumber;
    // Too costly: the gap is hidden by renumbering and flagged lost_before, so the collector does
    // not wait for it.
    if (cost > credit(now)) return renumber(sent, true);
    earned.spent += cost;
    // Records each gap number in the 1024-entry ring with no requests yet; request accepts only
    // numbers still recorded, and a gap 1024 numbers later overwrites the slot.
    for (auto missing = static_cast<std::uint16_t>(high_ + 1); missing != sent; ++missing)
        asked_[missing % asked_.size()] = {missing, 0};
    high_ = sent;
    // Grows by the jump, capped so that late packets are accepted only within kFarthestLate of
    // high_.
    run_length_ = static_cast<std::uint16_t>(std::min<int>(run_length_ + d, kFarthestLate + 1));
    const auto number = static_cast<std::uint16_t>(sent + shift_);
    // next_ skips the gap's numbers, which stay open for late packets.
    next_ = static_cast<std::uint16_t>(number + 1);
    return {true, number, false};
}

std::optional<std::uint16_t> InputNumbering::request(std::uint16_t number) {
    // In 16-bit arithmetic, number must lie in [run_first_, next_), that is, it was handed out in
    // the current run.
    if (!started_ || static_cast<std::uint16_t>(number - run_first_) >= static_cast<std::uint16_t>(next_ - run_first_))
        return std::nullopt;
    const auto sent = static_cast<std::uint16_t>(number - shift_);
    // The sender's number must still be within the run's reach behind high_, where take would
    // accept its resend.
    if (static_cast<std::uint16_t>(high_ - sent) >= run_length_) return std::nullopt;
    Asked& a = asked_[sent % asked_.size()];
    if (a.number != sent) return std::nullopt;  // not a gap this input let through
    // At most kRequestsPerNumber requests per gap number get through.
    if (a.times >= kRequestsPerNumber) return std::nullopt;
    ++a.times;
    return sent;
}

namespace {

// The numbering of one jitterbuffer's input: its streaming thread numbers,
// its timer thread asks.
struct Input {
    // Both take and request lock this; released() is called without it and relies on released_
    // being atomic.
    std::mutex mutex;
    InputNumbering numbering;
};

// False when the packet is not to reach the jitterbuffer.
bool number(GstBuffer** buffer, Input& input) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(*buffer, GST_MAP_READ, &rtp)) return true;  // the jitterbuffer drops it
    const std::uint16_t sent = gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    Numbering n;
    {
        std::lock_guard lock(input.mutex);
        n = input.numbering.take(sent, std::chrono::steady_clock::now());
    }
    if (!n.pass) return false;
    *buffer = gst_buffer_make_writable(*buffer);
    // Skipped when the run's shift is zero.
    if (n.number != sent) {
        if (!gst_rtp_buffer_map(*buffer, GST_MAP_WRITE, &rtp)) return true;
        gst_rtp_buffer_set_seq(&rtp, n.number);
        gst_rtp_buffer_unmap(&rtp);
    }
    // The meta's 64-bit timestamp value carries the sender's number and the flag; there is no
    // duration.
    gst_buffer_add_reference_timestamp_meta(*buffer, sent_sequence_caps(), sent | (n.lost_before ? kLostBefore : 0),
                                            GST_CLOCK_TIME_NONE);
    return true;
}

GstPadProbeReturn on_input(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& input = *static_cast<Input*>(user);
    // info->data is set back afterwards because gst_buffer_make_writable may return a different
    // buffer.
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        auto* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        const bool pass = number(&buffer, input);
        info->data = buffer;
        return pass ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // Made writable so buffers inside can be replaced or cleared; a slot cleared to null is
        // removed from the list.
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        gst_buffer_list_foreach(
            list,
            [](GstBuffer** b, guint, gpointer s) -> gboolean {
                if (!number(b, *static_cast<Input*>(s))) gst_clear_buffer(b);
                return TRUE;
            },
            &input);
        info->data = list;
    }
    return GST_PAD_PROBE_OK;
}

// The jitterbuffer's requests name its own numbers; the sender knows its own.
GstPadProbeReturn on_request(GstPad*, GstPadProbeInfo* info, gpointer user) {
    auto& input = *static_cast<Input*>(user);
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* s = gst_event_get_structure(event);
    // Any other upstream event passes unchanged.
    if (!s || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
    guint asked = 0;
    // A retransmission request without a seqnum is dropped.
    if (!gst_structure_get_uint(s, "seqnum", &asked)) return GST_PAD_PROBE_DROP;
    std::optional<std::uint16_t> sent;
    {
        std::lock_guard lock(input.mutex);
        sent = input.numbering.request(static_cast<std::uint16_t>(asked));
    }
    if (!sent) return GST_PAD_PROBE_DROP;
    // The event is rewritten only when the run's shift is nonzero.
    if (*sent != asked) {
        event = gst_event_make_writable(event);
        gst_structure_set(gst_event_writable_structure(event), "seqnum", G_TYPE_UINT, guint{*sent}, nullptr);
        info->data = event;
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_output(GstPad*, GstPadProbeInfo* info, gpointer user) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
        const std::uint16_t number = gst_rtp_buffer_get_seq(&rtp);
        gst_rtp_buffer_unmap(&rtp);
        // The jitterbuffer's own number for the packet leaving it, which take's held-spread check
        // compares next_ against.
        static_cast<Input*>(user)->numbering.released(number);
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

// The retry timeout spreads the requests evenly over the wait: 500 ms / (5 + 1) gives 83 ms
// between them, and latency equals kRepairWait.
void tame_jitterbuffer(GstElement* jitterbuffer) {
    // Requests only for the gaps the input lets through (not for a next
    // packet that a still screen never sends), a few for each, while the
    // jitterbuffer still waits for them; no walk over every timer per packet.
    g_object_set(jitterbuffer, "do-retransmission", TRUE, "do-lost", FALSE, "rtx-next-seqnum", FALSE, "rtx-max-retries",
                 static_cast<gint>(kRequestsPerNumber), "rtx-retry-timeout",
                 static_cast<gint>(kRepairWait.count() / (kRequestsPerNumber + 1)), "rtx-delay-reorder", 0, "latency",
                 static_cast<guint>(kRepairWait.count()), nullptr);
    GstPad* sink = gst_element_get_static_pad(jitterbuffer, "sink");
    GstPad* src = gst_element_get_static_pad(jitterbuffer, "src");
    // Without both pads no request could be translated, so retransmission is turned off.
    if (!sink || !src) {
        if (sink) gst_object_unref(sink);
        if (src) gst_object_unref(src);
        g_object_set(jitterbuffer, "do-retransmission", FALSE, nullptr);
        return;
    }
    // The pads' probes share the input; the last one removed frees it.
    auto* input = new Input;
    // Three references, one for each probe added below; each probe's destroy notify drops one.
    auto* shared = new std::atomic<int>(3);
    struct Hold {
        Input* input;
        std::atomic<int>* count;
    };
    // Each Hold is freed along with its probe, and the Input and counter go with the last one.
    const auto release = [](gpointer h) {
        auto* hold = static_cast<Hold*>(h);
        if (--*hold->count == 0) {
            delete hold->input;
            delete hold->count;
        }
        delete hold;
    };
    gst_pad_add_probe(
        sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad* p, GstPadProbeInfo* i, gpointer h) { return on_input(p, i, static_cast<Hold*>(h)->input); },
        new Hold{input, shared}, release);
    // The jitterbuffer's retransmission requests travel upstream out of its sink pad, where this
    // probe meets them.
    gst_pad_add_probe(
        sink, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad* p, GstPadProbeInfo* i, gpointer h) { return on_request(p, i, static_cast<Hold*>(h)->input); },
        new Hold{input, shared}, release);
    // Reports each buffer the jitterbuffer releases.
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* p, GstPadProbeInfo* i, gpointer h) { return on_output(p, i, static_cast<Hold*>(h)->input); },
        new Hold{input, shared}, release);
    gst_object_unref(sink);
    gst_object_unref(src);
}

void quicken_feedback(GstElement* rtpbin, guint session) {
    GObject* internal = nullptr;
    // The signal returns a referenced session object, released below.
    g_signal_emit_by_name(rtpbin, "get-internal-session", session, &internal);
    if (!internal) return;
    // The minimum interval is given in nanoseconds: 50 ms is 50,000,000.
    g_object_set(internal, "rtcp-fraction", kRtcpBandwidth, "rtcp-min-interval",
                 static_cast<guint64>(std::chrono::nanoseconds(kReportInterval).count()), nullptr);
    g_object_unref(internal);
}

std::optional<SentNumber> sent_sequence(GstBuffer* buffer) {
    GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, sent_sequence_caps());
    if (!meta) return std::nullopt;
    // The low 16 bits are the sender's number; the bit above them is the flag.
    return SentNumber{static_cast<std::uint16_t>(meta->timestamp), (meta->timestamp & kLostBefore) != 0};
}

}  // namespace ravlon_transport::webrtc::detail
