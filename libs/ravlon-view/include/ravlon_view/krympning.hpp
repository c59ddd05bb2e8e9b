#pragma once
// Namespace ravlon_view::krympning: a decoded 4:2:0 picture shrunk into the
// NV12 layout the view converts, each pixel the mean of those it stands for.
//
// What holds, for any source of w × h ≥ 1 × 1 and target of dw × dh with
// 1 ≤ dw ≤ w and 1 ≤ dh ≤ h (anything else is refused and nothing written):
// - Luma boxes. Target column x stands for source columns [⌊x·w/dw⌋,
//   ⌊(x+1)·w/dw⌋), never empty since dw ≤ w; rows likewise. The boxes tile
//   the source: every source pixel counts in exactly one target pixel.
// - Chroma boxes. Target chroma sample (cx, cy) covers exactly the source
//   pixels of the luma boxes it is shared by: target columns 2cx and 2cx + 1
//   (the latter when it exists), rows 2cy and 2cy + 1. A source chroma sample
//   counts once for each of its luma pixels inside that area, so one that
//   straddles the area's edge counts half. A colour never bleeds into a box
//   its pixels are not in.
// - Sizes. The source's chroma planes are ⌈w/2⌉ × ⌈h/2⌉; the target's chroma
//   rows are ⌈dh/2⌉ of ⌈dw/2⌉ pairs (U then V), so `stride` ≥ 2·⌈dw/2⌉.
// - Rounding. Each sample is its box's mean rounded to nearest, halves up,
//   exact for boxes of up to 46,000 source samples (a shrink of 1 in 214 on
//   each side) and at most one level off beyond.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "ravlon_video/farg.hpp"

namespace ravlon_view::krympning {

struct Plane {
    const std::uint8_t* data = nullptr;
    std::size_t pitch = 0;
};

// Luma of width × height, U and V of ⌈width/2⌉ × ⌈height/2⌉.
struct Source {
    Plane y, u, v;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// NV12: luma rows at `stride`, interleaved chroma rows from `uv_offset`.
struct Target {
    std::uint8_t* nv12 = nullptr;
    std::size_t stride = 0;
    std::size_t uv_offset = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Whether a target of that size can be made from that source.
bool can_shrink(std::uint32_t width, std::uint32_t height, std::uint32_t to_width, std::uint32_t to_height);

// Shrinks in bands on the pool. Keeps its box tables and row sums between
// pictures; one caller at a time.
class Shrinker {
public:
    // False (and nothing written) when the sizes are outside what holds above
    // or the target's stride is too narrow.
    bool shrink(const Source& source, const Target& target, ravlon_video::farg::BandPool& pool);

    // One target axis: for each target sample, the source samples [first,
    // last) and, for chroma, whether the first and last count half.
    struct Box {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        bool half_first = false;
        bool half_last = false;
        std::uint32_t span = 0;  // source luma samples covered
    };

private:
    std::vector<Box> columns_, rows_, chroma_columns_, chroma_rows_;
    // Per band: a row of column sums and the reciprocals of box sizes.
    std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::uint64_t>>> scratch_;
};

}  // namespace ravlon_view::krympning
