// Our encoder → a test packetiser → the frame collector → the decoder → RGBA,
// compared with the source picture.

#include <cstdint>
#include <cstdlib>
#include <fstream>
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

// A keyframe of width × height pixels whose one slice holds a single grey
// macroblock: a few bytes, yet a decoder makes its whole picture for it.
Bytes keyframe_of(std::uint32_t width, std::uint32_t height, std::uint32_t references = 1) {
    BitWriter sps;
    sps.u(8, 66);  // baseline
    sps.u(8, 0);
    sps.u(8, 52);  // level
    sps.ue(0);     // id
    sps.ue(0);     // log2_max_frame_num − 4
    sps.ue(2);     // picture order by frame number
    sps.ue(references);
    sps.u(1, 0);
    sps.ue(width / 16 - 1);
    sps.ue(height / 16 - 1);
    sps.u(1, 1);  // frames only
    sps.u(1, 1);  // direct 8x8
    sps.u(1, 0);  // no cropping
    sps.u(1, 0);  // no VUI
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
    idr.se(0);    // QP delta
    idr.ue(1);    // no deblocking
    idr.ue(3);    // I_16x16, DC prediction, no coded blocks
    idr.ue(0);    // chroma DC prediction
    idr.se(0);    // QP delta
    idr.u(1, 1);  // no DC coefficients
    Bytes out = sps.nal(0x67);
    for (const Bytes& more : {pps.nal(0x68), idr.nal(0x65)}) out.insert(out.end(), more.begin(), more.end());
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

TEST(Nv12Decoder, TheBoundIsTheLargestScreenAndItsReferences) {
    struct Row {
        std::uint64_t width, height, references;
        bool fits;
    };
    const Row rows[] = {
        {1920, 1088, 16, true}, {3840, 2160, 16, true}, {7680, 4320, 5, true},
        {7680, 4320, 6, false}, {8192, 8192, 1, false}, {8208, 1088, 1, false},
        {1088, 8208, 1, false}, {8192, 4048, 1, true},  {8192, 4064, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << " with " << r.references);
        EXPECT_EQ(nv12::fits_a_screen({r.width, r.height, r.references}), r.fits);
    }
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

}  // namespace
