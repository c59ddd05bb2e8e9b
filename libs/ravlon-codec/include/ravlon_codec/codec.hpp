#pragma once
// WebP encoding of screen tiles: lossless for tiles of few colours (text, window
// chrome), lossy at the stream's tile quality for photographic content.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "ravlon_proto/meddelanden.hpp"
#include <tl/expected.hpp>

namespace ravlon_codec::codec {

// The wire's tile encodings; only the first two are written.
using TileEncoding = ravlon_proto::proto::TileEncoding;

std::string_view tile_encoding_debug(TileEncoding e);

// The tile codec's error.
struct CodecError {
    enum class Kind : std::uint8_t { OutsidePicture = 0, EncodeFailed = 1, DecodeFailed = 2, UnsupportedEncoding = 3 };
    Kind kind = Kind::EncodeFailed;
    std::string detail;                                  // DecodeFailed
    TileEncoding encoding = TileEncoding::WebpLossless;  // UnsupportedEncoding

    static CodecError outside_picture() { return {Kind::OutsidePicture, {}, {}}; }
    static CodecError encode_failed() { return {Kind::EncodeFailed, {}, {}}; }
    static CodecError decode_failed(std::string why) { return {Kind::DecodeFailed, std::move(why), {}}; }
    static CodecError unsupported(TileEncoding e) { return {Kind::UnsupportedEncoding, {}, e}; }

    bool operator==(const CodecError&) const = default;
};

std::string codec_error_display(const CodecError& e);

struct Rect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The captured BGRA picture the tiles are cut from.
struct Picture {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t stride = 0;
    float quality = 75.0F;  // tile quality for lossy tiles, nominally 0..100
};

struct TileResult {
    tl::expected<std::vector<std::uint8_t>, CodecError> result;
    // The tile after clipping to the picture; meaningless when result is an error.
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    TileEncoding encoding = TileEncoding::WebpLossless;
};

// The libwebp settings of one tile.
struct TileSettings {
    bool lossless = true;
    float quality = 40.0F;
    int method = 0;
    int alpha_compression = 0;
    int thread_level = 0;
};

// Lossless: quality 40, no alpha compression. Lossy: the tile quality clamped to 0..100.
TileSettings tile_settings(bool lossless, float tile_quality);

// Whether an RGBA tile counts as lossless: at most 255 distinct colours among
// every fourth pixel. `table` is the caller's 512-slot scratch table.
bool few_colours(std::span<const std::uint8_t> rgba, std::span<std::uint32_t, 512> table);

// One result per tile, in order; each tile carries its own error.
std::vector<TileResult> encode_tiles(const Picture& picture, std::span<const Rect> tiles);

// The body of one worker thread of the caller's fan-out: encodes its chunk.
std::vector<TileResult> encode_tiles_worker(const Picture& picture, std::span<const Rect> chunk);

}  // namespace ravlon_codec::codec

template <>
struct fmt::formatter<ravlon_codec::codec::CodecError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_codec::codec::CodecError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_codec::codec::codec_error_display(e), ctx);
    }
};
