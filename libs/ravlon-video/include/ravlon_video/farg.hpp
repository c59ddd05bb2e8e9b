#pragma once
// Exact integer BT.601 limited-range colour conversion: BGRA to NV12 for the
// encoder and NV12 to RGBA for the decoder, converted in horizontal bands on
// short-lived threads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <ravlon_grund/error.hpp>

namespace ravlon_video::farg {

// The decoder's NV12 output: luma row r at stride × r, the chroma row of picture
// row r at uv_offset + stride × (r / 2).
struct Utformat {
    std::uint32_t bredd = 0;
    std::uint32_t hojd = 0;
    std::size_t stride = 0;
    std::size_t uv_offset = 0;
};

// How a picture of `height` rows is cut into bands.
struct BandPlan {
    std::uint32_t bands = 0;  // number of chunks, each on its own thread
    std::uint32_t rows = 0;   // rows per band (even); the last band may have fewer
};

// The processor count the band split uses: hardware_concurrency, 0 counted as 1.
unsigned processor_count();

// workers = min(cpus, 8) (0 cpus count as 1); threads = min(max(h / 64, 1), workers);
// rows = ⌈h / threads⌉ rounded up to even. A zero height has no bands.
BandPlan plan_bands(std::uint32_t height, unsigned cpus);

// One band of BGRA to NV12: the whole source, this band's luma rows and chroma
// rows, the picture width and the band's first picture row.
struct Nv12Band {
    std::span<const std::uint8_t> bgra;
    std::size_t pitch = 0;
    std::span<std::uint8_t> luma;    // rows × width bytes
    std::span<std::uint8_t> chroma;  // rows / 2 × width bytes
    std::uint32_t width = 0;
    std::uint32_t first_row = 0;
};

// One band of NV12 to RGBA.
struct RgbaBand {
    std::span<const std::uint8_t> nv12;
    std::size_t stride = 0;
    std::size_t uv_offset = 0;
    std::span<std::uint8_t> rgba;  // rows × width × 4 bytes
    std::uint32_t width = 0;
    std::uint32_t first_row = 0;
};

// Converts one band; the body of one worker thread. The caller has checked the
// bounds (the parallel entry points do).
void bgra_to_nv12(const Nv12Band& band);
void nv12_to_rgba(const RgbaBand& band);

// Fills `nv12` (at least width × height × 3 / 2 bytes: luma, then interleaved
// chroma) from the BGRA picture. Height must be even; an odd last column is not
// converted. Refuses a source that does not hold (height − 1) × pitch + width × 4
// bytes, a pitch below width × 4 and a destination that is too short.
ravlon_grund::Result<void> bgra_to_nv12_parallel(std::span<const std::uint8_t> bgra, std::size_t pitch,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::span<std::uint8_t> nv12, unsigned cpus = processor_count());

// Empties `rgba`, resizes it to width × height × 4 zero bytes and fills it. An odd
// last column stays (0, 0, 0, 0). Refuses NV12 bytes that do not hold every luma and
// chroma row the picture reads.
ravlon_grund::Result<void> nv12_to_rgba_parallel(std::span<const std::uint8_t> nv12, std::size_t stride,
                                                 std::size_t uv_offset, std::uint32_t width,
                                                 std::uint32_t height, std::vector<std::uint8_t>& rgba,
                                                 unsigned cpus = processor_count());

}  // namespace ravlon_video::farg
