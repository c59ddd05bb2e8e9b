#pragma once
// The tile hash with one tile per vector lane, chosen at run time for the best
// instruction set the processor has. Each lane runs exactly the scalar chain
// of tile_hash; the lanes only let independent chains share instructions.

#include <cstddef>
#include <cstdint>

namespace ravlon_capture::stream::simd {

// Hashes `count` tiles of one size, each `row_bytes` wide (at least 8) and
// `height` rows tall, whose first bytes lie at base + offsets[k]; rows are
// `pitch` apart and every row of every tile must lie inside the picture.
void hash_tiles(const std::uint8_t* base, std::size_t pitch, const std::int64_t* offsets, std::size_t count,
                std::size_t row_bytes, std::uint32_t height, std::uint64_t* out);

// The instruction set the next call dispatches to, for tests that walk them all.
const char* target_name();

}  // namespace ravlon_capture::stream::simd
