#pragma once
// Exact integer BT.601 limited-range colour conversion: BGRA to NV12 (or I420)
// for the encoder and NV12 to RGBA for the decoder. The scalar band functions are
// the definition; the entry points run vector code that gives the same bytes, in
// horizontal bands on a pool of threads kept for the stream.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

#include "ravlon_grund/error.hpp"

namespace ravlon_video::farg {

// The decoder's NV12 output: luma row r at stride × r, the chroma row of picture
// row r at uv_offset + stride × (r / 2).
struct Utformat {
    std::uint32_t bredd = 0;
    std::uint32_t hojd = 0;
    std::size_t stride = 0;
    std::size_t uv_offset = 0;
};

// How many threads may share a picture of `height` rows, and the rows each would
// take. A plan of one band keeps the picture on the caller; with more, the pool
// hands out shorter runs of rows so that a paused worker holds up little.
struct BandPlan {
    std::uint32_t bands = 0;  // number of chunks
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

// Converts one band with the scalar formulas: the reference that the vector
// code is tested against. The caller has checked the bounds.
void bgra_to_nv12(const Nv12Band& band);
void nv12_to_rgba(const RgbaBand& band);

// Threads that convert the bands of one picture together with the caller. Built
// once for a stream and kept: starting a thread per band costs more than a band.
// One caller at a time.
class BandPool {
public:
    // Pictures below `min_pixels` are converted on the caller alone, where waking
    // the workers would cost more than it saves.
    static constexpr std::size_t kMinPixels = 256 * 256;

    // Plans for `cpus` processors (see plan_bands) and starts one thread fewer
    // than the most bands that can give; the caller converts a band too.
    explicit BandPool(unsigned cpus = processor_count(), std::size_t min_pixels = kMinPixels);
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;
    ~BandPool();

    unsigned cpus() const { return cpus_; }
    std::size_t min_pixels() const { return min_pixels_; }

    // Calls task(k) once for every k < count, on the workers and the caller, and
    // returns when every call has returned.
    template <typename F>
    void run(std::uint32_t count, F&& task) {
        run_erased(
            count, [](void* ctx, std::uint32_t k) { (*static_cast<std::remove_reference_t<F>*>(ctx))(k); }, &task);
    }

private:
    using Task = void (*)(void*, std::uint32_t);
    void run_erased(std::uint32_t count, Task task, void* ctx);
    void work();
    // Claims and runs tasks of generation `gen` until none is left.
    void drain(std::uint64_t gen, std::uint32_t count, Task task, void* ctx);

    const unsigned cpus_;
    const std::size_t min_pixels_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool stop_ = false;
    std::uint64_t generation_ = 0;  // under mutex_; the task fields belong to it
    std::uint32_t count_ = 0;
    Task task_ = nullptr;
    void* ctx_ = nullptr;
    // Generation in the high half, next task in the low half: a worker that woke
    // late cannot claim a task of a later run with an earlier one's function.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::uint32_t> finished_{0};
    std::vector<std::thread> threads_;
};

// Fills `nv12` (at least width × height × 3 / 2 bytes: luma, then interleaved
// chroma) from the BGRA picture. Height must be even; an odd last column is not
// converted. Refuses a source that does not hold (height − 1) × pitch + width × 4
// bytes, a pitch below width × 4 and a destination that is too short.
ravlon_grund::Result<void> bgra_to_nv12_parallel(std::span<const std::uint8_t> bgra, std::size_t pitch,
                                                 std::uint32_t width, std::uint32_t height,
                                                 std::span<std::uint8_t> nv12, BandPool& pool);

// The same conversion into three planes (I420: luma width × height, then U and V
// of width / 2 × height / 2 each), in one pass on the calling thread. Width and
// height must be even; the same checks as above.
ravlon_grund::Result<void> bgra_to_i420(std::span<const std::uint8_t> bgra, std::size_t pitch, std::uint32_t width,
                                        std::uint32_t height, std::span<std::uint8_t> luma, std::span<std::uint8_t> u,
                                        std::span<std::uint8_t> v);

// Sizes `rgba` to width × height × 4 bytes (its capacity is kept) and fills every
// byte. An odd last column is (0, 0, 0, 0). Refuses NV12 bytes that do not hold
// every luma and chroma row the picture reads, leaving `rgba` empty.
ravlon_grund::Result<void> nv12_to_rgba_parallel(std::span<const std::uint8_t> nv12, std::size_t stride,
                                                 std::size_t uv_offset, std::uint32_t width, std::uint32_t height,
                                                 std::vector<std::uint8_t>& rgba, BandPool& pool);

// The instruction set the conversions dispatch to now ("AVX2", "SSE4", …).
const char* simd_target();

}  // namespace ravlon_video::farg
