#pragma once
// The vector bodies of the colour conversions, chosen at run time for the best
// instruction set the processor has. They give exactly the bytes of the scalar
// formulas in farg.cpp: the arithmetic is rearranged so that every step fits 16-bit
// lanes, never rounded differently.

#include <cstddef>
#include <cstdint>

namespace ravlon_video::farg::simd {

// `rows` (even) BGRA rows from `bgra`, `pitch` apart, to luma rows `luma_stride`
// apart and chroma rows `chroma_stride` apart; `pairs` column pairs per row (an odd
// last column is left alone). NV12 writes interleaved U/V to `u`; I420 writes U to
// `u` and V to `v`.
void bgra_to_nv12(const std::uint8_t* bgra, std::size_t pitch, std::size_t rows, std::size_t pairs, std::uint8_t* luma,
                  std::size_t luma_stride, std::uint8_t* uv, std::size_t chroma_stride);
void bgra_to_i420(const std::uint8_t* bgra, std::size_t pitch, std::size_t rows, std::size_t pairs, std::uint8_t* luma,
                  std::size_t luma_stride, std::uint8_t* u, std::uint8_t* v, std::size_t chroma_stride);

// `rows` RGBA rows (width × 4 bytes each, packed) from NV12 picture rows starting
// at `first_row`. An odd last column is written as (0, 0, 0, 0).
void nv12_to_rgba(const std::uint8_t* nv12, std::size_t stride, std::size_t uv_offset, std::size_t first_row,
                  std::size_t rows, std::size_t width, std::uint8_t* rgba);

// The instruction set the next call dispatches to, for tests that walk them all.
const char* target_name();

}  // namespace ravlon_video::farg::simd
