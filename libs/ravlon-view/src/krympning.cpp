#include "ravlon_view/krympning.hpp"

#include <algorithm>

namespace ravlon_view::krympning {

namespace {

using Box = Shrinker::Box;

// Luma boxes of `to` target samples over `from` source samples.
void luma_axis(std::uint32_t from, std::uint32_t to, std::vector<Box>& out) {
    out.resize(to);
    for (std::uint32_t i = 0; i < to; ++i) {
        const auto first = static_cast<std::uint32_t>(std::uint64_t{i} * from / to);
        const auto last = static_cast<std::uint32_t>(std::uint64_t{i + 1} * from / to);
        out[i] = {first, last, false, false, last - first};
    }
}

// Chroma boxes over the luma boxes: sample c covers luma boxes 2c and 2c + 1,
// which start and end on luma samples; a chroma sample stands for two of them.
void chroma_axis(const std::vector<Box>& luma, std::vector<Box>& out) {
    const auto to = static_cast<std::uint32_t>(luma.size());
    out.resize((std::size_t{to} + 1) / 2);
    for (std::uint32_t c = 0; c < out.size(); ++c) {
        const std::uint32_t l0 = luma[2 * c].first;
        const std::uint32_t l1 = luma[std::min(2 * c + 1, to - 1)].last;
        out[c] = {l0 / 2, (l1 + 1) / 2, (l0 & 1U) != 0, (l1 & 1U) != 0, l1 - l0};
    }
}

// One plane: `factor` is how many luma samples a source sample stands for on
// each axis (1 luma, 2 chroma); `step` 2 writes every other byte (NV12 chroma).
struct PlaneJob {
    const std::uint8_t* src = nullptr;
    std::size_t pitch = 0;
    std::uint32_t src_width = 0;
    const std::vector<Box>* columns = nullptr;
    const std::vector<Box>* rows = nullptr;
    std::uint8_t* dst = nullptr;
    std::size_t dst_pitch = 0;
    unsigned step = 1;
    unsigned factor = 1;
};

unsigned weight(const Box& b, std::uint32_t i, unsigned factor) {
    return factor - ((i == b.first && b.half_first) ? 1U : 0U) - ((i + 1 == b.last && b.half_last) ? 1U : 0U);
}

// Target rows [y0, y1). Means by a reciprocal per box size: a division per
// sample would cost more than the rest of the picture. With it rounded up
// and 40 bits of fraction, sum · scale errs by less than sum / 2^40, which
// stays below half a step of a mean for boxes of up to 46,000 samples.
void shrink_rows(const PlaneJob& p, std::uint32_t y0, std::uint32_t y1, std::vector<std::uint32_t>& sums,
                 std::vector<std::uint64_t>& scales) {
    constexpr unsigned kFraction = 40;
    const auto& columns = *p.columns;
    sums.resize(p.src_width);
    for (std::uint32_t y = y0; y < y1; ++y) {
        const Box& ry = (*p.rows)[y];
        std::fill(sums.begin(), sums.end(), 0U);
        for (std::uint32_t r = ry.first; r < ry.last; ++r) {
            const unsigned w = weight(ry, r, p.factor);
            const std::uint8_t* row = p.src + r * p.pitch;
            for (std::uint32_t x = 0; x < p.src_width; ++x) sums[x] += w * row[x];
        }
        scales.clear();  // by box span, filled as spans come
        std::uint8_t* out = p.dst + y * p.dst_pitch;
        for (std::uint32_t x = 0; x < columns.size(); ++x) {
            const Box& bx = columns[x];
            std::uint64_t sum = 0;
            for (std::uint32_t c = bx.first; c < bx.last; ++c) sum += sums[c];
            // Arithmetic, not branches: halves come in no order a predictor learns.
            sum = sum * p.factor - sums[bx.first] * std::uint64_t{bx.half_first} -
                  sums[bx.last - 1] * std::uint64_t{bx.half_last};
            if (bx.span >= scales.size()) scales.resize(std::size_t{bx.span} + 1, 0);
            if (scales[bx.span] == 0) {
                const std::uint64_t n = std::uint64_t{bx.span} * ry.span;
                scales[bx.span] = ((std::uint64_t{1} << kFraction) + n - 1) / n;
            }
            out[std::size_t{x} * p.step] =
                static_cast<std::uint8_t>((sum * scales[bx.span] + (std::uint64_t{1} << (kFraction - 1))) >> kFraction);
        }
    }
}

}  // namespace

bool can_shrink(std::uint32_t width, std::uint32_t height, std::uint32_t to_width, std::uint32_t to_height) {
    return to_width >= 1 && to_height >= 1 && to_width <= width && to_height <= height;
}

bool Shrinker::shrink(const Source& source, const Target& target, ravlon_video::farg::BandPool& pool) {
    const std::uint32_t dw = target.width, dh = target.height;
    const std::size_t chroma_pairs = (std::size_t{dw} + 1) / 2;
    if (!can_shrink(source.width, source.height, dw, dh) || target.stride < 2 * chroma_pairs ||
        target.uv_offset < target.stride * dh)
        return false;
    luma_axis(source.width, dw, columns_);
    luma_axis(source.height, dh, rows_);
    chroma_axis(columns_, chroma_columns_);
    chroma_axis(rows_, chroma_rows_);
    const std::uint32_t chroma_width = (source.width + 1) / 2;
    const auto chroma_height = static_cast<std::uint32_t>(chroma_rows_.size());
    std::uint8_t* uv = target.nv12 + target.uv_offset;
    const PlaneJob y{source.y.data, source.y.pitch, source.width, &columns_, &rows_, target.nv12, target.stride, 1, 1};
    const PlaneJob u{
        source.u.data, source.u.pitch, chroma_width, &chroma_columns_, &chroma_rows_, uv, target.stride, 2, 2};
    const PlaneJob v{
        source.v.data, source.v.pitch, chroma_width, &chroma_columns_, &chroma_rows_, uv + 1, target.stride, 2, 2};
    // Band k takes luma rows of an even count and the chroma rows they share.
    const std::uint32_t bands = std::clamp<std::uint32_t>(dh / 32, 1, std::max(pool.cpus(), 1U));
    if (scratch_.size() < bands) scratch_.resize(bands);
    const std::uint32_t rows = ((dh + bands - 1) / bands + 1) & ~1U;
    pool.run(bands, [&](std::uint32_t k) {
        auto& [sums, scales] = scratch_[k];
        const std::uint32_t y0 = std::min(dh, k * rows), y1 = std::min(dh, (k + 1) * rows);
        shrink_rows(y, y0, y1, sums, scales);
        const std::uint32_t c0 = std::min(chroma_height, y0 / 2), c1 = std::min(chroma_height, (y1 + 1) / 2);
        shrink_rows(u, c0, c1, sums, scales);
        shrink_rows(v, c0, c1, sums, scales);
    });
    return true;
}

}  // namespace ravlon_view::krympning
