#pragma once
// ravlon_capture::stream — the tile path's pure steps: which 128 × 128 tiles a
// change touches, the hash that recognises an unchanged tile without copying
// it, the per-picture byte budget, the packing into messages and the
// back-pressure rule. The stream's, like fangsttrad.hpp, so `stream` too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ravlon_stream/stream.hpp"

#include "ravlon_capture/capture.hpp"

namespace ravlon_capture::stream {

using capture::Rect;

inline constexpr std::uint32_t kTileSize = 128;
inline constexpr std::uint32_t kTileShift = 7;
// Per tile, what a message adds to its data; a message's tiles stay within
// kPackLimit counted so.
inline constexpr std::size_t kTileOverhead = 32;
inline constexpr std::size_t kPackLimit = 15104;
// The tile sender drops a message whose encoding passes this.
inline constexpr std::size_t kSenderLimit = 15360;
// The largest tile data that still goes out in a message of its own: the
// tile's overhead and the message's own fields leave this much.
inline constexpr std::size_t kMaxTileData = kSenderLimit - kTileOverhead - 64;

// The key of a tile cell in the hash map: column in the high half, row in the low.
inline std::uint64_t cell_key(const Rect& tile) {
    return (std::uint64_t{tile.x >> kTileShift} << 32) | (tile.y >> kTileShift);
}

// The tiles the changed rectangles touch, each cell once, in the order the
// rectangles reach them (row by row within a rectangle), clipped to W × H.
std::vector<Rect> list_tiles(std::span<const Rect> changed, std::uint32_t width, std::uint32_t height);

// FNV-1a over the tile's rows, 8 bytes at a time, read in place. A row
// outside `pixels` gives all ones.
std::uint64_t tile_hash(std::span<const std::uint8_t> pixels, std::size_t pitch, const Rect& tile);

// tile_hash of every tile into `out` (as long as `tiles`). Runs of tiles of
// one size are hashed side by side, one per vector lane, so that their
// independent multiply chains overlap: the values are tile_hash's.
void tile_hashes(std::span<const std::uint8_t> pixels, std::size_t pitch, std::span<const Rect> tiles,
                 std::span<std::uint64_t> out);
// The instruction set tile_hashes' next call uses, for tests that walk them all.
const char* tile_hash_target();

// The bytes one picture may send: max(16384, throughput × 0.2); none with no
// throughput figure.
std::optional<std::size_t> byte_budget(std::uint64_t throughput);

// The index of the first deferred result (lengths.size() when none is): the
// first whose running sum passes the budget, never the first one.
std::size_t first_deferred(std::span<const std::size_t> lengths, std::optional<std::size_t> budget);

// The number of results in each message, in order.
std::vector<std::size_t> pack_groups(std::span<const std::size_t> lengths);

// The time the queued bytes need to drain; none without a throughput figure.
std::optional<std::chrono::duration<double>> queue_delay(const ravlon_stream::stream::StreamShared& shared);

// Whether a frame slot is skipped to let the data channel drain.
bool skip_slot(std::optional<std::chrono::duration<double>> delay, std::uint64_t queued_bytes, std::uint32_t skips);

}  // namespace ravlon_capture::stream
