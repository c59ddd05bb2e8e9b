// The admission's reading of decrypted RTCP set beside the stack's own: random
// and crafted compound packets, with counts and lengths that lie, go through
// GStreamer's RTP session and the demuxer it feeds. Every source they make is
// one the admission counted, or the admission refused the packet. Likewise
// before decryption: every SSRC the SRTP decoder asks a key for is one the
// admission named, or it refused the packet. And what the admission passes
// leaves the session nothing to keep.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "ravlon_transport/webrtc/webrtc.hpp"

#include "../src/webrtc/webrtc_kallor.hpp"
#include "gst_matning.hpp"
#include "rtcp_paket.hpp"

namespace {

using ravlon_transport::testing::Bytes;
using ravlon_transport::webrtc::detail::protected_sources;
using ravlon_transport::webrtc::detail::read_rtcp;
using ravlon_transport::webrtc::detail::retain_no_feedback;
using ravlon_transport::webrtc::detail::SourceAdmission;

constexpr std::uint32_t kOurs = 0x0a0b0c0d;
const std::vector<std::uint32_t> kSending{kOurs};

// The SSRCs the stack made state for while one packet went through.
struct Made {
    std::vector<std::uint32_t> ssrcs;
};

void on_new_source(GstElement*, guint ssrc, gpointer user) { static_cast<Made*>(user)->ssrcs.push_back(ssrc); }

void on_new_pad(GstElement*, guint ssrc, GstPad*, gpointer user) { static_cast<Made*>(user)->ssrcs.push_back(ssrc); }

// An RTP session whose RTCP input is fed by hand, its sync output into an
// SSRC demuxer, as the receiving side of the peer connection has them.
class Stack {
public:
    Stack() {
        bin_ = gst_pipeline_new("kallor");
        session_ = gst_element_factory_make("rtpsession", nullptr);
        demux_ = gst_element_factory_make("rtpssrcdemux", nullptr);
        if (!session_ || !demux_) return;
        gst_bin_add_many(GST_BIN(bin_), session_, demux_, nullptr);
        GstPad* sink = gst_element_request_pad_simple(session_, "recv_rtcp_sink");
        feed_ = ravlon_transport::testing::feeding(sink);
        gst_object_unref(sink);
        GstPad* sync = gst_element_get_static_pad(session_, "sync_src");
        GstPad* demux_sink = gst_element_get_static_pad(demux_, "rtcp_sink");
        gst_pad_link(sync, demux_sink);
        gst_object_unref(sync);
        gst_object_unref(demux_sink);
        g_signal_connect(session_, "on-new-ssrc", G_CALLBACK(on_new_source), &made_);
        g_signal_connect(demux_, "new-ssrc-pad", G_CALLBACK(on_new_pad), &made_);
        g_signal_connect(session_, "notify::twcc-stats", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer counted) {
                             ++*static_cast<unsigned*>(counted);
                         }),
                         &transport_wide_);
        g_object_get(session_, "internal-session", &internal_, nullptr);
        g_signal_connect(internal_, "on-receiving-rtcp", G_CALLBACK(+[](GObject*, GstBuffer* buffer, gpointer read) {
                             Bytes data(gst_buffer_get_size(buffer));
                             gst_buffer_extract(buffer, 0, data.data(), data.size());
                             static_cast<std::vector<Bytes>*>(read)->push_back(std::move(data));
                         }),
                         &read_);
        // The time a playing pipeline gives it, which the feedback it keeps is stamped with.
        GstClock* clock = gst_system_clock_obtain();
        gst_element_set_clock(session_, clock);
        gst_object_unref(clock);
        // Paused: no RTCP of its own is sent, so only our packets make sources.
        gst_element_set_state(bin_, GST_STATE_PAUSED);
        ravlon_transport::testing::start_feed(feed_, "application/x-rtcp");
    }
    ~Stack() {
        gst_element_set_state(bin_, GST_STATE_NULL);
        if (feed_) gst_object_unref(feed_);
        if (send_) gst_object_unref(send_);
        if (internal_) g_object_unref(internal_);
        gst_object_unref(bin_);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    bool ready() const { return session_ && demux_ && feed_ && internal_; }

    // The session sends from `ssrc`, as ours sends the screen.
    void send_from(std::uint32_t ssrc) {
        GstPad* sink = gst_element_request_pad_simple(session_, "send_rtp_sink");
        send_ = ravlon_transport::testing::feeding(sink);
        gst_object_unref(sink);
        // What the session asks of the sending branch: a packet again for each one a NACK names.
        gst_pad_set_element_private(send_, &resend_requests_);
        gst_pad_set_event_function(
            send_, +[](GstPad* pad, GstObject*, GstEvent* event) {
                if (gst_event_has_name(event, "GstRTPRetransmissionRequest"))
                    ++*static_cast<unsigned*>(gst_pad_get_element_private(pad));
                gst_event_unref(event);
                return gboolean{TRUE};
            });
        ravlon_transport::testing::start_feed(send_, "application/x-rtp,media=video,clock-rate=90000,payload=96");
        const Bytes packet = ravlon_transport::testing::rtp(ssrc);
        gst_pad_push(send_, gst_buffer_new_memdup(packet.data(), packet.size()));
    }

    void keep_no_feedback() { retain_no_feedback(internal_); }

    // Whether the session still holds any of `packet` once it has read it.
    bool holds(const Bytes& packet) {
        GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
        GstMemory* memory = gst_memory_ref(gst_buffer_peek_memory(buffer, 0));
        gst_pad_push(feed_, buffer);
        const bool held = GST_MINI_OBJECT_REFCOUNT_VALUE(memory) > 1;
        gst_memory_unref(memory);
        return held;
    }

    // How many packets the session asked the sending branch to send again.
    unsigned resend_requests() const { return resend_requests_; }
    // How many times the session took transport-wide feedback into its figures.
    unsigned transport_wide() const { return transport_wide_; }
    // The compound packets the program's own reader was shown.
    const std::vector<Bytes>& read() const { return read_; }

    // The SSRCs that `packet` made sources or pads for.
    std::vector<std::uint32_t> take(const Bytes& packet) {
        made_.ssrcs.clear();
        gst_pad_push(feed_, gst_buffer_new_memdup(packet.data(), packet.size()));
        return made_.ssrcs;
    }

private:
    GstElement* bin_ = nullptr;
    GstElement* session_ = nullptr;
    GstElement* demux_ = nullptr;
    GstPad* feed_ = nullptr;
    GstPad* send_ = nullptr;
    GObject* internal_ = nullptr;
    Made made_;
    unsigned transport_wide_ = 0;
    unsigned resend_requests_ = 0;
    std::vector<Bytes> read_;
};

GstCaps* on_key_wanted(GstElement*, guint ssrc, gpointer user) {
    static_cast<Made*>(user)->ssrcs.push_back(ssrc);
    return nullptr;  // no key: the packet is dropped, and the next one asks again
}

// An SRTP decoder fed by hand, which is never given a key.
class Decoder {
public:
    Decoder() {
        decoder_ = gst_element_factory_make("srtpdec", nullptr);
        if (!decoder_) return;
        gst_object_ref_sink(decoder_);
        GstPad* sink = gst_element_get_static_pad(decoder_, "rtp_sink");
        feed_ = ravlon_transport::testing::feeding(sink);
        gst_object_unref(sink);
        g_signal_connect(decoder_, "request-key", G_CALLBACK(on_key_wanted), &made_);
        gst_element_set_state(decoder_, GST_STATE_PAUSED);
        ravlon_transport::testing::start_feed(feed_, "application/x-srtp");
    }
    ~Decoder() {
        if (!decoder_) return;
        gst_element_set_state(decoder_, GST_STATE_NULL);
        if (feed_) gst_object_unref(feed_);
        gst_object_unref(decoder_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool ready() const { return decoder_ && feed_; }

    // The SSRCs the decoder asked a key for on `packet`.
    std::vector<std::uint32_t> take(const Bytes& packet) {
        made_.ssrcs.clear();
        gst_pad_push(feed_, gst_buffer_new_memdup(packet.data(), packet.size()));
        return made_.ssrcs;
    }

private:
    GstElement* decoder_ = nullptr;
    GstPad* feed_ = nullptr;
    Made made_;
};

// Compound packets as a hostile peer makes them: mostly lengths that add up,
// so the stack reads them, with counts, item lengths and the odd length that lie.
class Packets {
public:
    explicit Packets(std::uint32_t seed) : random_(seed) {}

    Bytes next() {
        Bytes out;
        switch (pick(8)) {
            case 0: crafted_description(out); break;
            case 1: random_bytes(out); break;
            default: compound(out); break;
        }
        if (pick(20) == 0) out.resize(1 + pick(out.size()));                     // cut short
        if (pick(20) == 0) out.push_back(static_cast<std::uint8_t>(pick(256)));  // a stray byte
        return out;
    }

    // A packet as it arrives protected: RTP whose contributors, extension
    // and padding may lie, or RTCP as above with SRTCP's trailer or without.
    Bytes protected_packet() {
        Bytes out;
        if (pick(2) == 0) {
            out = next();
            if (pick(3) != 0) words(out, 3 + pick(2));
            return out;
        }
        const std::size_t contributors = pick(16);
        const bool extension = pick(3) == 0;
        out.push_back(
            static_cast<std::uint8_t>(0x80 | (pick(4) == 0 ? 0x20 : 0) | (extension ? 0x10 : 0) | contributors));
        out.push_back(pick(4) == 0 ? byte() : static_cast<std::uint8_t>(96 + pick(8)));
        // A small sequence number: a reader that takes the packet for RTCP
        // reads it as a length and finds the next header inside the packet.
        out.insert(out.end(), {0, static_cast<std::uint8_t>(pick(2) == 0 ? pick(8) : pick(256))});
        words(out, 1);  // timestamp
        if (pick(3) == 0) out.insert(out.end(), {0x81, 201, 0, 1});
        put32(out, static_cast<std::uint32_t>(random_()));
        words(out, pick(3) == 0 ? pick(contributors + 1) : contributors);
        if (extension) {
            const std::size_t length = pick(4);
            out.insert(out.end(), {0xbe, 0xde, 0, static_cast<std::uint8_t>(length)});
            words(out, pick(4) == 0 ? pick(length + 1) : length);
        }
        if (pick(3) == 0) {
            const Bytes inner = next();  // RTCP where the payload would be
            out.insert(out.end(), inner.begin(), inner.end());
        } else {
            words(out, pick(6));
        }
        if (pick(8) == 0) out.resize(1 + pick(out.size()));
        return out;
    }

private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    std::uint8_t byte() { return static_cast<std::uint8_t>(pick(256)); }
    void put32(Bytes& out, std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    void words(Bytes& out, std::size_t n) {
        for (std::size_t i = 0; i < 4 * n; ++i) out.push_back(byte());
    }
    // A header whose length field says `length` words, whatever follows.
    void header(Bytes& out, std::size_t count, std::uint8_t type, std::size_t length, bool padding = false) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1f)));
        out.push_back(type);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
    std::size_t small_count() { return pick(4) == 0 ? pick(32) : pick(3); }
    std::uint8_t some_type() {
        static constexpr std::uint8_t kTypes[] = {200, 201, 202, 202, 202, 203, 204, 205, 206, 207};
        return pick(6) == 0 ? byte() : kTypes[pick(std::size(kTypes))];
    }

    // A report from a sender, its blocks as many as counted or not.
    void report(Bytes& out, bool sender) {
        const std::size_t count = small_count();
        const std::size_t blocks = pick(3) == 0 ? pick(4) : count;
        const std::size_t length = (sender ? 6 : 1) + 6 * blocks;
        header(out, count, sender ? 200 : 201, length);
        words(out, length);
    }

    // A description whose chunks, items and padding are as often wrong as right.
    void description(Bytes& out) {
        const std::size_t count = small_count();
        const std::size_t chunks = pick(3) == 0 ? pick(4) : count;
        Bytes body;
        for (std::size_t c = 0; c < chunks; ++c) {
            put32(body, static_cast<std::uint32_t>(random_()));
            for (std::size_t items = pick(3); items > 0; --items) {
                body.push_back(pick(4) == 0 ? 8 : static_cast<std::uint8_t>(1 + pick(7)));
                const std::size_t length = pick(6);
                body.push_back(pick(5) == 0 ? byte() : static_cast<std::uint8_t>(length));
                for (std::size_t i = 0; i < length; ++i) body.push_back(pick(3) == 0 ? byte() : 'x');
            }
            if (pick(6) != 0) body.push_back(0);
            while (body.size() % 4 != 0) body.push_back(pick(8) == 0 ? byte() : 0);
        }
        header(out, count, 202, body.size() / 4);
        out.insert(out.end(), body.begin(), body.end());
    }

    // Any other packet: random words behind a header of any type and count.
    void other(Bytes& out, std::uint8_t type) {
        const std::size_t length = pick(8);
        header(out, pick(32), type, length);
        words(out, length);
    }

    // Feedback of any format about the source we send from, its requests as many or not.
    void about_ours(Bytes& out, std::uint8_t type) {
        const std::size_t requests = pick(4);
        header(out, pick(4) == 0 ? pick(32) : 1 + pick(4), type, 2 + requests);
        put32(out, static_cast<std::uint32_t>(random_()));
        put32(out, kOurs);
        for (std::size_t i = 0; i < requests; ++i)
            put32(out, pick(2) == 0 ? kOurs : static_cast<std::uint32_t>(random_()));
    }

    void part(Bytes& out, std::uint8_t type) {
        if (type == 200 || type == 201)
            report(out, type == 200);
        else if (type == 202)
            description(out);
        else if ((type == 205 || type == 206) && pick(2) == 0)
            about_ours(out, type);
        else
            other(out, type);
    }

    void compound(Bytes& out) {
        part(out, pick(5) == 0 ? static_cast<std::uint8_t>(200 + pick(8)) : static_cast<std::uint8_t>(200 + pick(2)));
        for (std::size_t parts = pick(4); parts > 0; --parts) part(out, some_type());
        if (pick(10) == 0) {
            // Padding on the last packet, counted in its length or not.
            const std::size_t pad = 4 * pick(3);
            const std::size_t last = last_header(out);
            out[last] |= 0x20;
            for (std::size_t i = 0; i < pad; ++i) out.push_back(0);
            if (!out.empty()) out.back() = pick(4) == 0 ? byte() : static_cast<std::uint8_t>(pad);
            if (pick(2) == 0) {
                const std::size_t length = (std::size_t{out[last + 2]} << 8 | out[last + 3]) + pad / 4;
                out[last + 2] = static_cast<std::uint8_t>(length >> 8);
                out[last + 3] = static_cast<std::uint8_t>(length);
            }
        }
    }

    // The walk-around: an empty report, a description counting chunks it has
    // no room for, and then a packet of any count, type and length, or nothing.
    void crafted_description(Bytes& out) {
        header(out, 0, 201, 1);
        put32(out, static_cast<std::uint32_t>(random_()));
        header(out, 1 + pick(3), 202, pick(3) == 0 ? pick(2) : 0);
        words(out, (std::size_t{out[out.size() - 2]} << 8) | out.back());
        if (pick(4) != 0) other(out, byte());
    }

    void random_bytes(Bytes& out) {
        header(out, pick(32), static_cast<std::uint8_t>(200 + pick(8)), pick(12));
        words(out, pick(12));
    }

    // Where the last packet's header begins, walking by the length fields.
    static std::size_t last_header(const Bytes& out) {
        std::size_t at = 0, last = 0;
        while (at + 4 <= out.size()) {
            last = at;
            at += 4 + 4 * (std::size_t{out[at + 2]} << 8 | out[at + 3]);
        }
        return last;
    }

    std::mt19937 random_;
};

// What our reading passes on of a packet, and the SSRCs it lists for that.
struct Listed {
    Bytes passed;
    std::vector<std::uint32_t> ssrcs;
};

// Feeds the same packets to our reading, and what it passes on to the
// stack's element: every SSRC the element takes up must be one our reading
// lists. Both outcomes must be common, or the comparison means little.
template <typename Next, typename Ours, typename Stacks>
void compare_with_stack(Next next, Ours ours, Stacks stacks, const char* taken) {
    std::size_t refused = 0, taking = 0;
    constexpr std::size_t kPackets = 6000;
    for (std::size_t n = 0; n < kPackets; ++n) {
        const auto listed = ours(next());
        if (!listed) {
            ++refused;
            continue;
        }
        const auto took = stacks(listed->passed);
        if (!took.empty()) ++taking;
        for (const auto ssrc : took)
            EXPECT_NE(std::find(listed->ssrcs.begin(), listed->ssrcs.end(), ssrc), listed->ssrcs.end())
                << "packet " << n << " " << taken << " " << std::hex << ssrc << " that our reading did not list";
    }
    EXPECT_GT(taking, kPackets / 4);
    EXPECT_GT(refused, kPackets / 10);
}

TEST(KallorStacken, EverySourceTheStackMakesWasCountedOrThePacketRefused) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    Stack stack;
    ASSERT_TRUE(stack.ready()) << "rtpsession and rtpssrcdemux are needed";
    Packets packets(62);
    compare_with_stack([&] { return packets.next(); },
                       [](const Bytes& p) {
                           auto read = read_rtcp(p, kSending);
                           // Nothing of it passes: as good as refused.
                           if (!read || read->kept.empty()) return std::optional<Listed>();
                           return std::optional(Listed{std::move(read->kept), std::move(read->ssrcs)});
                       },
                       [&](const Bytes& p) { return stack.take(p); }, "made a source for");
}

TEST(KallorStacken, EveryKeyTheDecoderAsksForWasNamedOrThePacketRefused) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    Decoder decoder;
    ASSERT_TRUE(decoder.ready()) << "srtpdec is needed";
    Packets packets(6200);
    compare_with_stack([&] { return packets.protected_packet(); },
                       [](const Bytes& p) {
                           auto read = protected_sources(p);
                           return read ? std::optional(Listed{p, std::move(*read)}) : std::nullopt;
                       },
                       [&](const Bytes& p) { return decoder.take(p); }, "had the decoder ask a key for");
}

TEST(KallorStacken, WhatTheAdmissionPassesLeavesTheSessionNothingToKeep) {
    using namespace ravlon_transport::testing;
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    constexpr std::uint32_t kPeer = 0x11111111;
    Stack stack;
    ASSERT_TRUE(stack.ready()) << "rtpsession and rtpssrcdemux are needed";
    stack.send_from(kOurs);
    // As the stack comes, it keeps feedback about what it sends.
    ASSERT_TRUE(stack.holds(pli(kPeer, kOurs)));
    stack.keep_no_feedback();

    Bytes estimate{'R', 'E', 'M', 'B', 1, 0x0f, 0xff, 0xff};
    put32(estimate, kOurs);
    // A sender report with no blocks: the session hands one on to the demuxer, for lip sync.
    Bytes sender_info;
    put32(sender_info, kPeer);
    sender_info.resize(24, 0);
    const Bytes sender_report = packet(200, 0, sender_info);
    const std::vector<Bytes> packets = {
        report(kPeer, description({kPeer}, 1)),
        report(kPeer, nack(kPeer, kOurs)),
        report(kPeer, pli(kPeer, kOurs)),
        report(kPeer, fir(kPeer, kOurs)),
        pli(kPeer, kOurs),
        transport_wide(kPeer, kOurs),
        report(kPeer, all_lost(kPeer, kOurs)),
        report(kPeer, feedback(206, 15, kPeer, 0, estimate)),
        report(kPeer, feedback(206, 15, kPeer, kOurs, Bytes(1088, 0))),
        // About a source the session knows (the peer's), not one it sends.
        report(kPeer, pli(kPeer, kPeer)),
        report(kPeer, nack(kPeer, kPeer)),
        // Cut to what the program reads, a packet that would begin with a description.
        joined(feedback(206, 15, kPeer, 0, estimate), joined(description({kPeer}, 1), sender_report)),
    };
    SourceAdmission admission;
    admission.name({kPeer});
    admission.sending(kOurs);
    std::vector<Bytes> passed;
    for (const auto& packet : packets) {
        const auto pass = admission.admit_rtcp(packet);
        if (!pass.any) continue;
        passed.push_back(pass.instead.value_or(packet));
        EXPECT_FALSE(stack.holds(passed.back())) << "packet " << passed.size();
    }
    EXPECT_EQ(stack.transport_wide(), 0u);
    // The program's own reader still sees every report, NACK, PLI and FIR about what it sends.
    ASSERT_EQ(passed.size(), 10u);
    EXPECT_EQ(std::vector<Bytes>(stack.read().end() - 10, stack.read().end()), passed);
    EXPECT_EQ(passed[4], pli(kPeer, kOurs));
    EXPECT_EQ(passed[6], report(kPeer));
}

// A NACK naming 5,049 packets, 297 entries of 17 before the next the session
// sends: the session asks the sending branch again for each packet a NACK
// names, on the thread that receives everything. Through the admission only
// what the resend window can answer reaches it, and the program's own reader
// still sees the NACK.
TEST(KallorStacken, ANackReachesTheResendPathWithOnlyWhatCanBeAnswered) {
    using namespace ravlon_transport::testing;
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    constexpr std::uint32_t kPeer = 0x11111111;
    constexpr std::uint16_t kNext = 2;  // after the one packet sent
    Stack stack;
    ASSERT_TRUE(stack.ready()) << "rtpsession and rtpssrcdemux are needed";
    stack.send_from(kOurs);
    stack.keep_no_feedback();
    Bytes fci;
    for (std::uint16_t e = 297; e >= 1; --e)
        put32(fci, std::uint32_t{static_cast<std::uint16_t>(kNext - 17 * e)} << 16 | 0xffff);
    const Bytes packet = report(kPeer, feedback(205, 1, kPeer, kOurs, fci));
    ASSERT_EQ(packet.size(), 1232u);

    SourceAdmission admission;
    admission.name({kPeer});
    admission.sending(kOurs, [next = kNext] { return std::optional<std::uint16_t>(next); });
    const auto pass = admission.admit_rtcp(packet);
    ASSERT_TRUE(pass.any);
    const Bytes passed = pass.instead.value_or(packet);
    EXPECT_FALSE(stack.holds(passed));
    // The window's packets and the newest gone from it, which stands for the rest.
    EXPECT_EQ(stack.resend_requests(), ravlon_transport::webrtc::kRepeatWindow + 1u);
    ASSERT_FALSE(stack.read().empty());
    EXPECT_EQ(stack.read().back(), passed);
}

}  // namespace
