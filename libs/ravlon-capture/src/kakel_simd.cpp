// Compiled once per instruction set (Highway's foreach_target); the exported
// functions at the end dispatch to the best one the processor runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kakel_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include <hwy/highway.h>

#include "kakel_simd.hpp"

// The words are read as the scalar hash reads them: little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

HWY_BEFORE_NAMESPACE();
namespace ravlon_capture::stream::simd {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<std::uint64_t>;
using DI = hn::RebindToSigned<D>;
using V = hn::Vec<D>;
using VI = hn::Vec<DI>;

constexpr std::uint64_t kBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;

// h × kPrime modulo 2^64. Below AVX-512 x86 has no 64-bit lane multiply, but
// the prime is 2^40 + 0x1b3, so two 32 × 32 multiplies and shifts give it.
HWY_INLINE V mul_prime(D d, V h) {
#if HWY_TARGET <= HWY_AVX3 || HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
    return hn::Mul(h, hn::Set(d, kPrime));
#else
    const hn::Repartition<std::uint32_t, D> d32;
    const auto low = hn::Set(d32, 0x1b3u);
    const V lo = hn::MulEven(hn::BitCast(d32, h), low);
    const V hi = hn::MulEven(hn::BitCast(d32, hn::ShiftRight<32>(h)), low);
    return hn::Add(hn::Add(lo, hn::ShiftLeft<32>(hi)), hn::ShiftLeft<40>(h));
#endif
}

// One word of the chain: h ^= w; h *= prime; h ^= h >> 29.
HWY_INLINE V mix(D d, V h, V w) {
    h = mul_prime(d, hn::Xor(h, w));
    return hn::Xor(h, hn::ShiftRight<29>(h));
}

// The last four bytes of an odd-width row, byte by byte without the shift
// step. `last8` holds the row's last eight bytes; its upper half is those four.
HWY_INLINE V tail(D d, V h, V last8) {
    V x = hn::ShiftRight<32>(last8);
    const V ff = hn::Set(d, 0xFF);
    for (int b = 0; b < 4; ++b) {
        h = mul_prime(d, hn::Xor(h, hn::And(x, ff)));
        x = hn::ShiftRight<8>(x);
    }
    return h;
}

// Lane k reads the word at `at` + off[k]: one word of each tile. Gathers are
// slow, so only the words after the last whole vector of a row use them.
template <class DD>
HWY_INLINE hn::Vec<DD> gather(DD d, const std::uint8_t* at, hn::Vec<hn::RebindToSigned<DD>> off) {
    return hn::GatherOffset(d, reinterpret_cast<const std::uint64_t*>(at), off);
}

// Turns N vectors, vector k holding N consecutive words of tile k, into N
// vectors, vector i holding word i of every tile. Each round unzips pairs
// (even lanes into the lower half, odd into the upper); log2(N) rounds
// rotate the lane index fully into the vector index.
template <class DD, std::size_t N>
HWY_INLINE void transpose(DD d, hn::Vec<DD> (&r)[N]) {
#if HWY_TARGET == HWY_SCALAR
    // One lane: already in order (and the target has no unzip).
    (void)d;
    (void)r;
#else
    if constexpr (N > 1) {
        for (std::size_t round = 1; round < N; round <<= 1) {
            hn::Vec<DD> t[N];
#pragma GCC unroll 8
            for (std::size_t p = 0; p < N / 2; ++p) {
                t[p] = hn::ConcatEven(d, r[2 * p + 1], r[2 * p]);
                t[p + N / 2] = hn::ConcatOdd(d, r[2 * p + 1], r[2 * p]);
            }
#pragma GCC unroll 8
            for (std::size_t k = 0; k < N; ++k) r[k] = t[k];
        }
    }
#endif
}

// G vectors of tiles at once (offsets[g·N + k] is tile k of vector g): rows
// are read a whole vector per tile and transposed, so every load is a plain
// one; G chains keep the multiplier busy while each waits on its own.
template <class DD, std::size_t G>
void hash_groups(DD d, const std::uint8_t* base, std::size_t pitch, const std::int64_t* offsets, std::size_t row_bytes,
                 std::uint32_t height, std::uint64_t* out) {
    constexpr std::size_t N = hn::MaxLanes(DD());
    const hn::RebindToSigned<DD> di;
    using VD = hn::Vec<DD>;
    VD h[G];
    hn::Vec<hn::RebindToSigned<DD>> off[G];
    const std::uint8_t* tile[G * N];
    for (std::size_t g = 0; g < G; ++g) {
        h[g] = hn::Set(d, kBasis);
        off[g] = hn::LoadU(di, offsets + g * N);
        for (std::size_t k = 0; k < N; ++k) tile[g * N + k] = base + offsets[g * N + k];
    }
    const std::size_t words = row_bytes / 8, whole = words / N;
    const bool odd = row_bytes % 8 != 0;
    for (std::uint32_t j = 0; j < height; ++j) {
        const std::size_t row = std::size_t{j} * pitch;
        for (std::size_t b = 0; b < whole; ++b) {
            const std::size_t at = row + b * N * 8;
            VD col[G][N];
#pragma GCC unroll 4
            for (std::size_t g = 0; g < G; ++g) {
#pragma GCC unroll 8
                for (std::size_t k = 0; k < N; ++k)
                    col[g][k] = hn::LoadU(d, reinterpret_cast<const std::uint64_t*>(tile[g * N + k] + at));
                transpose(d, col[g]);
            }
#pragma GCC unroll 8
            for (std::size_t i = 0; i < N; ++i) {
#pragma GCC unroll 4
                for (std::size_t g = 0; g < G; ++g) h[g] = mix(d, h[g], col[g][i]);
            }
        }
        for (std::size_t w = whole * N; w < words; ++w) {
            for (std::size_t g = 0; g < G; ++g) h[g] = mix(d, h[g], gather(d, base + row + w * 8, off[g]));
        }
        if (odd) {
            for (std::size_t g = 0; g < G; ++g) h[g] = tail(d, h[g], gather(d, base + row + row_bytes - 8, off[g]));
        }
    }
    for (std::size_t g = 0; g < G; ++g) hn::StoreU(h[g], d, out + g * N);
}

void HashTiles(const std::uint8_t* base, std::size_t pitch, const std::int64_t* offsets, std::size_t count,
               std::size_t row_bytes, std::uint32_t height, std::uint64_t* out) {
    const D d;
    constexpr std::size_t n = hn::MaxLanes(D());
    std::size_t i = 0;
    for (; i + 2 * n <= count; i += 2 * n) hash_groups<D, 2>(d, base, pitch, offsets + i, row_bytes, height, out + i);
    // The rest a vector at a time; lanes past the last tile hash it again.
    std::int64_t lane_offsets[n];
    std::uint64_t lane_out[n];
    for (; i < count; i += n) {
        const std::size_t live = std::min(n, count - i);
        for (std::size_t k = 0; k < n; ++k) lane_offsets[k] = offsets[i + std::min(k, live - 1)];
        hash_groups<D, 1>(d, base, pitch, lane_offsets, row_bytes, height, lane_out);
        for (std::size_t k = 0; k < live; ++k) out[i + k] = lane_out[k];
    }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace ravlon_capture::stream::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace ravlon_capture::stream::simd {

HWY_EXPORT(HashTiles);
HWY_EXPORT(TargetName);

void hash_tiles(const std::uint8_t* base, std::size_t pitch, const std::int64_t* offsets, std::size_t count,
                std::size_t row_bytes, std::uint32_t height, std::uint64_t* out) {
    HWY_DYNAMIC_DISPATCH(HashTiles)(base, pitch, offsets, count, row_bytes, height, out);
}

const char* target_name() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }

}  // namespace ravlon_capture::stream::simd
#endif  // HWY_ONCE
