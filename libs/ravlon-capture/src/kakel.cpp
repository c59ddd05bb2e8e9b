/*
 * Implements the tile path's pure steps. Changed rectangles become the 128-pixel tile cells they
 * touch, clipped at the edges. The cells are hashed in place, by the scalar FNV-style chain or,
 * for runs of equal-sized tiles, by the vector hash in kakel_simd, and the two must give identical
 * values because tile_hashes uses both. The last functions turn a throughput figure and the queued
 * bytes from StreamShared into a per-picture byte budget, a cut-off for deferred results, the
 * grouping of results into messages and the decision to skip a frame slot.
 */
#include "ravlon_capture/kakel.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "kakel_simd.hpp"

namespace ravlon_capture::stream {

std::vector<Rect> list_tiles(std::span<const Rect> changed, std::uint32_t width, std::uint32_t height) {
    std::vector<Rect> tiles;
    std::unordered_set<std::uint64_t> seen;
    for (const Rect& r : changed) {
        // The start is clamped to W × H and the size to what remains, so a rectangle wholly
        // outside gets a zero side and is skipped; for example, x 1900 with width 100 on a
        // 1920-wide screen gives w 20.
        const std::uint32_t x = std::min(r.x, width), y = std::min(r.y, height);
        const std::uint32_t w = std::min(width - x, r.width), h = std::min(height - y, r.height);
        if (w == 0 || h == 0) continue;
        // Cells run from the first pixel's cell to the last pixel's cell: x 100 with w 60 covers
        // columns 0 and 1, because 159 >> 7 = 1.
        for (std::uint32_t row = y >> kTileShift; row <= (y + h - 1) >> kTileShift; ++row) {
            for (std::uint32_t col = x >> kTileShift; col <= (x + w - 1) >> kTileShift; ++col) {
                // The key has the same layout as cell_key, and a cell already listed by an earlier
                // rectangle is not added again.
                if (!seen.insert((std::uint64_t{col} << 32) | row).second) continue;
                const std::uint32_t tx = std::min(col * kTileSize, width), ty = std::min(row * kTileSize, height);
                // Edge tiles are clipped: on a 1920 × 1080 screen the last column, at 1792, is a
                // full 128 wide, while the last row, at 1024, is 56 tall.
                tiles.push_back(Rect{tx, ty, std::min(width - tx, kTileSize), std::min(height - ty, kTileSize)});
            }
        }
    }
    return tiles;
}

std::uint64_t tile_hash(std::span<const std::uint8_t> pixels, std::size_t pitch, const Rect& tile) {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const std::size_t row_bytes = std::size_t{tile.width} * 4;
    const std::size_t words = row_bytes / 8;
    for (std::uint32_t j = 0; j < tile.height; ++j) {
        const std::size_t start = (std::size_t{tile.y} + j) * pitch + std::size_t{tile.x} * 4;
        // Any row outside the buffer ends the hash at once with all ones.
        if (start > pixels.size() || pixels.size() - start < row_bytes) return ~std::uint64_t{0};
        const std::uint8_t* p = pixels.data() + start;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint64_t w;
            std::memcpy(&w, p + i * 8, 8);  // little-endian machine: the word as read
            h ^= w;
            h *= kPrime;
            // The shift step follows each whole word only; the tail bytes below skip it, and the
            // vector tail matches that.
            h ^= h >> 29;
        }
        // With an odd width, a row is 4 × odd bytes, which is not a multiple of 8, so the words
        // miss the last 4 bytes; for width 3, the 12 bytes give one word plus bytes 8 to 11.
        if ((tile.width & 1) != 0) {
            for (std::size_t b = row_bytes - 4; b < row_bytes; ++b) {
                h ^= p[b];
                h *= kPrime;
            }
        }
    }
    return h;
}

namespace {

// Whether every row of the tile lies inside the buffer.
bool inside(std::span<const std::uint8_t> pixels, std::size_t pitch, const Rect& t) {
    if (t.height == 0) return true;
    // The last row starts furthest into the buffer, so if it fits, every earlier row does too.
    const std::size_t last = (std::size_t{t.y} + t.height - 1) * pitch + std::size_t{t.x} * 4;
    return last <= pixels.size() && pixels.size() - last >= std::size_t{t.width} * 4;
}

// Tiles the vector hash can take: inside, and at least one whole word wide.
bool vector_ready(std::span<const std::uint8_t> pixels, std::size_t pitch, const Rect& t) {
    // A width of at least 2 means at least 8 bytes per row, which the vector path's
    // last-eight-bytes read of odd rows needs.
    return t.width >= 2 && inside(pixels, pitch, t);
}

}  // namespace

void tile_hashes(std::span<const std::uint8_t> pixels, std::size_t pitch, std::span<const Rect> tiles,
                 std::span<std::uint64_t> out) {
    // Runs of tiles of one size go to the vector hash, one tile per lane; a
    // whole screen is one run of full tiles and one of the short last row.
    std::vector<std::int64_t> offsets;
    std::size_t i = 0;
    while (i < tiles.size()) {
        const Rect& first = tiles[i];
        std::size_t end = i;
        // The run grows while each next tile has the same size and is vector-ready; if the first
        // tile is not ready, end stays at i.
        if (vector_ready(pixels, pitch, first)) {
            end = i + 1;
            while (end < tiles.size() && tiles[end].width == first.width && tiles[end].height == first.height &&
                   vector_ready(pixels, pitch, tiles[end]))
                ++end;
        }
        // A run of one tile, or an unready tile, falls back to the scalar hash.
        if (end - i < 2) {
            out[i] = tile_hash(pixels, pitch, first);
            ++i;
            continue;
        }
        offsets.clear();
        for (std::size_t k = i; k < end; ++k)
            offsets.push_back(static_cast<std::int64_t>(std::size_t{tiles[k].y} * pitch + std::size_t{tiles[k].x} * 4));
        simd::hash_tiles(pixels.data(), pitch, offsets.data(), offsets.size(), std::size_t{first.width} * 4,
                         first.height, &out[i]);
        i = end;
    }
}

const char* tile_hash_target() { return simd::target_name(); }

std::optional<std::size_t> byte_budget(std::uint64_t throughput) {
    if (throughput == 0) return std::nullopt;
    // For example, a throughput of 1,000,000 gives 200,000, while 50,000 gives 10,000, which is
    // raised to 16384; a throughput of 0 means there is no figure.
    return std::max<std::size_t>(16384, static_cast<std::size_t>(static_cast<double>(throughput) * 0.2));
}

std::size_t first_deferred(std::span<const std::size_t> lengths, std::optional<std::size_t> budget) {
    if (!budget) return lengths.size();
    std::size_t sum = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        sum += lengths[i];
        // The first result is never deferred, even on its own over budget: lengths 10000, 8000,
        // 5000 with a budget of 16384 reach 18000 at index 1, which is returned.
        if (i > 0 && sum > *budget) return i;
    }
    return lengths.size();
}

std::vector<std::size_t> pack_groups(std::span<const std::size_t> lengths) {
    std::vector<std::size_t> groups;
    std::size_t running = 0, count = 0;
    for (std::size_t len : lengths) {
        // A group is closed only when it already has a result, so an oversized result still gets a
        // message of its own; lengths 7000, 7000, 2000 reach 16096 > 15104 at the third, giving
        // groups 2 and 1.
        if (count > 0 && running + len + kTileOverhead > kPackLimit) {
            groups.push_back(count);
            running = 0;
            count = 0;
        }
        running += len + kTileOverhead;
        ++count;
    }
    if (count > 0) groups.push_back(count);
    return groups;
}

std::optional<std::chrono::duration<double>> queue_delay(const ravlon_stream::stream::StreamShared& shared) {
    const std::uint64_t throughput = shared.throughput.load(std::memory_order_relaxed);
    if (throughput == 0) return std::nullopt;
    const double queued = static_cast<double>(shared.queued_bytes.load(std::memory_order_relaxed));
    // Throughput is floored at 32768, which bounds the delay: 65536 queued bytes at a throughput
    // of 10000 count as 2 s.
    return std::chrono::duration<double>(queued / static_cast<double>(std::max<std::uint64_t>(throughput, 32768)));
}

bool skip_slot(std::optional<std::chrono::duration<double>> delay, std::uint64_t queued_bytes, std::uint32_t skips) {
    // Once the caller's skip count reaches 30, no slot is skipped, however full the queue is.
    if (skips >= 30) return false;
    if (delay) return *delay > std::chrono::milliseconds(200);
    // Without a throughput figure, a fixed threshold of 512 KiB queued decides instead.
    return queued_bytes > 524288;
}

}  // namespace ravlon_capture::stream
