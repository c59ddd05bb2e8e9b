#include "ravlon_video/farg.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace ravlon_video::farg {

namespace {

bool mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Bytes a source of `rows` rows needs when each row starts `pitch` apart and is
// `row_bytes` long: (rows − 1) × pitch + row_bytes. False on overflow.
bool needed_bytes(std::size_t rows, std::size_t pitch, std::size_t row_bytes, std::size_t& out) {
    if (rows == 0) {
        out = 0;
        return true;
    }
    std::size_t start = 0;
    return mul(rows - 1, pitch, start) && add(start, row_bytes, out);
}

// Runs every band on its own new thread and waits for all of them. Should the
// system refuse a thread, that band runs on the caller instead.
template <typename Band, typename Fn>
void run_bands(const std::vector<Band>& bands, Fn convert) {
    std::vector<std::thread> threads;
    threads.reserve(bands.size());
    for (const Band& band : bands) {
        try {
            threads.emplace_back([&band, convert] { convert(band); });
        } catch (const std::system_error&) {
            convert(band);
        }
    }
    for (std::thread& t : threads) t.join();
}

inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

unsigned processor_count() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

BandPlan plan_bands(std::uint32_t height, unsigned cpus) {
    if (height == 0) return {};
    const std::uint32_t workers = cpus == 0 ? 1 : std::min(cpus, 8u);
    const std::uint32_t threads = std::min(std::max(height / 64, 1u), workers);
    std::uint32_t rows = height / threads + (height % threads != 0 ? 1 : 0);
    rows += rows & 1;
    const std::uint32_t bands = height / rows + (height % rows != 0 ? 1 : 0);
    return {bands, rows};
}

void bgra_to_nv12(const Nv12Band& band) {
    const std::size_t w = band.width;
    if (w == 0) return;
    const std::size_t rows = band.luma.size() / w;
    const std::uint8_t* src = band.bgra.data();
    for (std::size_t u = 0; u + 1 < rows; u += 2) {
        const std::uint8_t* s0 = src + band.pitch * (band.first_row + u);
        const std::uint8_t* s1 = src + band.pitch * (band.first_row + u + 1);
        std::uint8_t* y0 = band.luma.data() + u * w;
        std::uint8_t* y1 = y0 + w;
        std::uint8_t* uv = band.chroma.data() + (u / 2) * w;
        for (std::size_t i = 0; i < w / 2; ++i) {
            const std::uint8_t* p00 = s0 + 8 * i;
            const std::uint8_t* p01 = p00 + 4;
            const std::uint8_t* p10 = s1 + 8 * i;
            const std::uint8_t* p11 = p10 + 4;
            auto luma = [](const std::uint8_t* p) {
                return static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
            };
            y0[2 * i] = luma(p00);
            y0[2 * i + 1] = luma(p01);
            y1[2 * i] = luma(p10);
            y1[2 * i + 1] = luma(p11);
            const int b = (p00[0] + p01[0] + p10[0] + p11[0] + 2) >> 2;
            const int g = (p00[1] + p01[1] + p10[1] + p11[1] + 2) >> 2;
            const int r = (p00[2] + p01[2] + p10[2] + p11[2] + 2) >> 2;
            // Arithmetic shifts: the sums may be negative and must round toward −∞.
            uv[2 * i] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
            uv[2 * i + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}

void nv12_to_rgba(const RgbaBand& band) {
    const std::size_t w = band.width;
    if (w == 0) return;
    const std::size_t rows = band.rgba.size() / (w * 4);
    for (std::size_t n = 0; n < rows; ++n) {
        const std::size_t r = band.first_row + n;
        const std::uint8_t* yrow = band.nv12.data() + band.stride * r;
        const std::uint8_t* uvrow = band.nv12.data() + band.uv_offset + band.stride * (r >> 1);
        std::uint8_t* out = band.rgba.data() + n * w * 4;
        for (std::size_t i = 0; i < w / 2; ++i) {
            const int u = uvrow[2 * i];
            const int v = uvrow[2 * i + 1];
            for (std::size_t k = 0; k < 2; ++k) {
                const int y = yrow[2 * i + k];
                std::uint8_t* px = out + 8 * i + 4 * k;
                px[0] = clamp_byte((298 * y + 409 * v - 56992) >> 8);
                px[1] = clamp_byte((298 * y - 100 * u - 208 * v + 34784) >> 8);
                px[2] = clamp_byte((298 * y + 516 * u - 70688) >> 8);
                px[3] = 255;
            }
        }
    }
}

ravlon_grund::Result<void> bgra_to_nv12_parallel(std::span<const std::uint8_t> bgra, std::size_t pitch,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::span<std::uint8_t> nv12, unsigned cpus) {
    if (height % 2 != 0) return ravlon_grund::fail("NV12 kräver jämn höjd: {}", height);
    if (width == 0 || height == 0) return {};
    const std::size_t w = width;
    const std::size_t row_bytes = w * 4;
    if (pitch < row_bytes) return ravlon_grund::fail("radavståndet {} är kortare än en rad ({} byte)", pitch, row_bytes);
    std::size_t need = 0;
    if (!needed_bytes(height, pitch, row_bytes, need) || bgra.size() < need)
        return ravlon_grund::fail("bilden har {} byte, behöver {}×{} med radavstånd {}", bgra.size(), width, height, pitch);
    const std::size_t luma_bytes = w * height;
    if (nv12.size() < luma_bytes + luma_bytes / 2)
        return ravlon_grund::fail("NV12-bufferten har {} byte, behöver {}", nv12.size(), luma_bytes + luma_bytes / 2);

    const BandPlan plan = plan_bands(height, cpus);
    std::span<std::uint8_t> luma = nv12.subspan(0, luma_bytes);
    std::span<std::uint8_t> chroma = nv12.subspan(luma_bytes, luma_bytes / 2);
    std::vector<Nv12Band> bands;
    bands.reserve(plan.bands);
    for (std::uint32_t k = 0; k < plan.bands; ++k) {
        const std::size_t first = std::size_t{k} * plan.rows;
        const std::size_t rows = std::min<std::size_t>(plan.rows, height - first);
        bands.push_back(Nv12Band{bgra, pitch, luma.subspan(first * w, rows * w),
                                 chroma.subspan(first / 2 * w, rows / 2 * w), width,
                                 static_cast<std::uint32_t>(first)});
    }
    run_bands(bands, [](const Nv12Band& b) { bgra_to_nv12(b); });
    return {};
}

ravlon_grund::Result<void> nv12_to_rgba_parallel(std::span<const std::uint8_t> nv12, std::size_t stride,
                                                 std::size_t uv_offset, std::uint32_t width,
                                                 std::uint32_t height, std::vector<std::uint8_t>& rgba,
                                                 unsigned cpus) {
    rgba.clear();
    if (width == 0 || height == 0) return {};
    const std::size_t w = width;
    if (stride < w) return ravlon_grund::fail("radavståndet {} är kortare än bredden {}", stride, width);
    // Every luma row, and every chroma row from uv_offset, must lie in the bytes.
    // Chroma is read in whole U/V pairs only.
    std::size_t luma_need = 0;
    std::size_t chroma_need = 0;
    std::size_t chroma_end = 0;
    const std::size_t chroma_rows = (std::size_t{height} + 1) / 2;
    if (!needed_bytes(height, stride, w, luma_need) ||
        !needed_bytes(chroma_rows, stride, w & ~std::size_t{1}, chroma_need) ||
        !add(uv_offset, chroma_need, chroma_end) || nv12.size() < luma_need || nv12.size() < chroma_end)
        return ravlon_grund::fail("NV12-bilden har {} byte, räcker inte för {}×{} med radavstånd {}", nv12.size(),
                                  width, height, stride);
    std::size_t total = 0;
    if (!mul(w * 4, height, total)) return ravlon_grund::fail("bilden är för stor: {}×{}", width, height);
    rgba.assign(total, 0);

    const BandPlan plan = plan_bands(height, cpus);
    std::span<std::uint8_t> out(rgba);
    std::vector<RgbaBand> bands;
    bands.reserve(plan.bands);
    for (std::uint32_t k = 0; k < plan.bands; ++k) {
        const std::size_t first = std::size_t{k} * plan.rows;
        const std::size_t rows = std::min<std::size_t>(plan.rows, height - first);
        bands.push_back(RgbaBand{nv12, stride, uv_offset, out.subspan(first * w * 4, rows * w * 4), width,
                                 static_cast<std::uint32_t>(first)});
    }
    run_bands(bands, [](const RgbaBand& b) { nv12_to_rgba(b); });
    return {};
}

}  // namespace ravlon_video::farg
