// Compiled once per instruction set (Highway's foreach_target); the exported
// functions at the end dispatch to the best one the processor runs.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "farg_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "farg_simd.hpp"

// Pixels are read and written as 16-bit lanes holding two bytes; that needs a
// little-endian processor, which every target of this build is.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

HWY_BEFORE_NAMESPACE();
namespace ravlon_video::farg::simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using D16 = hn::ScalableTag<std::uint16_t>;
using V16 = hn::Vec<D16>;

inline const std::uint16_t* as_u16(const std::uint8_t* p) { return reinterpret_cast<const std::uint16_t*>(p); }
inline std::uint16_t* as_u16(std::uint8_t* p) { return reinterpret_cast<std::uint16_t*>(p); }

// Constants may be negative or above 32767: every sum below is computed modulo
// 2^16, and its true value fits the lane, so the wrapped result is exact.
inline V16 k(D16 d, int c) { return hn::Set(d, static_cast<std::uint16_t>(c)); }

// Arithmetic shift right by 8 of a lane holding a signed value.
inline V16 sra8(D16 d, V16 v) {
    const hn::RebindToSigned<D16> di;
    return hn::BitCast(d, hn::ShiftRight<8>(hn::BitCast(di, v)));
}

// Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16; the sum stays below 2^16.
inline V16 luma(D16 d, V16 b, V16 g, V16 r) {
    const V16 sum =
        hn::Add(hn::Add(hn::Mul(r, k(d, 66)), hn::Mul(g, k(d, 129))), hn::Add(hn::Mul(b, k(d, 25)), k(d, 128)));
    return hn::Add(hn::ShiftRight<8>(sum), k(d, 16));
}

// The scalar formulas, for the columns after the last whole vector.
inline std::uint8_t luma1(const std::uint8_t* p) {
    return static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
}

inline void chroma1(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t& u, std::uint8_t& v) {
    const int b = (s0[0] + s0[4] + s1[0] + s1[4] + 2) >> 2;
    const int g = (s0[1] + s0[5] + s1[1] + s1[5] + 2) >> 2;
    const int r = (s0[2] + s0[6] + s1[2] + s1[6] + 2) >> 2;
    u = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
    v = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// One pair of rows: writes both luma rows and hands each vector of U and V (one lane per
// 2×2 block, values 16..240) to `put(i, u, v)` for the block index i, and each
// scalar tail block to `put1(i, u, v)`.
template <typename Put, typename Put1>
inline void row_pair(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* y0, std::uint8_t* y1,
                     std::size_t pairs, Put put, Put1 put1) {
    const D16 d;
    const std::size_t n = hn::Lanes(d);
    const V16 low = k(d, 0xFF);
    std::size_t i = 0;
    for (; i + n <= pairs; i += n) {
        // As 16-bit lanes a BGRA pair is BG, RA, BG, RA: deinterleaving by four
        // splits even and odd pixels.
        V16 bg0e, ra0e, bg0o, ra0o, bg1e, ra1e, bg1o, ra1o;
        hn::LoadInterleaved4(d, as_u16(s0 + 8 * i), bg0e, ra0e, bg0o, ra0o);
        hn::LoadInterleaved4(d, as_u16(s1 + 8 * i), bg1e, ra1e, bg1o, ra1o);
        const V16 b0e = hn::And(bg0e, low), g0e = hn::ShiftRight<8>(bg0e), r0e = hn::And(ra0e, low);
        const V16 b0o = hn::And(bg0o, low), g0o = hn::ShiftRight<8>(bg0o), r0o = hn::And(ra0o, low);
        const V16 b1e = hn::And(bg1e, low), g1e = hn::ShiftRight<8>(bg1e), r1e = hn::And(ra1e, low);
        const V16 b1o = hn::And(bg1o, low), g1o = hn::ShiftRight<8>(bg1o), r1o = hn::And(ra1o, low);
        hn::StoreU(hn::Or(luma(d, b0e, g0e, r0e), hn::ShiftLeft<8>(luma(d, b0o, g0o, r0o))), d, as_u16(y0 + 2 * i));
        hn::StoreU(hn::Or(luma(d, b1e, g1e, r1e), hn::ShiftLeft<8>(luma(d, b1o, g1o, r1o))), d, as_u16(y1 + 2 * i));

        const V16 two = k(d, 2);
        const V16 b = hn::ShiftRight<2>(hn::Add(hn::Add(b0e, b0o), hn::Add(hn::Add(b1e, b1o), two)));
        const V16 g = hn::ShiftRight<2>(hn::Add(hn::Add(g0e, g0o), hn::Add(hn::Add(g1e, g1o), two)));
        const V16 r = hn::ShiftRight<2>(hn::Add(hn::Add(r0e, r0o), hn::Add(hn::Add(r1e, r1o), two)));
        // |112 × 255| + 128 < 2^15: the signed sums fit the lane.
        const V16 u = hn::Add(sra8(d, hn::Add(hn::Add(hn::Mul(b, k(d, 112)), hn::Mul(g, k(d, -74))),
                                              hn::Add(hn::Mul(r, k(d, -38)), k(d, 128)))),
                              k(d, 128));
        const V16 v = hn::Add(sra8(d, hn::Add(hn::Add(hn::Mul(r, k(d, 112)), hn::Mul(g, k(d, -94))),
                                              hn::Add(hn::Mul(b, k(d, -18)), k(d, 128)))),
                              k(d, 128));
        put(i, u, v);
    }
    for (; i < pairs; ++i) {
        const std::uint8_t* p0 = s0 + 8 * i;
        const std::uint8_t* p1 = s1 + 8 * i;
        y0[2 * i] = luma1(p0);
        y0[2 * i + 1] = luma1(p0 + 4);
        y1[2 * i] = luma1(p1);
        y1[2 * i + 1] = luma1(p1 + 4);
        std::uint8_t u = 0, v = 0;
        chroma1(p0, p1, u, v);
        put1(i, u, v);
    }
}

void BgraToNv12(const std::uint8_t* bgra, std::size_t pitch, std::size_t rows, std::size_t pairs,
                std::uint8_t* luma_out, std::size_t luma_stride, std::uint8_t* uv, std::size_t chroma_stride) {
    const D16 d;
    for (std::size_t row = 0; row + 1 < rows; row += 2) {
        std::uint8_t* c = uv + (row / 2) * chroma_stride;
        row_pair(
            bgra + row * pitch, bgra + (row + 1) * pitch, luma_out + row * luma_stride,
            luma_out + (row + 1) * luma_stride, pairs,
            [&](std::size_t i, V16 u, V16 v) { hn::StoreU(hn::Or(u, hn::ShiftLeft<8>(v)), d, as_u16(c + 2 * i)); },
            [&](std::size_t i, std::uint8_t u, std::uint8_t v) {
                c[2 * i] = u;
                c[2 * i + 1] = v;
            });
    }
}

void BgraToI420(const std::uint8_t* bgra, std::size_t pitch, std::size_t rows, std::size_t pairs,
                std::uint8_t* luma_out, std::size_t luma_stride, std::uint8_t* u_out, std::uint8_t* v_out,
                std::size_t chroma_stride) {
    const hn::Rebind<std::uint8_t, D16> d8;
    const hn::RebindToSigned<D16> di;
    for (std::size_t row = 0; row + 1 < rows; row += 2) {
        std::uint8_t* cu = u_out + (row / 2) * chroma_stride;
        std::uint8_t* cv = v_out + (row / 2) * chroma_stride;
        row_pair(
            bgra + row * pitch, bgra + (row + 1) * pitch, luma_out + row * luma_stride,
            luma_out + (row + 1) * luma_stride, pairs,
            [&](std::size_t i, V16 u, V16 v) {
                hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di, u)), d8, cu + i);
                hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di, v)), d8, cv + i);
            },
            [&](std::size_t i, std::uint8_t u, std::uint8_t v) {
                cu[i] = u;
                cv[i] = v;
            });
    }
}

inline std::uint8_t clamp1(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Each channel is (a Y + b U + c V + k) >> 8 with a = 298 = 256 + 42. Taking the
// multiples of 256 out of the shift, ch = Y + base(U, V) + ((42 Y + rest(U, V)) >> 8),
// where base and rest are chosen so that 42 Y + rest stays within ±2^15:
//   R: base = V − 128,       rest = 153 V − 24224
//   G: base = 128 − V,       rest = −100 U + 48 V + 2016
//   B: base = 2 U − 253,     rest = 4 U − 5920
// Floor division by 256 splits exactly over a multiple of 256, so this is the
// scalar result bit for bit.
void Nv12ToRgba(const std::uint8_t* nv12, std::size_t stride, std::size_t uv_offset, std::size_t first_row,
                std::size_t rows, std::size_t width, std::uint8_t* rgba) {
    const D16 d;
    const hn::RebindToSigned<D16> di;
    const std::size_t n = hn::Lanes(d);
    const std::size_t pairs = width / 2;
    const V16 low = k(d, 0xFF);
    const V16 alpha = k(d, 0xFF00);
    // Clamps a signed lane to 0..255.
    auto clamp = [&](V16 v) {
        return hn::BitCast(d, hn::Min(hn::Max(hn::BitCast(di, v), hn::Zero(di)), hn::Set(di, std::int16_t{255})));
    };
    for (std::size_t row = 0; row < rows; ++row) {
        const std::size_t r = first_row + row;
        const std::uint8_t* yrow = nv12 + stride * r;
        const std::uint8_t* uvrow = nv12 + uv_offset + stride * (r >> 1);
        std::uint8_t* out = rgba + row * width * 4;
        std::size_t i = 0;
        for (; i + n <= pairs; i += n) {
            const V16 y2 = hn::LoadU(d, as_u16(yrow + 2 * i));
            const V16 uv = hn::LoadU(d, as_u16(uvrow + 2 * i));
            const V16 ye = hn::And(y2, low), yo = hn::ShiftRight<8>(y2);
            const V16 u = hn::And(uv, low), v = hn::ShiftRight<8>(uv);
            const V16 base_r = hn::Sub(v, k(d, 128));
            const V16 rest_r = hn::Add(hn::Mul(v, k(d, 153)), k(d, -24224));
            const V16 base_g = hn::Sub(k(d, 128), v);
            const V16 rest_g = hn::Add(hn::Add(hn::Mul(u, k(d, -100)), hn::Mul(v, k(d, 48))), k(d, 2016));
            const V16 base_b = hn::Sub(hn::Add(u, u), k(d, 253));
            const V16 rest_b = hn::Add(hn::Mul(u, k(d, 4)), k(d, -5920));
            auto pixel = [&](V16 y, V16& rg, V16& ba) {
                const V16 y42 = hn::Mul(y, k(d, 42));
                const V16 rr = clamp(hn::Add(hn::Add(y, base_r), sra8(d, hn::Add(y42, rest_r))));
                const V16 gg = clamp(hn::Add(hn::Add(y, base_g), sra8(d, hn::Add(y42, rest_g))));
                const V16 bb = clamp(hn::Add(hn::Add(y, base_b), sra8(d, hn::Add(y42, rest_b))));
                rg = hn::Or(rr, hn::ShiftLeft<8>(gg));
                ba = hn::Or(bb, alpha);
            };
            V16 rge, bae, rgo, bao;
            pixel(ye, rge, bae);
            pixel(yo, rgo, bao);
            hn::StoreInterleaved4(rge, bae, rgo, bao, d, as_u16(out + 8 * i));
        }
        for (; i < pairs; ++i) {
            const int u = uvrow[2 * i];
            const int v = uvrow[2 * i + 1];
            for (std::size_t c = 0; c < 2; ++c) {
                const int y = yrow[2 * i + c];
                std::uint8_t* px = out + 8 * i + 4 * c;
                px[0] = clamp1((298 * y + 409 * v - 56992) >> 8);
                px[1] = clamp1((298 * y - 100 * u - 208 * v + 34784) >> 8);
                px[2] = clamp1((298 * y + 516 * u - 70688) >> 8);
                px[3] = 255;
            }
        }
        if (width % 2 != 0) {
            std::uint8_t* px = out + (width - 1) * 4;
            px[0] = px[1] = px[2] = px[3] = 0;
        }
    }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace ravlon_video::farg::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace ravlon_video::farg::simd {

HWY_EXPORT(BgraToNv12);
HWY_EXPORT(BgraToI420);
HWY_EXPORT(Nv12ToRgba);
HWY_EXPORT(TargetName);

void bgra_to_nv12(const std::uint8_t* bgra, std::size_t pitch, std::size_t rows, std::size_t pairs, std::uint8_t* luma,
                  std::size_t luma_stride, std::uint8_t* uv, std::size_t chroma_stride) {
    HWY_DYNAMIC_DISPATCH(BgraToNv12)(bgra, pitch, rows, pairs, luma, luma_stride, uv, chroma_stride);
}

void bgra_to_i420(const std::uint8_t* bgra, std::size_t pitch, std::size_t rows, std::size_t pairs, std::uint8_t* luma,
                  std::size_t luma_stride, std::uint8_t* u, std::uint8_t* v, std::size_t chroma_stride) {
    HWY_DYNAMIC_DISPATCH(BgraToI420)(bgra, pitch, rows, pairs, luma, luma_stride, u, v, chroma_stride);
}

void nv12_to_rgba(const std::uint8_t* nv12, std::size_t stride, std::size_t uv_offset, std::size_t first_row,
                  std::size_t rows, std::size_t width, std::uint8_t* rgba) {
    HWY_DYNAMIC_DISPATCH(Nv12ToRgba)(nv12, stride, uv_offset, first_row, rows, width, rgba);
}

const char* target_name() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace ravlon_video::farg::simd
#endif  // HWY_ONCE
