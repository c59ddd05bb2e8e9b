/*
 * Converts between BGRA and the NV12 or I420 layouts with integer BT.601 limited-range formulas.
 * The scalar band functions here are the reference; the public entry points check every size with
 * overflow-checked arithmetic and then hand rows to the simd routines. Large pictures are cut by
 * run_rows into 32-row runs. BandPool's threads and the caller claim those runs from one atomic
 * counter tagged with a generation, and run returns only after every run has finished. The pool is
 * built once per stream and serves one caller at a time.
 */
#include "ravlon_video/farg.hpp"

#include <algorithm>
#include <thread>

#include "ravlon_grund/thread.hpp"

#include "farg_simd.hpp"

namespace ravlon_video::farg {

namespace {

// Both return true when no overflow occurred, so they chain with && and the first overflow ends
// the chain.
bool mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Bytes a source of `rows` rows needs when each row starts `pitch` apart and is
// `row_bytes` long: (rows − 1) × pitch + row_bytes. False on overflow.
bool needed_bytes(std::size_t rows, std::size_t pitch, std::size_t row_bytes, std::size_t& out) {
    // Zero rows need no bytes, and this keeps rows − 1 from wrapping.
    if (rows == 0) {
        out = 0;
        return true;
    }
    std::size_t start = 0;
    // The last row need not be padded to a full pitch. For example, 3 rows with pitch 100 and
    // row_bytes 80 need 2 × 100 + 80 = 280 bytes.
    return mul(rows - 1, pitch, start) && add(start, row_bytes, out);
}

// Checks a BGRA source of height rows, pitch apart, width pixels wide.
ravlon_grund::Result<void> check_bgra(std::size_t size, std::size_t pitch, std::uint32_t width, std::uint32_t height) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    // A pitch below the row length would make rows overlap.
    if (pitch < row_bytes)
        return ravlon_grund::fail("radavståndet {} är kortare än en rad ({} byte)", pitch, row_bytes);
    std::size_t need = 0;
    if (!needed_bytes(height, pitch, row_bytes, need) || size < need)
        return ravlon_grund::fail("bilden har {} byte, behöver {}×{} med radavstånd {}", size, width, height, pitch);
    return {};
}

// Clamps before narrowing, so results outside 0..255 saturate instead of wrapping.
inline std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

unsigned processor_count() {
    // hardware_concurrency may report 0 when the count is unknown.
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

BandPlan plan_bands(std::uint32_t height, unsigned cpus) {
    if (height == 0) return {};
    const std::uint32_t workers = cpus == 0 ? 1 : std::min(cpus, 8u);
    // Roughly one thread per 64 rows, capped by the workers. For example, height 1080 with 16 cpus
    // gives workers 8, 1080 / 64 = 16, so threads 8.
    const std::uint32_t threads = std::min(std::max(height / 64, 1u), workers);
    std::uint32_t rows = height / threads + (height % threads != 0 ? 1 : 0);
    // Rounds an odd row count up to even so a band never splits the row pair that shares a chroma
    // row. For example, 1080 / 8 = 135 becomes 136.
    rows += rows & 1;
    // Bands are counted from the rounded rows, so the last band takes the remainder. For example,
    // 1080 / 136 = 7 with 128 left gives 8 bands.
    const std::uint32_t bands = height / rows + (height % rows != 0 ? 1 : 0);
    return {bands, rows};
}

void bgra_to_nv12(const Nv12Band& band) {
    const std::size_t w = band.width;
    if (w == 0) return;
    // An odd final row is left unconverted, since the loop needs both rows of a pair.
    const std::size_t rows = band.luma.size() / w;
    const std::uint8_t* src = band.bgra.data();
    for (std::size_t u = 0; u + 1 < rows; u += 2) {
        // The source spans the whole picture, so its rows are offset by first_row, while luma and
        // chroma point at this band's own rows.
        const std::uint8_t* s0 = src + band.pitch * (band.first_row + u);
        const std::uint8_t* s1 = src + band.pitch * (band.first_row + u + 1);
        std::uint8_t* y0 = band.luma.data() + u * w;
        std::uint8_t* y1 = y0 + w;
        // Each chroma row holds w bytes: interleaved U and V for w / 2 pixel pairs.
        std::uint8_t* uv = band.chroma.data() + (u / 2) * w;
        for (std::size_t i = 0; i < w / 2; ++i) {
            const std::uint8_t* p00 = s0 + 8 * i;
            const std::uint8_t* p01 = p00 + 4;
            const std::uint8_t* p10 = s1 + 8 * i;
            const std::uint8_t* p11 = p10 + 4;
            auto luma = [](const std::uint8_t* p) {
                // Bytes are B, G, R, A, so p[2] is red. White gives (220 × 255 + 128) >> 8 = 219,
                // plus 16 is 235; black gives 16.
                return static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
            };
            y0[2 * i] = luma(p00);
            y0[2 * i + 1] = luma(p01);
            y1[2 * i] = luma(p10);
            y1[2 * i + 1] = luma(p11);
            // Averages the 2×2 block, rounded to nearest with +2 before the shift.
            const int b = (p00[0] + p01[0] + p10[0] + p11[0] + 2) >> 2;
            const int g = (p00[1] + p01[1] + p10[1] + p11[1] + 2) >> 2;
            const int r = (p00[2] + p01[2] + p10[2] + p11[2] + 2) >> 2;
            // Arithmetic shifts: the sums may be negative and must round toward −∞.
            uv[2 * i] = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
            // Both chroma coefficient sets sum to zero, so any grey block yields 128 for U and V.
            uv[2 * i + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}

void nv12_to_rgba(const RgbaBand& band) {
    const std::size_t w = band.width;
    if (w == 0) return;
    // The band's row count comes from the size of its RGBA span.
    const std::size_t rows = band.rgba.size() / (w * 4);
    for (std::size_t n = 0; n < rows; ++n) {
        const std::size_t r = band.first_row + n;
        const std::uint8_t* yrow = band.nv12.data() + band.stride * r;
        // Picture rows 2k and 2k + 1 share chroma row k.
        const std::uint8_t* uvrow = band.nv12.data() + band.uv_offset + band.stride * (r >> 1);
        std::uint8_t* out = band.rgba.data() + n * w * 4;
        for (std::size_t i = 0; i < w / 2; ++i) {
            const int u = uvrow[2 * i];
            const int v = uvrow[2 * i + 1];
            for (std::size_t k = 0; k < 2; ++k) {
                const int y = yrow[2 * i + k];
                std::uint8_t* px = out + 8 * i + 4 * k;
                // The constants fold in the offsets and rounding: 298 × 16 + 409 × 128 − 128 =
                // 56992. Y = 235 with U = V = 128 gives (70030 − 4640) >> 8 = 255.
                px[0] = clamp_byte((298 * y + 409 * v - 56992) >> 8);
                px[1] = clamp_byte((298 * y - 100 * u - 208 * v + 34784) >> 8);
                px[2] = clamp_byte((298 * y + 516 * u - 70688) >> 8);
                // Alpha is always opaque.
                px[3] = 255;
            }
        }
    }
}

BandPool::BandPool(unsigned cpus, std::size_t min_pixels) : cpus_(cpus), min_pixels_(min_pixels) {
    // Uses the same cap as plan_bands' workers. One thread fewer than that is started because the
    // caller drains tasks too; with one cpu there are no threads and run works inline.
    const unsigned most_bands = cpus == 0 ? 1 : std::min(cpus, 8u);
    threads_.reserve(most_bands - 1);
    for (unsigned k = 1; k < most_bands; ++k)
        threads_.push_back(ravlon_grund::spawn_named("fargband", [this] { work(); }));
}

BandPool::~BandPool() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so a worker between its predicate check and its wait cannot miss the
        // stop.
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void BandPool::run_erased(std::uint32_t count, Task task, void* ctx) {
    if (count == 0) return;
    // One task, or a pool without threads, runs inline without touching the shared state.
    if (count == 1 || threads_.empty()) {
        for (std::uint32_t k = 0; k < count; ++k) task(ctx, k);
        return;
    }
    std::uint64_t gen = 0;
    {
        std::lock_guard lock(mutex_);
        // A new generation makes a waiting worker's predicate true.
        gen = ++generation_;
        count_ = count;
        task_ = task;
        ctx_ = ctx;
        // finished_ is reset before claim_ publishes the new generation.
        finished_.store(0, std::memory_order_relaxed);
        // Sets the generation in the high half and next task 0 in the low half. The release pairs
        // with drain's acquire loads.
        claim_.store(gen << 32, std::memory_order_release);
    }
    wake_.notify_all();
    // The caller claims tasks too, so the run progresses even before any worker wakes.
    drain(gen, count, task, ctx);
    std::unique_lock lock(mutex_);
    // Waits for every task, including those claimed by workers, so ctx, which points at the
    // caller's task, stays alive until no call can still use it.
    done_.wait(lock, [&] { return finished_.load(std::memory_order_acquire) == count; });
}

void BandPool::work() {
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t gen = 0;
        std::uint32_t count = 0;
        Task task = nullptr;
        void* ctx = nullptr;
        {
            std::unique_lock lock(mutex_);
            // A worker that missed several generations goes straight to the latest; spurious
            // wakeups fall back to waiting.
            wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
            if (stop_) return;
            // These copies may describe a run that has already ended; drain's generation check
            // then claims nothing.
            seen = gen = generation_;
            count = count_;
            task = task_;
            ctx = ctx_;
        }
        drain(gen, count, task, ctx);
    }
}

void BandPool::drain(std::uint64_t gen, std::uint32_t count, Task task, void* ctx) {
    std::uint64_t cur = claim_.load(std::memory_order_acquire);
    for (;;) {
        // Stops when claim_ belongs to another run or every index is taken. For example, for
        // generation 3 with 4 tasks, a low half of 4 means all are claimed.
        if ((cur >> 32) != gen || static_cast<std::uint32_t>(cur) >= count) return;
        // On failure cur is reloaded and the checks run again.
        if (!claim_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) continue;
        task(ctx, static_cast<std::uint32_t>(cur));
        // fetch_add returns the previous value, so only the thread that finishes the last task
        // notifies.
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            // Under the lock, so the caller cannot miss it between its check and its wait.
            std::lock_guard lock(mutex_);
            done_.notify_all();
        }
        cur = claim_.load(std::memory_order_acquire);
    }
}

namespace {

// Rows per task on the pool: short runs, so that a worker the system pauses in
// the middle of one holds the picture up only briefly (the others and the caller
// take the rest). Even, so a chroma row is never split.
constexpr std::size_t kRunRows = 32;

// Calls convert(first_row, rows) over the whole picture: on the caller alone when
// the plan has one band or the picture is below the pool's size, else in runs of
// rows on the pool.
template <typename F>
void run_rows(BandPool& pool, std::uint32_t height, std::size_t pixels, F convert) {
    // A single-band plan or a small picture is converted in one call on the caller.
    if (plan_bands(height, pool.cpus()).bands <= 1 || pixels < pool.min_pixels()) {
        convert(0, height);
        return;
    }
    // Rounds up: height 1080 gives 34 runs, the last one 1080 − 33 × 32 = 24 rows.
    const auto runs = static_cast<std::uint32_t>((height + kRunRows - 1) / kRunRows);
    pool.run(runs, [&](std::uint32_t k) {
        const std::size_t first = std::size_t{k} * kRunRows;
        convert(first, std::min<std::size_t>(kRunRows, height - first));
    });
}

}  // namespace

ravlon_grund::Result<void> bgra_to_nv12_parallel(std::span<const std::uint8_t> bgra, std::size_t pitch,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::span<std::uint8_t> nv12, BandPool& pool) {
    // An odd height is refused even when width is zero; a zero size then succeeds without writing.
    if (height % 2 != 0) return ravlon_grund::fail("NV12 kräver jämn höjd: {}", height);
    if (width == 0 || height == 0) return {};
    // All checks happen before anything is written.
    if (auto r = check_bgra(bgra.size(), pitch, width, height); !r) return r;
    const std::size_t w = width;
    const std::size_t luma_bytes = w * height;
    // Chroma is height / 2 rows of w bytes, half the luma size.
    if (nv12.size() < luma_bytes + luma_bytes / 2)
        return ravlon_grund::fail("NV12-bufferten har {} byte, behöver {}", nv12.size(), luma_bytes + luma_bytes / 2);

    std::uint8_t* luma = nv12.data();
    std::uint8_t* chroma = nv12.data() + luma_bytes;
    run_rows(pool, height, luma_bytes, [&](std::size_t first, std::size_t rows) {
        // first is a multiple of 32, so first / 2 is that run's first chroma row.
        simd::bgra_to_nv12(bgra.data() + first * pitch, pitch, rows, w / 2, luma + first * w, w, chroma + first / 2 * w,
                           w);
    });
    return {};
}

ravlon_grund::Result<void> bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t pitch, std::uint32_t width,
                                        std::uint32_t height, std::span<std::uint8_t> luma, std::span<std::uint8_t> u,
                                        std::span<std::uint8_t> v) {
    if (width % 2 != 0 || height % 2 != 0) return ravlon_grund::fail("I420 kräver jämna mått: {}×{}", width, height);
    if (width == 0 || height == 0) return {};
    if (auto r = check_bgra(bgra.size(), pitch, width, height); !r) return r;
    const std::size_t w = width;
    const std::size_t luma_bytes = w * height;
    // U and V are each w / 2 × h / 2 bytes, a quarter of luma.
    if (luma.size() < luma_bytes || u.size() < luma_bytes / 4 || v.size() < luma_bytes / 4)
        return ravlon_grund::fail("I420-planen har {}, {} och {} byte, behöver {}, {} och {}", luma.size(), u.size(),
                                  v.size(), luma_bytes, luma_bytes / 4, luma_bytes / 4);
    // One pass on the caller; this path does not use the pool.
    simd::bgra_to_i420(bgra.data(), pitch, height, w / 2, luma.data(), w, u.data(), v.data(), w / 2);
    return {};
}

ravlon_grund::Result<void> nv12_to_rgba_parallel(std::span<const std::uint8_t> nv12, std::size_t stride,
                                                 std::size_t uv_offset, std::uint32_t width, std::uint32_t height,
                                                 std::vector<std::uint8_t>& rgba, BandPool& pool) {
    // A refused picture leaves `rgba` empty; a converted one keeps its capacity.
    const auto refuse = [&](tl::unexpected<ravlon_grund::Error> e) -> ravlon_grund::Result<void> {
        rgba.clear();
        return e;
    };
    // An empty picture succeeds with an empty rgba.
    if (width == 0 || height == 0) {
        rgba.clear();
        return {};
    }
    const std::size_t w = width;
    if (stride < w) return refuse(ravlon_grund::fail("radavståndet {} är kortare än bredden {}", stride, width));
    // Every luma row, and every chroma row from uv_offset, must lie in the bytes.
    // Chroma is read in whole U/V pairs only.
    std::size_t luma_need = 0;
    std::size_t chroma_need = 0;
    std::size_t chroma_end = 0;
    // Rounded up because an odd height's last row still reads chroma row (h − 1) / 2. For example,
    // height 5 needs 3 chroma rows.
    const std::size_t chroma_rows = (std::size_t{height} + 1) / 2;
    // Chroma rows are checked for w & ~1 bytes, since an odd last column reads no U/V pair. For
    // example, width 7 needs 6 bytes per chroma row.
    if (!needed_bytes(height, stride, w, luma_need) ||
        !needed_bytes(chroma_rows, stride, w & ~std::size_t{1}, chroma_need) ||
        !add(uv_offset, chroma_need, chroma_end) || nv12.size() < luma_need || nv12.size() < chroma_end)
        return refuse(ravlon_grund::fail("NV12-bilden har {} byte, räcker inte för {}×{} med radavstånd {}",
                                         nv12.size(), width, height, stride));
    std::size_t total = 0;
    // The output size is checked for overflow before resizing.
    if (!mul(w * 4, height, total)) return refuse(ravlon_grund::fail("bilden är för stor: {}×{}", width, height));
    // Every byte is written below, the odd last column included, so the buffer
    // need not be zeroed first; within its capacity this does not allocate.
    rgba.resize(total);

    std::uint8_t* out = rgba.data();
    run_rows(pool, height, w * height, [&](std::size_t first, std::size_t rows) {
        // Each run writes only its own rows of the output, starting at first × w × 4.
        simd::nv12_to_rgba(nv12.data(), stride, uv_offset, first, rows, w, out + first * w * 4);
    });
    return {};
}

// The name comes from the simd layer's current dispatch.
const char* simd_target() { return simd::target_name(); }

}  // namespace ravlon_video::farg
