// The encoder against the real library, decoded back by FFmpeg's H.264 decoder.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "ravlon_grund/log.hpp"

#include "ravlon_video/farg.hpp"
#include "ravlon_video/lib.hpp"
#include "ravlon_video/mf.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace mf = ravlon_video::mf;
namespace rlog = ravlon_grund::log;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A screen-like BGRA picture: a soft gradient, a window with text-like stripes,
// and a block that moves with `frame`.
Bytes screen(std::uint32_t w, std::uint32_t h, std::size_t pitch, int frame) {
    Bytes px(pitch * h, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[y * pitch + x * 4];
            p[0] = static_cast<std::uint8_t>(60 + y * 120 / h);
            p[1] = static_cast<std::uint8_t>(90 + x * 100 / w);
            p[2] = 140;
            p[3] = 255;
            if (x > w / 8 && x < w / 2 && y > h / 8 && y < h / 2) {
                const bool ink = (y / 3) % 4 == 0 && (x / 2) % 5 != 0;
                p[0] = p[1] = p[2] = ink ? 30 : 245;
            }
            const std::uint32_t bx = (static_cast<std::uint32_t>(frame) * 8) % (w - 32);
            if (x >= bx && x < bx + 32 && y >= h - 48 && y < h - 16) {
                p[0] = 20;
                p[1] = 200;
                p[2] = 240;
            }
        }
    return px;
}

struct Decoder {
    Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
        frame = av_frame_alloc();
    }
    ~Decoder() {
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
    // Decodes one access unit; true when it gave a picture.
    bool decode(const Bytes& au) {
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, static_cast<int>(au.size()));
        std::memcpy(pkt->data, au.data(), au.size());
        const int sent = avcodec_send_packet(ctx, pkt);
        av_packet_free(&pkt);
        if (sent < 0) return false;
        return avcodec_receive_frame(ctx, frame) == 0;
    }
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
};

double psnr(const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b, std::size_t b_stride, std::size_t w,
            std::size_t h) {
    double se = 0;
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const double d = double(a[y * a_stride + x]) - double(b[y * b_stride + x]);
            se += d * d;
        }
    const double mse = se / double(w * h);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

mf::EncoderInput input_of(const Bytes& px, std::uint32_t w, std::uint32_t h, std::size_t pitch, int n) {
    return {std::chrono::milliseconds(33 * n), px, pitch, w, h};
}

// The first unit of a type in an access unit.
Bytes unit_of(const Bytes& au, int type) {
    for (auto u : ravlon_video::nal_units(au))
        if ((u[0] & 0x1F) == type) return Bytes(u.begin(), u.end());
    return {};
}
Bytes sps_of(const Bytes& au) { return unit_of(au, 7); }

// entropy_coding_mode_flag of a PPS whose two ids are 0 (bits "1", "1", then the flag).
bool cabac(const Bytes& pps) { return pps.size() >= 2 && (pps[1] & 0xE0) == 0xE0; }

// What an SPS says of its pictures' colours, read as a decoder reads it.
struct SignalType {
    bool vui = false, present = false, full_range = true, description = false;
    unsigned format = 0, primaries = 0, transfer = 0, matrix = 0;
};

class Bits {
public:
    // The unit without its header byte and its emulation-prevention bytes.
    explicit Bits(const Bytes& nal) {
        int zeros = 0;
        for (std::size_t i = 1; i < nal.size(); ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(nal[i]);
        }
    }
    unsigned u(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos_) {
            if (pos_ / 8 >= rbsp_.size()) throw std::out_of_range("SPS ended early");
            v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
        }
        return v;
    }
    unsigned ue() {
        int zeros = 0;
        while (u(1) == 0) ++zeros;
        return (1u << zeros) - 1 + u(zeros);
    }
    void se() { ue(); }

private:
    Bytes rbsp_;
    std::size_t pos_ = 0;
};

SignalType signal_type_of(const Bytes& sps) {
    Bits b(sps);
    const unsigned profile = b.u(8);
    b.u(16);  // constraint flags, level
    b.ue();   // seq_parameter_set_id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
        if (b.ue() == 3) b.u(1);
        b.ue();
        b.ue();
        b.u(1);
        if (b.u(1)) throw std::runtime_error("scaling lists are not read here");
    }
    b.ue();  // log2_max_frame_num_minus4
    if (const unsigned poc = b.ue(); poc == 0) {
        b.ue();
    } else if (poc == 1) {
        b.u(1);
        b.se();
        b.se();
        for (unsigned n = b.ue(); n > 0; --n) b.se();
    }
    b.ue();  // max_num_ref_frames
    b.u(1);
    b.ue();  // width and height in macroblocks
    b.ue();
    if (b.u(1) == 0) b.u(1);  // frame_mbs_only, else mb_adaptive_frame_field
    b.u(1);
    if (b.u(1))
        for (int i = 0; i < 4; ++i) b.ue();  // cropping
    SignalType t;
    t.vui = b.u(1) == 1;
    if (!t.vui) return t;
    if (b.u(1) && b.u(8) == 255) b.u(32);  // aspect ratio
    if (b.u(1)) b.u(1);                    // overscan
    t.present = b.u(1) == 1;
    if (!t.present) return t;
    t.format = b.u(3);
    t.full_range = b.u(1) == 1;
    t.description = b.u(1) == 1;
    if (t.description) {
        t.primaries = b.u(8);
        t.transfer = b.u(8);
        t.matrix = b.u(8);
    }
    return t;
}

TEST(Encoder, RefusesSizesBeforeTouchingTheLibrary) {
    struct Row {
        std::uint32_t w, h;
        const char* text;
    };
    const Row rows[] = {
        {1921, 1080, "udda eller noll mått: 1921×1080"},
        {1920, 0, "udda eller noll mått: 1920×0"},
        {0, 0, "udda eller noll mått: 0×0"},
        {8, 8, "OpenH264 kodar inte bilder under 16 bildpunkter: 8×8"},
        {16, 14, "OpenH264 kodar inte bilder under 16 bildpunkter: 16×14"},
    };
    for (const Row& row : rows) {
        auto enc = mf::new_h264_encoder(row.w, row.h, {});
        ASSERT_FALSE(enc) << row.w << "×" << row.h;
        EXPECT_EQ(enc.error().display(), row.text);
    }
    EXPECT_TRUE(mf::new_h264_encoder(1921, 1080, {}).error().is<mf::VideoError::OddOrZeroSize>());
    // Beyond the library's largest picture: the build fails, and the stream falls back
    // to tiles. The library's complaint reaches our log, not stderr.
    rlog::Capture capture;
    auto big = mf::new_h264_encoder(5120, 2880, {});
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().is<mf::VideoError::Failure>()) << big.error().display();
    EXPECT_EQ(big.error().display(), "OpenH264 InitializeExt gav 1");
    const auto lines = capture.find("meddelande från OpenH264");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].target, "ravlon_video::mf");
    EXPECT_EQ(lines[0].level, rlog::Level::Debug);
    EXPECT_FALSE(lines[0].get("text").empty());
    EXPECT_NE(lines[0].get("text").back(), '\n');
}

TEST(Encoder, ProbeSizeBuilds) {
    auto enc = mf::new_h264_encoder(1920, 1080, {30, 2000, 0, 70, mf::RateControlMode::Cbr, true});
    ASSERT_TRUE(enc) << enc.error().display();
    EXPECT_EQ(enc->width(), 1920u);
    EXPECT_EQ(enc->kbps(), 2000u);
    EXPECT_FALSE(enc->hardware());
    ASSERT_TRUE(enc->sequence_header().has_value());
    EXPECT_TRUE(ravlon_video::contains_nal_type(*enc->sequence_header(), 8));
    const Bytes sps = sps_of(*enc->sequence_header());
    ASSERT_GE(sps.size(), 4u);
    EXPECT_EQ(sps[1], 100);
    EXPECT_LE(sps[3], 52);
}

TEST(Encoder, InputChecks) {
    auto enc = mf::new_h264_encoder(64, 48, {});
    ASSERT_TRUE(enc);
    const Bytes small = screen(62, 48, 62 * 4, 0);
    auto r = mf::encode_frame(*enc, input_of(small, 62, 48, 62 * 4, 0), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "udda eller noll mått: 62×48");

    Bytes short_buf = screen(64, 48, 64 * 4, 0);
    short_buf.pop_back();
    r = mf::encode_frame(*enc, input_of(short_buf, 64, 48, 64 * 4, 0), false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<mf::VideoError::Failure>());

    // A larger picture has its top-left area encoded.
    const Bytes large = screen(80, 50, 80 * 4 + 16, 0);
    r = mf::encode_frame(*enc, input_of(large, 80, 50, 80 * 4 + 16, 0), false);
    ASSERT_TRUE(r && *r) << (r ? "no frame" : r.error().display());
    Decoder dec;
    ASSERT_TRUE(dec.decode((*r)->data));
    EXPECT_EQ(dec.frame->width, 64);
    EXPECT_EQ(dec.frame->height, 48);
}

void high_profile_round_trip(const mf::EncoderSettings& settings);

// High profile, the parameter sets before every IDR, forced IDRs, and a picture
// FFmpeg decodes back close to what went in.
TEST(Encoder, HighProfileKeyframesOnDemandAndRoundTrip) {
    high_profile_round_trip({30, 4000, 0, 70, mf::RateControlMode::Cbr, true});
}

void high_profile_round_trip(const mf::EncoderSettings& settings) {
    constexpr std::uint32_t w = 320, h = 240;
    constexpr std::size_t pitch = w * 4 + 32;
    auto enc = mf::new_h264_encoder(w, h, settings);
    ASSERT_TRUE(enc) << enc.error().display();
    Decoder dec;
    for (int n = 0; n < 8; ++n) {
        const Bytes px = screen(w, h, pitch, n);
        const bool force = n == 5;
        auto r = mf::encode_frame(*enc, input_of(px, w, h, pitch, n), force);
        ASSERT_TRUE(r) << r.error().display();
        ASSERT_TRUE(r->has_value()) << "frame " << n;
        const mf::EncodedFrame& f = **r;
        const bool idr_expected = n == 0 || n == 5;
        EXPECT_EQ(f.keyframe, idr_expected) << "frame " << n;
        EXPECT_EQ(mf::has_idr_and_sps(f.data), idr_expected) << "frame " << n;
        EXPECT_EQ(ravlon_video::contains_nal_type(f.data, 8), idr_expected) << "frame " << n;
        if (idr_expected) {
            const Bytes sps = sps_of(f.data);
            ASSERT_GE(sps.size(), 4u);
            EXPECT_EQ(sps[1], 100) << "profile_idc: High";
            EXPECT_LE(sps[3], 52) << "level within the offer's 5.2";
            EXPECT_TRUE(cabac(unit_of(f.data, 8)));
            // The first unit of the access unit is the SPS.
            EXPECT_EQ(f.data[4] & 0x1F, 7);
        }
        ASSERT_TRUE(dec.decode(f.data)) << "frame " << n;
        EXPECT_EQ(dec.ctx->profile, FF_PROFILE_H264_HIGH);
        ASSERT_EQ(dec.frame->format, AV_PIX_FMT_YUV420P);

        // Against our own exact conversion of the same picture.
        Bytes nv12(w * h * 3 / 2);
        ravlon_video::farg::BandPool pool(2);
        ASSERT_TRUE(ravlon_video::farg::bgra_to_nv12_parallel(px, pitch, w, h, nv12, pool));
        const double y_psnr = psnr(nv12.data(), w, dec.frame->data[0], dec.frame->linesize[0], w, h);
        Bytes u(w / 2 * h / 2);
        for (std::size_t i = 0; i < u.size(); ++i) u[i] = nv12[w * h + 2 * i];
        const double u_psnr = psnr(u.data(), w / 2, dec.frame->data[1], dec.frame->linesize[1], w / 2, h / 2);
        EXPECT_GE(y_psnr, 40.0) << "frame " << n;
        EXPECT_GE(u_psnr, 40.0) << "frame " << n;
    }
}

// A new bitrate means a new encoder; its first frame is an IDR with its parameter
// sets, and the receiver's decoder goes on decoding across the change.
TEST(Encoder, RebuiltForANewBitrate) {
    constexpr std::uint32_t w = 192, h = 128;
    Decoder dec;
    int n = 0;
    for (std::uint32_t kbps : {2000u, 1500u}) {
        auto enc = mf::new_h264_encoder(w, h, {30, kbps, 0, 70, mf::RateControlMode::Cbr, true});
        ASSERT_TRUE(enc);
        EXPECT_EQ(enc->kbps(), kbps);
        for (int k = 0; k < 3; ++k, ++n) {
            const Bytes px = screen(w, h, w * 4, n);
            auto r = mf::encode_frame(*enc, input_of(px, w, h, w * 4, n), false);
            ASSERT_TRUE(r && *r);
            EXPECT_EQ((*r)->keyframe, k == 0) << kbps << " frame " << k;
            EXPECT_EQ(mf::has_idr_and_sps((*r)->data), k == 0);
            EXPECT_TRUE(dec.decode((*r)->data)) << kbps << " frame " << k;
        }
    }
}

TEST(Encoder, OtherModesAndBaseline) {
    struct Row {
        mf::RateControlMode mode;
        bool high;
        int profile;
    };
    const Row rows[] = {{mf::RateControlMode::LowDelayVbr, true, 100},
                        {mf::RateControlMode::Quality, true, 100},
                        {mf::RateControlMode::Cbr, false, 66}};
    for (const Row& row : rows) {
        auto enc = mf::new_h264_encoder(64, 64, {30, 1000, 50, 90, row.mode, row.high});
        ASSERT_TRUE(enc);
        const Bytes px = screen(64, 64, 256, 0);
        auto r = mf::encode_frame(*enc, input_of(px, 64, 64, 256, 0), false);
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(sps_of((*r)->data)[1], row.profile);
        EXPECT_EQ(cabac(unit_of((*r)->data, 8)), row.high);
        Decoder dec;
        EXPECT_TRUE(dec.decode((*r)->data));
    }
}

// Given only the areas that changed, the encoder converts just their rows
// and must produce the same stream as when it converts every picture whole;
// marks on odd rows and columns check that the chroma row pairs are kept.
TEST(Encoder, ChangedAreasGiveTheSameStreamAsWholePictures) {
    constexpr std::uint32_t w = 320, h = 240;
    constexpr std::size_t pitch = w * 4 + 16;
    auto whole = mf::new_h264_encoder(w, h, {30, 3000, 0, 70, mf::RateControlMode::Cbr, true});
    auto partial = mf::new_h264_encoder(w, h, {30, 3000, 0, 70, mf::RateControlMode::Cbr, true});
    ASSERT_TRUE(whole && partial);
    Bytes px = screen(w, h, pitch, 0);
    auto mark = [&](std::uint32_t x, std::uint32_t y, std::uint32_t mw, std::uint32_t mh, int n) {
        for (std::uint32_t r = y; r < y + mh; ++r)
            for (std::uint32_t c = x; c < x + mw; ++c) {
                std::uint8_t* p = &px[r * pitch + c * 4];
                p[0] = static_cast<std::uint8_t>(40 * n);
                p[1] = static_cast<std::uint8_t>(255 - 30 * n);
                p[2] = static_cast<std::uint8_t>(17 * n);
            }
        return mf::ChangedArea{x, y, mw, mh};
    };
    for (int n = 0; n < 8; ++n) {
        std::vector<mf::ChangedArea> changed;
        if (n > 0) {
            changed.push_back(mark(101, 37 + static_cast<std::uint32_t>(n), 5, 3, n));  // odd rows and columns
            changed.push_back(mark(8, h - 1, 3, 1, n));                                 // the last row alone
            if (n % 3 == 0) changed.push_back(mark(0, 120, w, 2, n));                   // whole rows
        }
        auto a = mf::encode_frame(*whole, input_of(px, w, h, pitch, n), false);
        mf::EncoderInput in = input_of(px, w, h, pitch, n);
        if (n > 0) in.changed = std::span<const mf::ChangedArea>(changed);
        auto b = mf::encode_frame(*partial, in, false);
        ASSERT_TRUE(a && *a && b && *b) << "frame " << n;
        EXPECT_EQ((*a)->data, (*b)->data) << "frame " << n;
    }
}

// Above 1920 × 1080 a picture is cut into slices encoded side by side; up to
// there it stays one slice on the calling thread.
TEST(Encoder, LargePicturesAreEncodedInSlices) {
    const struct {
        std::uint32_t w, h, threads_asked, processors, slices;
    } rows[] = {
        {1920, 1080, 0, 8, 1},
        {2560, 1440, 2, 0, 2},
        {3840, 2160, 4, 0, 4},
        // Left to the size: one per processor the process may run on, at most four.
        {2560, 1440, 0, 2, 2},
        {3840, 2160, 0, 1, 1},
        {3840, 2160, 0, 3, 3},
        {3840, 2160, 0, 16, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.w << "x" << row.h << " threads " << row.threads_asked << " processors "
                                        << row.processors);
        mf::EncoderSettings settings{30, 6000, 0, 70, mf::RateControlMode::Cbr, true};
        settings.threads = row.threads_asked;
        settings.processors = row.processors;
        auto enc = mf::new_h264_encoder(row.w, row.h, settings);
        ASSERT_TRUE(enc) << enc.error().display();
        EXPECT_EQ(enc->threads(), row.slices);
        const Bytes px = screen(row.w, row.h, row.w * 4, 0);
        auto r = mf::encode_frame(*enc, input_of(px, row.w, row.h, row.w * 4, 0), false);
        ASSERT_TRUE(r && *r);
        std::uint32_t idr_slices = 0;
        for (auto u : ravlon_video::nal_units((*r)->data))
            if ((u[0] & 0x1F) == 5) ++idr_slices;
        EXPECT_EQ(idr_slices, row.slices);
        Decoder dec;
        EXPECT_TRUE(dec.decode((*r)->data));
    }
    // Left to the size, a 4K encoder takes more than one slice wherever there is more than one processor.
    auto big = mf::new_h264_encoder(3840, 2160, {30, 6000, 0, 70, mf::RateControlMode::Cbr, true});
    ASSERT_TRUE(big);
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(big->threads(), 1u);
    }
}

}  // namespace

namespace {

// Every decoder must learn from the stream itself that the pictures are BT.601
// in limited range (how they are converted), whatever the profile or size:
// one that guesses takes BT.709 for screen sizes and shifts every colour.
TEST(Encoder, SpsSaysBt601LimitedRange) {
    struct Row {
        std::uint32_t w, h;
        bool high;
    };
    const Row rows[] = {{1920, 1080, true}, {1280, 720, false}, {320, 240, true}, {64, 48, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.w << "×" << row.h << (row.high ? " High" : " Baseline"));
        auto enc = mf::new_h264_encoder(row.w, row.h, {30, 2000, 0, 70, mf::RateControlMode::Cbr, row.high});
        ASSERT_TRUE(enc) << enc.error().display();
        const Bytes px = screen(row.w, row.h, row.w * 4, 0);
        auto r = mf::encode_frame(*enc, input_of(px, row.w, row.h, row.w * 4, 0), false);
        ASSERT_TRUE(r && *r);
        for (const Bytes& sps : {sps_of((*r)->data), sps_of(*enc->sequence_header())}) {
            const SignalType t = signal_type_of(sps);
            EXPECT_TRUE(t.vui);
            EXPECT_TRUE(t.present);
            EXPECT_FALSE(t.full_range);
            EXPECT_TRUE(t.description);
            EXPECT_EQ(t.primaries, 6u);
            EXPECT_EQ(t.transfer, 6u);
            EXPECT_EQ(t.matrix, 6u);
        }
        // And FFmpeg reads it so.
        Decoder dec;
        ASSERT_TRUE(dec.decode((*r)->data));
        EXPECT_EQ(dec.frame->color_range, AVCOL_RANGE_MPEG);
        EXPECT_EQ(dec.frame->color_primaries, AVCOL_PRI_SMPTE170M);
        EXPECT_EQ(dec.frame->color_trc, AVCOL_TRC_SMPTE170M);
        EXPECT_EQ(dec.frame->colorspace, AVCOL_SPC_SMPTE170M);
    }
}

}  // namespace

namespace {

// A bitrate two windows switched at every picture do not fit in at 320 × 240
// (without skipping, 4.5 times as much goes out), and the least a picture keeps
// of its own window then (24-27 dB; of the other window it keeps 10).
constexpr std::uint32_t kSwitchingKbps = 250;
constexpr double kSwitchingPsnrDb = 20.0;

// A picture that shares nothing with the one before: `page` picks the ink, the
// paper and where the stripes fall, like switching between whole windows.
Bytes page(std::uint32_t w, std::uint32_t h, std::size_t pitch, int page) {
    Bytes px(pitch * h, 0);
    const auto k = static_cast<std::uint32_t>(page);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[y * pitch + x * 4];
            const bool ink = ((y + k * 5) / 4) % 3 == 0 && ((x + k * 7) / 3) % 4 != 0;
            const bool box = ((x + k * 13) / 40 + (y + k * 11) / 30) % 2 == 0;
            p[0] = static_cast<std::uint8_t>(ink ? 20 + k * 37 % 60 : box ? 230 - k * 53 % 90 : 40 + k * 71 % 150);
            p[1] = static_cast<std::uint8_t>(ink ? 30 : box ? 120 + k * 29 % 120 : 250 - k * 17 % 100);
            p[2] = static_cast<std::uint8_t>(ink ? 200 - k * 41 % 120 : box ? 60 + k * 19 % 160 : 90);
            p[3] = 255;
        }
    return px;
}

}  // namespace

// A screen whose every picture differs wholly from the last still gets keyframes
// only at the start and where they are asked for, and every picture decodes.
TEST(Encoder, WholeScreenChangesAreNotKeyframes) {
    struct Row {
        const char* name;
        int (*page_of)(int frame);
        std::uint32_t threads;
    };
    // A bitrate that every picture fits in, so that none is skipped.
    const Row rows[] = {
        {"two windows in turn", [](int n) { return n % 2; }, 1},
        {"a new window every frame", [](int n) { return n; }, 1},
        {"a new window every frame, two slices", [](int n) { return n; }, 2},
    };
    constexpr std::uint32_t w = 320, h = 240;
    constexpr std::size_t pitch = w * 4;
    constexpr int frames = 60;
    const auto asked = [](int n) { return n == 20 || n == 45; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        mf::EncoderSettings settings;
        settings.fps = 60;
        settings.kbps = 5000;
        settings.threads = row.threads;
        auto enc = mf::new_h264_encoder(w, h, settings);
        ASSERT_TRUE(enc) << enc.error().display();
        Decoder dec;
        int keyframes = 0;
        for (int n = 0; n < frames; ++n) {
            const Bytes px = page(w, h, pitch, row.page_of(n));
            auto r = mf::encode_frame(*enc, input_of(px, w, h, pitch, n), asked(n));
            ASSERT_TRUE(r) << r.error().display();
            ASSERT_TRUE(r->has_value()) << "frame " << n;
            const mf::EncodedFrame& f = **r;
            keyframes += f.keyframe ? 1 : 0;
            if (n == 0 || asked(n)) {
                EXPECT_TRUE(f.keyframe) << "frame " << n;
                EXPECT_TRUE(mf::has_idr_and_sps(f.data)) << "frame " << n;
            }
            EXPECT_EQ(ravlon_video::contains_nal_type(f.data, 5), f.keyframe) << "frame " << n;
            ASSERT_TRUE(dec.decode(f.data)) << "frame " << n;

            // The decoder shows this picture, not one it was predicted from.
            Bytes nv12(w * h * 3 / 2);
            ravlon_video::farg::BandPool pool(2);
            ASSERT_TRUE(ravlon_video::farg::bgra_to_nv12_parallel(px, pitch, w, h, nv12, pool));
            EXPECT_GE(psnr(nv12.data(), w, dec.frame->data[0], dec.frame->linesize[0], w, h), 25.0) << "frame " << n;
        }
        EXPECT_EQ(keyframes, 3);
    }
}

// Two windows switched at every picture, far more than the bitrate holds even at
// the highest quantiser: the rate control skips pictures rather than go over,
// what goes out is the window of its moment, and a skipped last picture given
// again unchanged comes out once there is room.
TEST(Encoder, RapidSwitchingStaysWithinTheBitrate) {
    constexpr std::uint32_t w = 320, h = 240;
    constexpr std::size_t pitch = w * 4;
    constexpr int kFrames = 90, kSettle = 30;  // the first second carries the first IDR
    for (const std::uint32_t threads : {1U, 2U}) {
        SCOPED_TRACE(testing::Message() << threads << " slices");
        mf::EncoderSettings settings{30, kSwitchingKbps, 0, 70, mf::RateControlMode::Cbr, true};
        settings.threads = threads;
        auto enc = mf::new_h264_encoder(w, h, settings);
        ASSERT_TRUE(enc) << enc.error().display();
        Decoder dec;
        const Bytes windows[] = {page(w, h, pitch, 0), page(w, h, pitch, 1)};
        Bytes nv12[2];
        ravlon_video::farg::BandPool pool(2);
        for (int k = 0; k < 2; ++k) {
            nv12[k].resize(w * h * 3 / 2);
            ASSERT_TRUE(ravlon_video::farg::bgra_to_nv12_parallel(windows[k], pitch, w, h, nv12[k], pool));
        }
        auto shows = [&](int k) { return psnr(nv12[k].data(), w, dec.frame->data[0], dec.frame->linesize[0], w, h); };
        std::size_t bytes = 0;
        int skipped = 0, n = 0;
        bool last_out = false;
        // Switching goes on past `kFrames` until a picture is skipped, so that the
        // last one given is one the receiver has not had.
        for (; (n < kFrames || last_out) && n < kFrames + 60; ++n) {
            auto r = mf::encode_frame(*enc, input_of(windows[n % 2], w, h, pitch, n), false);
            ASSERT_TRUE(r) << r.error().display();
            last_out = r->has_value();
            if (!last_out) {
                EXPECT_NE(n, 0) << "the first picture is a keyframe";
                ++skipped;
                continue;
            }
            if (n >= kSettle) bytes += (*r)->data.size();
            ASSERT_TRUE(dec.decode((*r)->data)) << "frame " << n;
            EXPECT_GE(shows(n % 2), kSwitchingPsnrDb) << "frame " << n;
        }
        const double kbit_s = static_cast<double>(bytes) * 8 / 1000 / ((n - kSettle) / 30.0);
        EXPECT_LE(kbit_s, kSwitchingKbps * 1.1);
        EXPECT_GT(skipped, 0);
        // The last window given again, nothing changed, until it goes out.
        ASSERT_FALSE(last_out);
        const int last = (n - 1) % 2;
        const std::vector<mf::ChangedArea> none;
        for (int k = 0; !last_out && k < 30; ++k, ++n) {
            mf::EncoderInput again = input_of(windows[last], w, h, pitch, n);
            again.changed = std::span<const mf::ChangedArea>(none);
            auto r = mf::encode_frame(*enc, again, false);
            ASSERT_TRUE(r) << r.error().display();
            last_out = r->has_value() && dec.decode((*r)->data);
        }
        ASSERT_TRUE(last_out);
        EXPECT_GE(shows(last), kSwitchingPsnrDb);
    }
}
