/*
 * Tests the tile codec by encoding pictures built pixel by pixel and decoding the WebP back with
 * libwebp. Bgra lays out a padded BGRA buffer and hands it over as a Picture, and decode returns
 * packed RGBA. The cases cover clipping and bit-exact lossless output, the sampled colour count
 * that picks the mode, lossy quality clamping, the settings table, refused tiles and the error
 * texts.
 */
#include "ravlon_codec/codec.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <webp/decode.h>

namespace codec = ravlon_codec::codec;

namespace {

// A BGRA picture whose pixels a test sets one by one.
struct Bgra {
    // stride is declared before bytes, so it is already set when bytes is sized from it: Bgra(200,
    // 150, 12) has stride 812 and 121,800 bytes.
    Bgra(std::uint32_t w, std::uint32_t h, std::size_t pad = 0)
        : width(w), height(h), stride(w * 4 + pad), bytes(stride * h) {}
    void set(std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
        std::uint8_t* p = &bytes[y * stride + x * 4];
        p[0] = rgb & 0xff;          // B
        p[1] = (rgb >> 8) & 0xff;   // G
        p[2] = (rgb >> 16) & 0xff;  // R
        p[3] = 0;                   // alpha is never read
    }
    // The Picture only views bytes, so the Bgra must outlive every use of it.
    codec::Picture picture(float quality = 75) const { return {bytes, width, height, stride, quality}; }
    std::uint32_t width, height;
    std::size_t stride;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& webp, int& w, int& h) {
    // libwebp allocates the output, which is copied and then released with WebPFree; a failed
    // decode gives an empty vector.
    std::uint8_t* out = WebPDecodeRGBA(webp.data(), webp.size(), &w, &h);
    if (out == nullptr) return {};
    std::vector<std::uint8_t> rgba(out, out + std::size_t(w) * h * 4);
    WebPFree(out);
    return rgba;
}

TEST(Tiles, LosslessTilesDecodeBitExactAndOpaque) {
    // Three colours in a pattern keep every tile lossless, and the 12 padding bytes per row make
    // the stride differ from width × 4.
    Bgra pic(200, 150, 12);
    for (std::uint32_t y = 0; y < 150; ++y)
        for (std::uint32_t x = 0; x < 200; ++x)
            pic.set(x, y, (x / 7 + y / 5) % 3 == 0 ? 0x102030 : ((x ^ y) & 8) ? 0xffffff : 0x2a6fd0);
    const codec::Rect tiles[] = {{0, 0, 128, 128}, {128, 0, 128, 128}, {0, 128, 128, 128}};
    const auto results = codec::encode_tiles(pic.picture(), tiles);
    ASSERT_EQ(results.size(), 3u);
    // Expected clipping: the second tile is 200 − 128 = 72 wide, and the third is 150 − 128 = 22
    // high.
    const std::array<std::array<std::uint32_t, 4>, 3> clipped = {
        {{0, 0, 128, 128}, {128, 0, 72, 128}, {0, 128, 128, 22}}};
    for (std::size_t t = 0; t < 3; ++t) {
        const auto& r = results[t];
        ASSERT_TRUE(r.result) << t;
        EXPECT_EQ(r.encoding, codec::TileEncoding::WebpLossless);
        EXPECT_EQ((std::array<std::uint32_t, 4>{r.x, r.y, r.width, r.height}), clipped[t]);
        int w = 0, h = 0;
        const auto rgba = decode(*r.result, w, h);
        ASSERT_EQ(w, int(r.width));
        ASSERT_EQ(h, int(r.height));
        for (std::uint32_t y = 0; y < r.height; ++y)
            for (std::uint32_t x = 0; x < r.width; ++x) {
                const std::uint8_t* src = &pic.bytes[(r.y + y) * pic.stride + (r.x + x) * 4];
                const std::uint8_t* got = &rgba[(y * r.width + x) * 4];
                // Decoded pixels must equal the source with R and B swapped and alpha 255,
                // although set wrote alpha 0.
                ASSERT_EQ((std::array<int, 4>{got[0], got[1], got[2], got[3]}),
                          (std::array<int, 4>{src[2], src[1], src[0], 255}))
                    << "tile " << t << " at " << x << "," << y;
            }
    }
}

// Colours on every fourth pixel decide; the others do not count.
TEST(Tiles, SampledColourCountPicksTheMode) {
    struct Row {
        std::uint32_t sampled_colours;
        bool noisy_unsampled;
        codec::TileEncoding expected;
    };
    // 255 and 256 sit on either side of the lossless limit; the noisy 255 row shows unsampled
    // pixels never raise the count.
    const Row rows[] = {
        {1, false, codec::TileEncoding::WebpLossless},  {255, false, codec::TileEncoding::WebpLossless},
        {255, true, codec::TileEncoding::WebpLossless}, {256, false, codec::TileEncoding::WebpLossy},
        {4096, false, codec::TileEncoding::WebpLossy},
    };
    // A fixed seed makes the noise the same on every run.
    std::mt19937 rng(7);
    for (const Row& row : rows) {
        Bgra pic(128, 128);
        for (std::uint32_t i = 0; i < 128 * 128; ++i) {
            const std::uint32_t x = i % 128, y = i / 128;
            // With no padding and 128 a multiple of 4, the pixels with i % 4 == 0 are exactly the
            // 4,096 that few_colours samples. The 4,096 row can therefore give each sampled pixel
            // its own value.
            if (i % 4 == 0) {
                const std::uint32_t c = (i / 4) % row.sampled_colours;
                pic.set(x, y, (c * 0x010305) & 0xffffff);
            } else {
                pic.set(x, y, row.noisy_unsampled ? rng() & 0xffffff : 0);
            }
        }
        const codec::Rect tile{0, 0, 128, 128};
        const auto results = codec::encode_tiles(pic.picture(), {&tile, 1});
        ASSERT_TRUE(results[0].result) << row.sampled_colours;
        EXPECT_EQ(results[0].encoding, row.expected) << row.sampled_colours << (row.noisy_unsampled ? " noisy" : "");
    }
}

TEST(Tiles, LossyTilesDecodeToTheirSize) {
    Bgra pic(128, 128);
    for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 128; ++x) pic.set(x, y, (x * 2) << 16 | (y * 2) << 8 | ((x + y) & 0xff));
    const codec::Rect tile{0, 0, 128, 128};
    // -5 and 130 lie outside 0..100 and still encode, because tile_settings clamps them.
    for (float q : {-5.0F, 50.0F, 130.0F}) {
        const auto results = codec::encode_tiles(pic.picture(q), {&tile, 1});
        ASSERT_TRUE(results[0].result) << q;
        EXPECT_EQ(results[0].encoding, codec::TileEncoding::WebpLossy);
        int w = 0, h = 0;
        const auto rgba = decode(*results[0].result, w, h);
        EXPECT_EQ(w, 128);
        EXPECT_EQ(h, 128);
        // The first pixel's alpha shows that lossy output is opaque too.
        EXPECT_EQ(rgba[3], 255);
    }
}

TEST(Tiles, Settings) {
    struct Row {
        bool lossless;
        float in, quality;
        int alpha_compression;
    };
    // Each row gives an input quality and the expected result. Lossless always yields 40 with no
    // alpha compression, and NaN becomes 0.
    const Row rows[] = {
        {true, 90, 40, 0},
        {false, 130, 100, 1},
        {false, -5, 0, 1},
        {false, 57.5F, 57.5F, 1},
        {false, std::numeric_limits<float>::quiet_NaN(), 0, 1},
    };
    for (const Row& row : rows) {
        const codec::TileSettings s = codec::tile_settings(row.lossless, row.in);
        EXPECT_EQ(s.lossless, row.lossless);
        EXPECT_FLOAT_EQ(s.quality, row.quality) << row.in;
        EXPECT_EQ(s.method, 0);
        EXPECT_EQ(s.alpha_compression, row.alpha_compression);
        EXPECT_EQ(s.thread_level, 0);
    }
}

TEST(Tiles, RefusedTiles) {
    struct Row {
        const char* what;
        std::uint32_t pic_w, pic_h;
        std::size_t bytes_short;
        codec::Rect tile;
        codec::CodecError::Kind kind;
    };
    // The first three rows clip to an empty tile, and the fourth drops one byte so the last row
    // overruns. The 16384-wide tile lies inside its picture but fails the side check in encoding,
    // so its kind differs.
    const Row rows[] = {
        {"right of the picture", 100, 100, 0, {100, 0, 128, 128}, codec::CodecError::Kind::OutsidePicture},
        {"below the picture", 100, 100, 0, {0, 200, 128, 128}, codec::CodecError::Kind::OutsidePicture},
        {"zero width", 100, 100, 0, {0, 0, 0, 128}, codec::CodecError::Kind::OutsidePicture},
        {"last row runs past the data", 100, 100, 1, {0, 0, 128, 128}, codec::CodecError::Kind::OutsidePicture},
        {"16384 wide", 16384, 1, 0, {0, 0, 16384, 1}, codec::CodecError::Kind::EncodeFailed},
    };
    for (const Row& row : rows) {
        Bgra pic(row.pic_w, row.pic_h);
        // bytes_short trims the end of the buffer after it was sized from the stride.
        pic.bytes.resize(pic.bytes.size() - row.bytes_short);
        const auto results = codec::encode_tiles(pic.picture(), {&row.tile, 1});
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0].result) << row.what;
        EXPECT_EQ(results[0].result.error().kind, row.kind) << row.what;
    }
    // Other tiles of the same call are unaffected by one refused tile.
    Bgra pic(64, 64);
    // {64, 64, 1, 1} clips to 0 × 0 on a 64 × 64 picture and fails, while the full tile after it
    // still encodes.
    const codec::Rect tiles[] = {{64, 64, 1, 1}, {0, 0, 64, 64}};
    const auto results = codec::encode_tiles_worker(pic.picture(), tiles);
    EXPECT_FALSE(results[0].result);
    EXPECT_TRUE(results[1].result);
}

TEST(CodecError, DisplayTexts) {
    const std::pair<codec::CodecError, const char*> rows[] = {
        {codec::CodecError::outside_picture(), "kaklet ligger utanför bilden"},
        {codec::CodecError::encode_failed(), "kunde inte koda kaklet"},
        {codec::CodecError::decode_failed("trasig"), "kunde inte avkoda kaklet: trasig"},
        {codec::CodecError::unsupported(codec::TileEncoding::Vp9), "kodningen Vp9 stöds inte av den här klienten"},
        {codec::CodecError::unsupported(codec::TileEncoding::H264), "kodningen H264 stöds inte av den här klienten"},
    };
    // fmt::format goes through the formatter specialisation, so this checks codec_error_display
    // and the encoding names from tile_encoding_debug.
    for (const auto& [e, text] : rows) EXPECT_EQ(fmt::format("{}", e), text);
}

}  // namespace
