// Our encoder → a test packetiser → the frame collector → the decoder → RGBA,
// compared with the source picture.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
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

}  // namespace
