// Our encoder → a test packetiser → the frame collector → the decoder → RGBA,
// compared with the source picture.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "ravlon_grund/testing/minne.hpp"
#include "ravlon_transport/bildsamlare/bildsamlare.hpp"
#include "ravlon_video/lib.hpp"
#include "ravlon_video/mf.hpp"

#include "ravlon_view/nv12.hpp"

namespace {

namespace mf = ravlon_video::mf;
namespace bs = ravlon_transport::bildsamlare;
namespace nv12 = ravlon_view::nv12;
using Bytes = std::vector<std::uint8_t>;

// Colour bars over a gradient, with a block that moves by frame: BGRA.
Bytes pattern(std::uint32_t w, std::uint32_t h, int frame) {
    Bytes px(std::size_t{w} * h * 4);
    static const std::uint8_t bars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                            {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
            const auto* bar = bars[x * 8 / w];
            const bool lower = y > h * 2 / 3;
            p[0] = lower ? static_cast<std::uint8_t>(x * 255 / w) : bar[0];
            p[1] = lower ? static_cast<std::uint8_t>(y * 255 / h) : bar[1];
            p[2] = lower ? 128 : bar[2];
            p[3] = 255;
            const std::uint32_t bx = (static_cast<std::uint32_t>(frame) * 16) % (w / 2);
            if (x >= bx && x < bx + 32 && y >= 16 && y < 48) p[0] = p[1] = p[2] = 250;
        }
    return px;
}

struct Packetiser {
    std::size_t mtu = 1000;
    std::uint16_t seq = 65500;  // wraps within the longer runs

    std::vector<bs::RtpPacket> packets(const Bytes& access_unit, std::uint32_t ts) {
        std::vector<bs::RtpPacket> out;
        std::vector<std::span<const std::uint8_t>> params;
        auto emit = [&](Bytes payload) { out.push_back({seq++, ts, false, std::move(payload)}); };
        auto flush_params = [&] {
            if (params.empty()) return;
            Bytes stap{static_cast<std::uint8_t>(0x18 | (params[0][0] & 0x60))};
            for (auto p : params) {
                stap.push_back(static_cast<std::uint8_t>(p.size() >> 8));
                stap.push_back(static_cast<std::uint8_t>(p.size()));
                stap.insert(stap.end(), p.begin(), p.end());
            }
            emit(std::move(stap));
            params.clear();
        };
        for (auto nal : ravlon_video::nal_units(access_unit)) {
            const std::uint8_t type = nal[0] & 0x1F;
            if (type == 7 || type == 8) {
                params.push_back(nal);
                continue;
            }
            flush_params();
            if (nal.size() <= mtu) {
                emit(Bytes(nal.begin(), nal.end()));
                continue;
            }
            for (std::size_t at = 1; at < nal.size(); at += mtu) {
                const std::size_t n = std::min(mtu, nal.size() - at);
                Bytes fu{static_cast<std::uint8_t>((nal[0] & 0x60) | 28), static_cast<std::uint8_t>(type)};
                if (at == 1) fu[1] |= 0x80;
                if (at + n == nal.size()) fu[1] |= 0x40;
                fu.insert(fu.end(), nal.begin() + static_cast<std::ptrdiff_t>(at),
                          nal.begin() + static_cast<std::ptrdiff_t>(at + n));
                emit(std::move(fu));
            }
        }
        flush_params();
        out.back().marker = true;
        return out;
    }
};

// Mean absolute difference of the colour channels (RGBA against BGRA).
double mean_difference(const Bytes& rgba, const Bytes& bgra) {
    double sum = 0;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        sum += std::abs(int(rgba[i]) - int(bgra[i + 2])) + std::abs(int(rgba[i + 1]) - int(bgra[i + 1])) +
               std::abs(int(rgba[i + 2]) - int(bgra[i]));
    }
    return sum / (double(rgba.size()) / 4 * 3);
}

struct RoundTrip {
    std::uint32_t width, height;
    int frames;
    bool shuffle;  // reorder and duplicate packets within each picture
};

void round_trip(const RoundTrip& run) {
    auto encoder = mf::new_h264_encoder(run.width, run.height, {30, 8000, 0, 90, mf::RateControlMode::Cbr, true});
    ASSERT_TRUE(encoder) << encoder.error().display();
    auto decoder = nv12::new_h264_decoder();
    ASSERT_TRUE(decoder) << decoder.error().display();
    Packetiser packetiser;
    bs::Bildsamlare collector;
    std::mt19937 random(7);
    const auto start = std::chrono::steady_clock::now();
    int shown = 0;
    for (int f = 0; f < run.frames; ++f) {
        const Bytes source = pattern(run.width, run.height, f);
        mf::EncoderInput in{std::chrono::milliseconds(33 * f), source, std::size_t{run.width} * 4, run.width,
                            run.height};
        auto encoded = mf::encode_frame(*encoder, in, f == 0);
        ASSERT_TRUE(encoded) << encoded.error().display();
        if (!*encoded) continue;
        auto packets = packetiser.packets((*encoded)->data, static_cast<std::uint32_t>(3000 * f));
        if (run.shuffle && f > 0 && packets.size() > 2) {  // the first packet sets the start
            std::shuffle(packets.begin(), packets.end(), random);
            packets.push_back(packets[packets.size() / 2]);  // a duplicate
        }
        for (auto& p : packets) collector.store(std::move(p), start);
        auto unit = collector.pop_ready();
        ASSERT_TRUE(unit) << "frame " << f;
        EXPECT_EQ(unit->dropped, 0);
        EXPECT_EQ(unit->data, (*encoded)->data);
        auto picture = nv12::decode_frame(*decoder, unit->data, true);
        ASSERT_TRUE(picture) << picture.error().display();
        ASSERT_TRUE(*picture) << "no picture for frame " << f;
        ASSERT_EQ((*picture)->bredd, run.width);
        ASSERT_EQ((*picture)->hojd, run.height);
        ASSERT_EQ((*picture)->rgba.size(), std::size_t{run.width} * run.height * 4);
        EXPECT_LT(mean_difference((*picture)->rgba, source), 6.0) << "frame " << f;
        EXPECT_EQ((*picture)->rgba[3], 255);
        ++shown;
    }
    EXPECT_EQ(shown, run.frames);
    ASSERT_TRUE(decoder->format());
}

TEST(Nv12Decoder, RoundTripThroughTheCollector) {
    const std::vector<RoundTrip> runs = {
        {64, 48, 3, false}, {320, 240, 10, true}, {1920, 1080, 2, true},  // coded as 1088 lines, shown as 1080
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height);
        round_trip(r);
    }
}

bool libavcodec_mapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libavcodec.so") != std::string::npos) return true;
    return false;
}

// The library and the codecs it pulls in come with the first decoder, not
// with the process: only the view's window decodes.
TEST(Nv12Decoder, LibraryComesWithTheFirstDecoder) {
    // A process of its own, so that no earlier test has loaded it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (libavcodec_mapped()) std::exit(1);
            if (!nv12::new_h264_decoder()) std::exit(2);
            std::exit(libavcodec_mapped() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Nv12Decoder, CroppedPictureKeepsTheCodedHeightInTheChromaOffset) {
    auto encoder = mf::new_h264_encoder(1920, 1080, {});
    auto decoder = nv12::new_h264_decoder();
    ASSERT_TRUE(encoder && decoder);
    const Bytes source = pattern(1920, 1080, 0);
    auto encoded = mf::encode_frame(*encoder, {std::chrono::milliseconds(0), source, 1920 * 4, 1920, 1080}, true);
    ASSERT_TRUE(encoded && *encoded);
    auto picture = nv12::decode_frame(*decoder, (*encoded)->data, false);
    ASSERT_TRUE(picture);
    EXPECT_FALSE(*picture);  // no conversion asked for
    ASSERT_TRUE(decoder->format());
    EXPECT_EQ(decoder->format()->hojd, 1080u);
    EXPECT_EQ(decoder->format()->uv_offset, decoder->format()->stride * 1088);
    EXPECT_EQ(decoder->sample_time(), 330'000u);
}

TEST(Nv12Decoder, GarbageIsAnErrorAndTheDecoderGoesOn) {
    auto encoder = mf::new_h264_encoder(64, 48, {});
    auto decoder = nv12::new_h264_decoder();
    ASSERT_TRUE(encoder && decoder);
    const Bytes garbage = {0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x13};
    (void)nv12::decode_frame(*decoder, garbage, true);  // an error or nothing; never a crash
    const Bytes source = pattern(64, 48, 0);
    auto encoded = mf::encode_frame(*encoder, {std::chrono::milliseconds(0), source, 64 * 4, 64, 48}, true);
    ASSERT_TRUE(encoded && *encoded);
    auto picture = nv12::decode_frame(*decoder, (*encoded)->data, true);
    ASSERT_TRUE(picture) << picture.error().display();
    ASSERT_TRUE(*picture);
    EXPECT_LT(mean_difference((*picture)->rgba, source), 6.0);
    EXPECT_EQ(decoder->sample_time(), 660'000u);
}

// Units of a 16 × 16 stream, cut from a real encode and changed by hand.
// A white and a black keyframe (SPS, PPS, IDR) and a P frame after the white one.
const Bytes kWhiteKey = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xD0, 0x0B, 0x8C, 0x8D, 0x4E, 0x40, 0x3C, 0x22,
                         0x11, 0xA8, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C, 0x80, 0x00, 0x00, 0x00, 0x01,
                         0x65, 0xB8, 0x00, 0x04, 0x00, 0x00, 0x09, 0xE4, 0xC5, 0x00, 0x01, 0x18, 0xAC};
const Bytes kBlackKey = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xD0, 0x0B, 0x8C, 0x8D, 0x4E, 0x40, 0x3C, 0x22,
                         0x11, 0xA8, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C, 0x80, 0x00, 0x00, 0x00, 0x01,
                         0x65, 0xB8, 0x00, 0x04, 0x00, 0x00, 0x09, 0xE4, 0xC5, 0x00, 0x01, 0x19, 0xFC};
const Bytes kPFrame = {0x00, 0x00, 0x00, 0x01, 0x61, 0xE0, 0x00, 0x40, 0x00, 0xBE, 0x40, 0x9E, 0xA0};
// The black keyframe behind an SPS that declares one picture of reordering,
// followed by a cut IDR slice whose picture order count is near the top of
// its range: the decoder's output order never comes back to small counts.
const Bytes kStuckUnit = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xD0, 0x0B, 0x8C, 0x8D, 0x4E, 0x40, 0x3C,
                          0x22, 0x11, 0x4A, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C, 0x80, 0x00, 0x00,
                          0x00, 0x01, 0x65, 0xB8, 0x00, 0x04, 0x00, 0x00, 0x09, 0xE4, 0xC5, 0x00, 0x01,
                          0x19, 0xFC, 0x00, 0x00, 0x00, 0x01, 0x65, 0xB8, 0x00, 0x05};
// The black keyframe behind an SPS that declares five pictures of reordering.
const Bytes kLateUnit = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xD0, 0x0B, 0x8C, 0x8D, 0x4E, 0x40, 0x3C, 0x22,
                         0x11, 0x31, 0xA0, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C, 0x80, 0x00, 0x00, 0x00,
                         0x01, 0x65, 0xB8, 0x00, 0x04, 0x00, 0x00, 0x09, 0xE4, 0xC5, 0x00, 0x01, 0x19, 0xFC};

TEST(Nv12Decoder, EveryKeyframeAfterABadUnitShowsItsOwnPictureAtOnce) {
    struct Case {
        const char* name;
        std::vector<Bytes> before;
    };
    const Case cases[] = {
        {"a unit whose order count never comes back", {kWhiteKey, kPFrame, kStuckUnit}},
        {"a unit that declares five pictures of reordering", {kWhiteKey, kLateUnit}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = nv12::new_h264_decoder();
        ASSERT_TRUE(decoder);
        for (const auto& unit : c.before) ASSERT_TRUE(nv12::decode_frame(*decoder, unit, true));
        // White and black in turn: a picture late by any number of units shows the wrong one.
        for (int i = 0; i < 40; ++i) {
            const bool white = i % 2 == 0;
            auto picture = nv12::decode_frame(*decoder, white ? kWhiteKey : kBlackKey, true);
            ASSERT_TRUE(picture) << picture.error().display();
            ASSERT_TRUE(*picture) << "keyframe " << i << " gave no picture";
            ASSERT_EQ((*picture)->bredd, 16u);
            const std::uint8_t red = (*picture)->rgba[0];
            EXPECT_EQ(red > 128, white) << "keyframe " << i << " showed another unit's picture";
        }
    }
}

// Bits into one NAL unit, with its emulation prevention bytes.
struct BitWriter {
    std::vector<bool> bits;
    void u(unsigned n, std::uint64_t v) {
        for (unsigned i = n; i-- > 0;) bits.push_back(((v >> i) & 1U) != 0);
    }
    void ue(std::uint64_t v) {
        unsigned n = 0;
        while (((v + 1) >> (n + 1)) != 0) ++n;
        u(n, 0);
        u(n + 1, v + 1);
    }
    void se(std::int64_t v) { ue(v > 0 ? static_cast<std::uint64_t>(2 * v - 1) : static_cast<std::uint64_t>(-2 * v)); }
    Bytes nal(std::uint8_t header) {
        u(1, 1);
        while (bits.size() % 8 != 0) bits.push_back(false);
        Bytes out{0, 0, 0, 1, header};
        unsigned zeros = 0;
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            std::uint8_t b = 0;
            for (std::size_t j = 0; j < 8; ++j) b = static_cast<std::uint8_t>((b << 1) | (bits[i + j] ? 1 : 0));
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
};

// What a hand-made SPS says.
struct Sequence {
    Sequence(std::uint32_t w = 64, std::uint32_t h = 48, std::uint32_t refs = 1)
        : width(w), height(h), references(refs) {}
    std::uint32_t width, height;
    std::uint32_t references;
    std::uint8_t profile = 66;                      // baseline
    int chroma = -1;                                // chroma_format_idc, written when not −1
    std::uint32_t bits = 8;                         // luma and chroma, written with chroma_format_idc
    std::uint32_t crop_right = 0, crop_bottom = 0;  // in crop units
    std::optional<std::uint32_t> reorder;           // a VUI that restricts reordering
};

// The chroma fields are written for the profiles the decoder's library reads them for.
Sequence with_profile(Sequence s, std::uint8_t profile, bool chroma_fields) {
    s.profile = profile;
    s.chroma = chroma_fields ? 1 : -1;
    return s;
}

Bytes sps_of(const Sequence& q) {
    BitWriter sps;
    sps.u(8, q.profile);
    sps.u(8, 0);
    sps.u(8, 52);  // level
    sps.ue(0);     // id
    if (q.chroma >= 0) {
        sps.ue(static_cast<std::uint64_t>(q.chroma));
        if (q.chroma == 3) sps.u(1, 0);  // no separate colour planes
        sps.ue(q.bits - 8);              // luma and chroma bit depths
        sps.ue(q.bits - 8);
        sps.u(1, 0);
        sps.u(1, 0);  // no scaling matrices
    }
    sps.ue(0);  // log2_max_frame_num − 4
    sps.ue(2);  // picture order by frame number
    sps.ue(q.references);
    sps.u(1, 0);
    sps.ue(q.width / 16 - 1);
    sps.ue(q.height / 16 - 1);
    sps.u(1, 1);  // frames only
    sps.u(1, 1);  // direct 8x8
    sps.u(1, q.crop_right + q.crop_bottom > 0 ? 1 : 0);
    if (q.crop_right + q.crop_bottom > 0) {
        sps.ue(0);
        sps.ue(q.crop_right);
        sps.ue(0);
        sps.ue(q.crop_bottom);
    }
    sps.u(1, q.reorder ? 1 : 0);
    if (q.reorder) {
        sps.u(8, 0);  // no aspect, overscan, signal type, chroma location, timing, HRDs, picture structure
        sps.u(1, 1);  // bitstream restriction
        sps.u(1, 1);
        sps.ue(2);
        sps.ue(1);
        sps.ue(16);
        sps.ue(16);
        sps.ue(*q.reorder);
        sps.ue(std::max(*q.reorder, q.references));
    }
    return sps.nal(0x67);
}

// A keyframe whose one slice holds a single grey macroblock: a few bytes, yet
// a decoder makes its whole picture for it.
Bytes keyframe_of(const Sequence& q) {
    BitWriter pps;
    pps.ue(0);
    pps.ue(0);
    pps.u(1, 0);
    pps.u(1, 0);
    pps.ue(0);
    pps.ue(0);
    pps.ue(0);
    pps.u(1, 0);
    pps.u(2, 0);
    pps.se(0);
    pps.se(0);
    pps.se(0);
    pps.u(1, 1);  // deblocking control present
    pps.u(1, 0);
    pps.u(1, 0);
    BitWriter idr;
    idr.ue(0);    // first macroblock
    idr.ue(7);    // I slice
    idr.ue(0);    // PPS id
    idr.u(4, 0);  // frame number
    idr.ue(0);    // IDR id
    idr.u(1, 0);
    idr.u(1, 0);
    idr.se(0);                                                        // QP delta
    idr.ue(1);                                                        // no deblocking
    idr.ue(3);                                                        // I_16x16, DC prediction, no coded blocks
    if (q.chroma == -1 || q.chroma == 1 || q.chroma == 2) idr.ue(0);  // chroma DC prediction
    idr.se(0);                                                        // QP delta
    idr.u(1, 1);                                                      // no DC coefficients
    if (q.chroma == 3) idr.u(2, 3);                                   // nor in Cb and Cr, coded as luma
    Bytes out = sps_of(q);
    for (const Bytes& more : {pps.nal(0x68), idr.nal(0x65)}) out.insert(out.end(), more.begin(), more.end());
    return out;
}

Bytes keyframe_of(std::uint32_t width, std::uint32_t height, std::uint32_t references = 1) {
    return keyframe_of(Sequence{width, height, references});
}

// A P picture of `q`'s keyframe that skips every macroblock; a reference, or
// not (then the one after it must be).
Bytes skipped_of(const Sequence& q, std::uint32_t frame_num, bool reference) {
    BitWriter p;
    p.ue(0);  // first macroblock
    p.ue(5);  // P slice
    p.ue(0);  // PPS id
    p.u(4, frame_num % 16);
    p.u(1, 0);                                            // the PPS's one reference
    p.u(1, 0);                                            // no list changes
    if (reference) p.u(1, 0);                             // sliding window
    p.se(0);                                              // QP delta
    p.ue(1);                                              // no deblocking
    p.ue(std::uint64_t{q.width / 16} * (q.height / 16));  // all skipped
    return p.nal(reference ? 0x61 : 0x01);
}

// An SPS of 7680 × 4320 with 16 references, 11 bytes that end right after its
// picture size with no stop bit: a decoder that reads on finds zeros.
Bytes cut_sps() {
    BitWriter sps;
    sps.u(8, 66);
    sps.u(8, 0);
    sps.u(8, 52);
    sps.ue(3);  // id
    sps.ue(3);  // log2_max_frame_num − 4
    sps.ue(0);  // picture order by count
    sps.ue(1);
    sps.ue(16);  // references
    sps.u(1, 0);
    sps.ue(7680 / 16 - 1);
    sps.ue(4320 / 32 - 1);  // in field pairs, as the missing frames-only bit reads
    EXPECT_EQ(sps.bits.size(), 80u);
    Bytes out = sps.nal(0x67);
    out.resize(4 + 11);  // the stop bit's byte goes
    return out;
}

TEST(Nv12Decoder, AHandMadeKeyframeGivesItsPicture) {
    auto decoder = nv12::new_h264_decoder();
    ASSERT_TRUE(decoder);
    auto picture = nv12::decode_frame(*decoder, keyframe_of(64, 48), true);
    ASSERT_TRUE(picture) << picture.error().display();
    ASSERT_TRUE(*picture);
    EXPECT_EQ((*picture)->bredd, 64u);
    EXPECT_EQ((*picture)->hojd, 48u);
}

// No screen is 8192 × 8192: a few hundred bytes must not cost the frames,
// the NV12 and RGBA copies of such a picture (over 400 MB).
TEST(Nv12Decoder, APictureNoScreenHasNeverReachesTheDecoder) {
    auto decoder = nv12::new_h264_decoder();
    ASSERT_TRUE(decoder);
    const double before = ravlon_grund::testing::resident_mib();
    for (int i = 0; i < 3; ++i) {
        auto picture = nv12::decode_frame(*decoder, keyframe_of(8192, 8192), true);
        ASSERT_FALSE(picture);
        EXPECT_NE(picture.error().display().find("större än en skärm: 8192×8192"), std::string::npos)
            << picture.error().display();
    }
    EXPECT_LT(ravlon_grund::testing::resident_mib() - before, 32.0);
    // The decoder goes on with a stream that fits.
    auto picture = nv12::decode_frame(*decoder, keyframe_of(64, 48), true);
    ASSERT_TRUE(picture) << picture.error().display();
    EXPECT_TRUE(*picture);
}

// What the decoder may hold admits a 7680 × 4320 screen with one reference,
// 3840 × 2160 with 13, 1920 × 1080 with all 16 and as many held back.
TEST(Nv12Decoder, TheBoundIsTheLargestScreenAndWhatTheDecoderHoldsForIt) {
    struct Row {
        std::uint64_t width, height, references, reorder;
        bool fits;
    };
    const Row rows[] = {
        {1920, 1088, 16, 16, true}, {3840, 2160, 13, 0, true}, {3840, 2160, 14, 0, false}, {7680, 4320, 1, 0, true},
        {7680, 4320, 2, 0, false},  {7680, 4320, 0, 1, true},  {7680, 4320, 1, 1, false},  {7680, 4320, 5, 0, false},
        {8192, 8192, 1, 0, false},  {8208, 1088, 1, 0, false}, {1088, 8208, 1, 0, false},  {8192, 4048, 1, 0, true},
        {8192, 4064, 1, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << " with " << r.references << "+" << r.reorder);
        EXPECT_EQ(nv12::fits_a_screen({r.width, r.height, r.references, r.reorder}),
                  r.fits ? nv12::Fit::Fits : nv12::Fit::LargerThanAScreen);
    }
}

// What libavcodec holds for a stream admitted at the bound stays within what
// decoder_bytes reckons: its references filled, then a picture that is not
// one (kept beside them to conceal errors with) and one more. In a process of
// its own, whose heap holds nothing of earlier tests.
TEST(Nv12Decoder, WhatTheDecoderHoldsStaysWithinItsReckoning) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const Sequence q = with_profile({3840, 2160, 13}, 100, true);
            const Bytes sps = sps_of(q);
            const auto size = ravlon_video::sequence_size(std::span(sps).subspan(4));
            if (!size || nv12::fits_a_screen(*size) != nv12::Fit::Fits) std::exit(2);
            auto decoder = nv12::new_h264_decoder();
            if (!decoder) std::exit(3);
            std::vector<Bytes> units{keyframe_of(q)};
            for (std::uint32_t n = 1; n <= q.references; ++n) units.push_back(skipped_of(q, n, true));
            units.push_back(skipped_of(q, q.references + 1, false));
            units.push_back(skipped_of(q, q.references + 1, true));
            const double before = ravlon_grund::testing::resident_mib();
            double most = before;
            for (const Bytes& unit : units) {
                if (!nv12::decode_frame(*decoder, unit, false)) std::exit(4);
                most = std::max(most, ravlon_grund::testing::resident_mib());
            }
            const double reckoned = static_cast<double>(nv12::decoder_bytes(*size)) / (1 << 20);
            std::fprintf(stderr, "held %.1f MiB, reckoned %.1f MiB\n", most - before, reckoned);
            // A few MiB of the process's own beside the decoder's.
            std::exit(most - before < reckoned + 4 && most - before > reckoned * 0.8 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "held");
}

TEST(Nv12Decoder, ShownSizeShrinksToTheViewKeepingTheAspect) {
    struct Row {
        std::uint32_t width, height;
        ravlon_view::yta::ViewSize fit;
        std::uint32_t want_width, want_height;
    };
    const Row rows[] = {
        {3840, 2160, {1920, 1080}, 1920, 1080}, {1280, 720, {1920, 1080}, 1280, 720},
        {3840, 2160, {1000, 1000}, 1000, 563},  {1080, 1920, {1000, 1000}, 562, 1000},
        {2000, 1000, {1001, 1000}, 1000, 500},  {2000, 1000, {0, 0}, 2000, 1000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << " in " << r.fit.width << "x" << r.fit.height);
        EXPECT_EQ(nv12::shown_size(r.width, r.height, r.fit), std::pair(r.want_width, r.want_height));
    }
}

// The picture comes at the view's size, each pixel the mean of the ones it
// stands for, into the buffer given.
TEST(Nv12Decoder, ConvertsAtTheViewsSizeIntoTheBufferGiven) {
    constexpr std::uint32_t kW = 640, kH = 360;
    auto encoder = mf::new_h264_encoder(kW, kH, {30, 8000, 0, 90, mf::RateControlMode::Cbr, true});
    auto decoder = nv12::new_h264_decoder();
    ASSERT_TRUE(encoder && decoder);
    const Bytes source = pattern(kW, kH, 0);
    auto encoded = mf::encode_frame(*encoder, {std::chrono::milliseconds(0), source, kW * 4, kW, kH}, true);
    ASSERT_TRUE(encoded && *encoded);
    nv12::Conversion conversion;
    conversion.fit = ravlon_view::yta::ViewSize{320, 320};
    conversion.buffer.reserve(std::size_t{kW} * kH * 4);
    const std::uint8_t* buffer = conversion.buffer.data();
    auto picture = nv12::decode_frame(*decoder, (*encoded)->data, true, std::move(conversion));
    ASSERT_TRUE(picture) << picture.error().display();
    ASSERT_TRUE(*picture);
    const auto& p = **picture;
    EXPECT_EQ(std::pair(p.bredd, p.hojd), std::pair(320u, 180u));
    EXPECT_EQ(std::pair(p.source_width, p.source_height), std::pair(kW, kH));
    ASSERT_EQ(p.rgba.size(), std::size_t{320} * 180 * 4);
    EXPECT_EQ(p.rgba.data(), buffer);
    // Against the source's 2 × 2 means.
    Bytes means(std::size_t{320} * 180 * 4);
    for (std::uint32_t y = 0; y < 180; ++y)
        for (std::uint32_t x = 0; x < 320; ++x)
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (std::uint32_t dy = 0; dy < 2; ++dy)
                    for (std::uint32_t dx = 0; dx < 2; ++dx)
                        sum += source[((std::size_t{2 * y + dy}) * kW + 2 * x + dx) * 4 + c];
                means[(std::size_t{y} * 320 + x) * 4 + c] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
    EXPECT_LT(mean_difference(p.rgba, means), 6.0);
    EXPECT_EQ(p.rgba[3], 255);
}

// An SPS that asks for more than a screen costs nothing, however it is
// dressed: cut short, in a profile whose fields are read only by some, with
// reordering instead of references, or past a reader that errs (then the
// decoder's own reading of it stops it before a picture is allocated).
std::optional<ravlon_video::SequenceSize> says_it_fits(std::span<const std::uint8_t>) {
    return ravlon_video::SequenceSize{64, 48, 1, 0};
}

TEST(Nv12Decoder, ASequenceLargerThanAScreenIsRefusedHoweverItIsWritten) {
    Bytes cut = cut_sps();
    ASSERT_EQ(cut.size(), 4u + 11);
    const Bytes rest = keyframe_of(64, 48);
    cut.insert(cut.end(), rest.begin() + static_cast<std::ptrdiff_t>(sps_of({}).size()), rest.end());
    const Sequence eight_k{7680, 4320, 16};
    Sequence reordering{7680, 4320, 1};
    reordering.reorder = 16;
    struct Case {
        const char* name;
        Bytes unit;
        nv12::SequenceReader read;
        const char* error;
    };
    const Case cases[] = {
        {"cut after its picture size", cut, &ravlon_video::sequence_size, "går inte att läsa hela (11 byte)"},
        {"profile 144 with chroma fields", keyframe_of(with_profile(eight_k, 144, true)), &ravlon_video::sequence_size,
         "större än en skärm: 7680×4320"},
        {"profile 139 without", keyframe_of(with_profile(eight_k, 139, false)), &ravlon_video::sequence_size,
         "större än en skärm: 7680×4320"},
        {"16 pictures of reordering", keyframe_of(reordering), &ravlon_video::sequence_size,
         "större än en skärm: 7680×4320"},
        {"a reader that says it fits", keyframe_of(eight_k), &says_it_fits, "större än en skärm: 7680×4320"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = nv12::new_h264_decoder(c.read);
        ASSERT_TRUE(decoder);
        const double before = ravlon_grund::testing::resident_mib();
        for (int i = 0; i < 3; ++i) {
            auto picture = nv12::decode_frame(*decoder, c.unit, true);
            ASSERT_FALSE(picture) << "a picture of " << (*picture ? (*picture)->bredd : 0);
            EXPECT_NE(picture.error().display().find(c.error), std::string::npos) << picture.error().display();
        }
        EXPECT_LT(ravlon_grund::testing::resident_mib() - before, 32.0);
        auto picture = nv12::decode_frame(*decoder, keyframe_of(64, 48), true);
        ASSERT_TRUE(picture) << picture.error().display();
        EXPECT_TRUE(*picture);
    }
}

// The view shows 8-bit 4:2:0 (monochrome comes as that): a sequence in any
// other form is refused before the decoder holds a picture of it, however
// large, and the decoder goes on with the next keyframe it can show. Past a
// reader that errs, the decoder's own reading refuses it too.
TEST(Nv12Decoder, OnlyTheFormTheViewShowsIsDecoded) {
    struct Row {
        const char* name;
        Sequence sequence;
        std::uint8_t profile;
        int chroma;
        std::uint32_t bits;
        nv12::SequenceReader read;
        bool shown;
    };
    const Row rows[] = {
        {"4:4:4, 14 bits, 7680 × 4320, 5 references", {7680, 4320, 5}, 244, 3, 14, &ravlon_video::sequence_size, false},
        {"4:2:0, 14 bits, 7680 × 4320, 5 references", {7680, 4320, 5}, 244, 1, 14, &ravlon_video::sequence_size, false},
        {"4:2:2, 8 bits", {1280, 720}, 122, 2, 8, &ravlon_video::sequence_size, false},
        {"monochrome, 8 bits", {64, 48}, 100, 0, 8, &ravlon_video::sequence_size, true},
        {"4:2:0, 8 bits", {64, 48}, 100, 1, 8, &ravlon_video::sequence_size, true},
        {"4:4:4, 14 bits, past a reader that reads 4:2:0 at 8 bits", {1280, 720}, 244, 3, 14, &says_it_fits, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Sequence q = r.sequence;
        q.profile = r.profile;
        q.chroma = r.chroma;
        q.bits = r.bits;
        const Bytes sps = sps_of(q);
        const auto size = ravlon_video::sequence_size(std::span(sps).subspan(4));
        ASSERT_TRUE(size);
        EXPECT_EQ(size->chroma_format, static_cast<std::uint64_t>(r.chroma));
        EXPECT_EQ(std::pair(size->luma_bits, size->chroma_bits),
                  std::pair(std::uint64_t{r.bits}, std::uint64_t{r.bits}));
        EXPECT_EQ(nv12::fits_a_screen(*size), r.shown ? nv12::Fit::Fits : nv12::Fit::FormNotShown);
        auto decoder = nv12::new_h264_decoder(r.read);
        ASSERT_TRUE(decoder);
        const double before = ravlon_grund::testing::resident_mib();
        for (int i = 0; i < 3; ++i) {
            auto picture = nv12::decode_frame(*decoder, keyframe_of(q), true);
            if (r.shown) {
                ASSERT_TRUE(picture) << picture.error().display();
                ASSERT_TRUE(*picture);
                EXPECT_EQ(std::pair((*picture)->bredd, (*picture)->hojd), std::pair(q.width, q.height));
                continue;
            }
            ASSERT_FALSE(picture) << "a picture of " << (*picture ? (*picture)->bredd : 0);
            EXPECT_NE(picture.error().display().find("inte 8 bitar 4:2:0"), std::string::npos)
                << picture.error().display();
        }
        EXPECT_LT(ravlon_grund::testing::resident_mib() - before, 32.0);
        auto picture = nv12::decode_frame(*decoder, keyframe_of(with_profile({64, 48}, 100, true)), true);
        ASSERT_TRUE(picture) << picture.error().display();
        ASSERT_TRUE(*picture);
        EXPECT_EQ((*picture)->bredd, 64u);
    }
}

// The reader takes a profile's chroma fields exactly where the library does:
// a keyframe written so decodes at the size the reader reads.
TEST(Nv12Decoder, TheReaderReadsEveryProfileAsTheDecoderDoes) {
    const std::pair<std::uint8_t, bool> profiles[] = {
        {66, false}, {77, false}, {88, false},  {100, true},  {110, true},  {122, true},
        {244, true}, {44, true},  {83, true},   {86, true},   {118, true},  {128, true},
        {138, true}, {144, true}, {139, false}, {134, false}, {135, false},
    };
    for (const auto& [profile, chroma_fields] : profiles) {
        SCOPED_TRACE(testing::Message() << "profile " << int(profile));
        const Sequence q = with_profile({96, 80}, profile, chroma_fields);
        const Bytes sps = sps_of(q);
        const auto size = ravlon_video::sequence_size(std::span(sps).subspan(4));
        ASSERT_TRUE(size);
        EXPECT_EQ(std::pair(size->width, size->height), std::pair(std::uint64_t{96}, std::uint64_t{80}));
        auto decoder = nv12::new_h264_decoder();
        ASSERT_TRUE(decoder);
        auto picture = nv12::decode_frame(*decoder, keyframe_of(q), true);
        ASSERT_TRUE(picture) << picture.error().display();
        ASSERT_TRUE(*picture);
        EXPECT_EQ(std::pair((*picture)->bredd, (*picture)->hojd), std::pair(96u, 80u));
    }
}

// A monochrome picture comes out as 4:2:0 at any size its cropping leaves: one
// to three columns or rows under a smaller view are shown or refused, never a fault.
TEST(Nv12Decoder, NarrowAndLowPicturesAreShownOrRefused) {
    struct Row {
        std::uint32_t width, height, crop_right, crop_bottom;
        std::uint32_t want_width, want_height;  // 0: refused
    };
    const Row rows[] = {
        {16, 1088, 15, 0, 0, 0},   {16, 1088, 14, 0, 2, 600},    {16, 1088, 13, 0, 2, 600},
        {1920, 16, 0, 15, 800, 1}, {1920, 16, 0, 14, 800, 1},    {1920, 16, 0, 13, 800, 1},
        {16, 16, 15, 15, 0, 0},    {1008, 1072, 1, 3, 564, 600}, {16, 1088, 0, 0, 8, 600},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width - r.crop_right << "x" << r.height - r.crop_bottom);
        Sequence q = with_profile({r.width, r.height}, 100, true);
        q.chroma = 0;  // monochrome
        q.crop_right = r.crop_right;
        q.crop_bottom = r.crop_bottom;
        auto decoder = nv12::new_h264_decoder();
        ASSERT_TRUE(decoder);
        nv12::Conversion conversion;
        conversion.fit = ravlon_view::yta::ViewSize{800, 600};
        auto picture = nv12::decode_frame(*decoder, keyframe_of(q), true, std::move(conversion));
        if (r.want_width == 0) {
            ASSERT_FALSE(picture);
            EXPECT_NE(picture.error().display().find("för smal att visa"), std::string::npos)
                << picture.error().display();
            continue;
        }
        ASSERT_TRUE(picture) << picture.error().display();
        ASSERT_TRUE(*picture);
        EXPECT_EQ(std::pair((*picture)->bredd, (*picture)->hojd), std::pair(r.want_width, r.want_height));
        ASSERT_EQ((*picture)->rgba.size(), std::size_t{r.want_width} * r.want_height * 4);
    }
}

// Red over green, shrunk to an odd number of rows: the rows whose pixels are
// all green come out green, the red ones red.
TEST(Nv12Decoder, AShrunkPictureKeepsItsColoursInTheirRows) {
    constexpr std::uint32_t kW = 64, kH = 48, kRedRows = 32;
    Bytes source(std::size_t{kW} * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            std::uint8_t* p = &source[(std::size_t{y} * kW + x) * 4];
            const bool red = y < kRedRows;
            p[0] = 0;  // BGRA
            p[1] = red ? 0 : 255;
            p[2] = red ? 255 : 0;
            p[3] = 255;
        }
    auto encoder = mf::new_h264_encoder(kW, kH, {30, 8000, 0, 90, mf::RateControlMode::Cbr, true});
    auto decoder = nv12::new_h264_decoder();
    ASSERT_TRUE(encoder && decoder);
    auto encoded = mf::encode_frame(*encoder, {std::chrono::milliseconds(0), source, kW * 4, kW, kH}, true);
    ASSERT_TRUE(encoded && *encoded);
    nv12::Conversion conversion;
    conversion.fit = ravlon_view::yta::ViewSize{1000, 33};
    auto picture = nv12::decode_frame(*decoder, (*encoded)->data, true, std::move(conversion));
    ASSERT_TRUE(picture) << picture.error().display();
    ASSERT_TRUE(*picture);
    const auto& p = **picture;
    ASSERT_EQ(std::pair(p.bredd, p.hojd), std::pair(44u, 33u));
    for (std::uint32_t y = 0; y < p.hojd; ++y) {
        const bool green = std::uint64_t{y} * kH / p.hojd >= kRedRows;
        const bool red = std::uint64_t{y + 1} * kH / p.hojd <= kRedRows;
        for (std::uint32_t x = 0; x < p.bredd; ++x) {
            const std::uint8_t* px = &p.rgba[(std::size_t{y} * p.bredd + x) * 4];
            const bool as_green = px[1] > 200 && px[0]<60, as_red = px[0]> 200 && px[1] < 60;
            ASSERT_TRUE(!green || as_green) << "row " << y << ": " << int(px[0]) << "," << int(px[1]);
            ASSERT_TRUE(!red || as_red) << "row " << y << ": " << int(px[0]) << "," << int(px[1]);
        }
    }
}

}  // namespace
