/*
 * Cuts rectangles from a captured BGRA picture and encodes each as WebP, giving one result per
 * rectangle in order. encode_tiles clips each rectangle to the picture and copies it out as opaque
 * RGBA. It then samples the tile's colours with few_colours to pick lossless or lossy, and hands
 * the matching tile_settings to encode_webp. A tile that falls outside the picture or fails to
 * encode gets its own error, and the remaining tiles carry on. The scratch table and RGBA buffer
 * are reused from tile to tile within one call.
 */
#include "ravlon_codec/codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <webp/encode.h>

namespace ravlon_codec::codec {

namespace {

// Tiles this large are refused before libwebp sees them (its own limit is 16383).
constexpr std::uint32_t kMaxTileSide = 16384;

struct Clipped {
    std::uint32_t x, y, w, h;
};

Clipped clip(const Picture& p, const Rect& r) {
    // x and y are clamped to the picture first, so the subtractions below cannot wrap. On a
    // 200-wide picture, a rect at x 128 and width 128 becomes 72 wide, and one at x 200 becomes 0
    // wide, which encode_tiles refuses.
    const std::uint32_t x = std::min(r.x, p.width);
    const std::uint32_t y = std::min(r.y, p.height);
    return {x, y, std::min(p.width - x, r.width), std::min(p.height - y, r.height)};
}

// Copies the tile out as opaque RGBA, or nothing when a row runs past the data.
bool copy_tile(const Picture& p, const Clipped& c, std::vector<std::uint8_t>& rgba) {
    // Every row starts later than the one before, so the last row is the one to check,
    // and it is checked before anything is allocated.
    const std::size_t row_bytes = std::size_t{c.w} * 4;
    // c.h must be at least 1 here, or c.y + c.h - 1 wraps; encode_tiles checks for zero first.
    // Example: a 100×100 picture with stride 400 and one byte short (39,999). The last row starts
    // at 99 × 400 = 39,600 and ends at 40,000, past the data, so the tile is refused.
    std::size_t last_start = 0;
    std::size_t end = 0;
    if (__builtin_mul_overflow(std::size_t{c.y} + c.h - 1, p.stride, &last_start) ||
        __builtin_add_overflow(last_start, std::size_t{c.x} * 4 + row_bytes, &end) || end > p.pixels.size())
        return false;
    // The copy is packed: each row is exactly w × 4 bytes whatever the picture's stride.
    rgba.assign(row_bytes * c.h, 0);
    for (std::uint32_t r = 0; r < c.h; ++r) {
        const std::uint8_t* src = p.pixels.data() + (std::size_t{c.y} + r) * p.stride + std::size_t{c.x} * 4;
        std::uint8_t* dst = rgba.data() + r * row_bytes;
        for (std::uint32_t i = 0; i < c.w; ++i) {
            // BGRA to RGBA: bytes 0 and 2 swap, green stays, and alpha is forced to 255 because
            // the captured alpha is not used.
            dst[4 * i] = src[4 * i + 2];
            dst[4 * i + 1] = src[4 * i + 1];
            dst[4 * i + 2] = src[4 * i];
            dst[4 * i + 3] = 255;
        }
    }
    return true;
}

tl::expected<std::vector<std::uint8_t>, CodecError> encode_webp(const std::vector<std::uint8_t>& rgba, std::uint32_t w,
                                                                std::uint32_t h, const TileSettings& s) {
    WebPConfig config;
    // Starts from libwebp's default preset, then overrides the fields that tile_settings decides.
    if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 75.0F)) return tl::unexpected(CodecError::encode_failed());
    config.lossless = s.lossless ? 1 : 0;
    config.quality = s.quality;
    config.method = s.method;
    config.alpha_compression = s.alpha_compression;
    config.thread_level = s.thread_level;
    // The check refuses sides of 16384 and more, so a tile exactly 16384 wide gets EncodeFailed
    // even though it lies inside the picture. Below that, w × 4 fits an int for the import stride.
    if (w >= kMaxTileSide || h >= kMaxTileSide || !WebPValidateConfig(&config))
        return tl::unexpected(CodecError::encode_failed());

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return tl::unexpected(CodecError::encode_failed());
    picture.use_argb = 1;
    picture.width = static_cast<int>(w);
    picture.height = static_cast<int>(h);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    // Created after WebPMemoryWriterInit, so the destructor clears an initialised writer. It frees
    // the writer's buffer and the picture on every return from here on; the returned vector has
    // already copied the bytes when it runs.
    struct Cleanup {
        WebPPicture* picture;
        WebPMemoryWriter* writer;
        ~Cleanup() {
            WebPMemoryWriterClear(writer);
            WebPPictureFree(picture);
        }
    } cleanup{&picture, &writer};

    if (!WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(w * 4)))
        return tl::unexpected(CodecError::encode_failed());
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // An empty or missing output counts as a failure as well as a false return.
    if (!WebPEncode(&config, &picture) || writer.mem == nullptr || writer.size == 0)
        return tl::unexpected(CodecError::encode_failed());
    return std::vector<std::uint8_t>(writer.mem, writer.mem + writer.size);
}

}  // namespace

std::string_view tile_encoding_debug(TileEncoding e) {
    const auto names = variant_names(e);
    const auto index = static_cast<std::size_t>(e);
    // An index past the names list gives "?" instead of reading out of range.
    return index < names.size() ? names[index] : "?";
}

std::string codec_error_display(const CodecError& e) {
    switch (e.kind) {
        case CodecError::Kind::OutsidePicture: return "kaklet ligger utanför bilden";
        case CodecError::Kind::EncodeFailed: return "kunde inte koda kaklet";
        case CodecError::Kind::DecodeFailed: return fmt::format("kunde inte avkoda kaklet: {}", e.detail);
        case CodecError::Kind::UnsupportedEncoding:
            return fmt::format("kodningen {} stöds inte av den här klienten", tile_encoding_debug(e.encoding));
    }
    // Reached only for a kind value outside the enum's four.
    return "kunde inte koda kaklet";
}

TileSettings tile_settings(bool lossless, float tile_quality) {
    // Lossless ignores the tile quality. Lossy clamps it, so 130 becomes 100 and -5 becomes 0, and
    // turns alpha compression on.
    if (lossless) return {true, 40.0F, 0, 0, 0};
    // NaN counts as 0: fmax/fmin return the other operand.
    return {false, std::fmin(std::fmax(tile_quality, 0.0F), 100.0F), 0, 1, 0};
}

bool few_colours(std::span<const std::uint8_t> rgba, std::span<std::uint32_t, 512> table) {
    // The table is reused across tiles, so every call clears it first.
    std::fill(table.begin(), table.end(), 0U);
    std::uint32_t distinct = 0;
    // Stepping 16 bytes reads every fourth pixel; only R, G and B go into the key, and alpha is
    // ignored.
    for (std::size_t i = 0; i + 4 <= rgba.size(); i += 16) {
        // Bit 24 keeps every key non-zero, so 0 marks an empty slot.
        const std::uint32_t key =
            0x01000000U | std::uint32_t{rgba[i + 2]} << 16 | std::uint32_t{rgba[i + 1]} << 8 | std::uint32_t{rgba[i]};
        // The product is shifted right by 20, and the low 9 bits of that choose one of 512 slots;
        // collisions probe linearly. At most 256 keys are stored before returning, half the table,
        // so the probe always finds a free or matching slot.
        std::uint32_t slot = ((key * 0x1E3779B9U) >> 20) % 512;
        while (table[slot] != 0 && table[slot] != key) slot = (slot + 1) % 512;
        if (table[slot] == key) continue;
        table[slot] = key;
        // The 256th distinct colour ends the scan early, so 255 or fewer means lossless.
        if (++distinct == 256) return false;
    }
    return true;
}

std::vector<TileResult> encode_tiles(const Picture& picture, std::span<const Rect> tiles) {
    std::vector<TileResult> results;
    results.reserve(tiles.size());
    std::array<std::uint32_t, 512> table{};
    std::vector<std::uint8_t> rgba;
    for (const Rect& tile : tiles) {
        TileResult out;
        const Clipped c = clip(picture, tile);
        out.x = c.x;
        out.y = c.y;
        out.width = c.w;
        out.height = c.h;
        // The zero checks come first, so copy_tile never sees an empty tile. A refused tile keeps
        // its clipped position, and the loop moves on.
        if (c.w == 0 || c.h == 0 || !copy_tile(picture, c, rgba)) {
            out.result = tl::unexpected(CodecError::outside_picture());
            results.push_back(std::move(out));
            continue;
        }
        // The packed copy is sampled, not the source, so only pixels inside the clipped tile
        // count.
        const bool lossless = few_colours(rgba, table);
        out.encoding = lossless ? TileEncoding::WebpLossless : TileEncoding::WebpLossy;
        out.result = encode_webp(rgba, c.w, c.h, tile_settings(lossless, picture.quality));
        results.push_back(std::move(out));
    }
    return results;
}

std::vector<TileResult> encode_tiles_worker(const Picture& picture, std::span<const Rect> chunk) {
    // Each call builds its own table and buffer, so workers on different chunks share only the
    // read-only picture.
    return encode_tiles(picture, chunk);
}

}  // namespace ravlon_codec::codec
