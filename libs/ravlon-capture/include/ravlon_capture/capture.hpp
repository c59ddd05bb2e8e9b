#pragma once
// ravlon_capture::capture — the picture of one monitor with its changed
// rectangles and the pointer, from the X screen source (shared-memory copies
// and damage), with the whole-screen compare as the reserve.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace ravlon_plattform::skarmbild {
class Source;
}

namespace ravlon_capture::capture {

using MonitorId = std::uint32_t;

class CaptureError {
public:
    enum class Kind : std::uint8_t { Enumeration, NoMonitors, UnknownMonitor, Init, Lost, AccessDenied, Direct3D };

    static CaptureError enumeration(std::string t) { return {Kind::Enumeration, std::move(t), 0}; }
    static CaptureError no_monitors() { return {Kind::NoMonitors, {}, 0}; }
    static CaptureError unknown_monitor(MonitorId m) { return {Kind::UnknownMonitor, {}, m}; }
    static CaptureError init(std::string t) { return {Kind::Init, std::move(t), 0}; }
    static CaptureError lost(std::string t) { return {Kind::Lost, std::move(t), 0}; }
    static CaptureError access_denied() { return {Kind::AccessDenied, {}, 0}; }
    static CaptureError direct3d(std::string t) { return {Kind::Direct3D, std::move(t), 0}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    MonitorId monitor() const { return monitor_; }
    bool operator==(const CaptureError&) const = default;

private:
    CaptureError(Kind k, std::string t, MonitorId m) : kind_(k), text_(std::move(t)), monitor_(m) {}
    Kind kind_;
    std::string text_;
    MonitorId monitor_;
};

// "skärm MonitorId(3) finns inte", "skärmfångsten avbröts och måste startas om: …", …
std::string capture_error_display(const CaptureError& e);

template <typename T>
using CaptureResult = tl::expected<T, CaptureError>;

struct Rect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// Rows `top` to `top + count` of a picture.
struct RowBand {
    std::uint32_t top = 0, count = 0;
    bool operator==(const RowBand&) const = default;
};

// One picture. `pixels` is the capture's own buffer: valid until its next call.
struct CapturedFrame {
    std::vector<Rect> rects;
    std::span<const std::uint8_t> pixels;  // B, G, R, X; top row first
    std::size_t pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool full = false;
};

struct PointerShape {
    std::vector<std::uint8_t> rgba;  // width × 4 bytes a row
    std::uint32_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
    bool operator==(const PointerShape&) const = default;
};

struct PointerUpdate {
    std::optional<PointerShape> shape;
    std::int32_t x = 0, y = 0;  // in the monitor's picture
    bool visible = false;
    bool operator==(const PointerUpdate&) const = default;
};

// Raised by the power handler each time the display comes back on, the lid
// opens or the computer wakes; the reserve watches it to try the fast path again.
extern std::atomic<std::uint64_t> SCREEN_ON_COUNT;
// Set the first time a capture's first picture was not black.
extern std::atomic<bool> NONBLACK_FIRST_FRAME_SEEN;

// What the capture thread captures from: the real capture or a test's fake.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual MonitorId monitor() const = 0;
    // No frame: nothing new within `wait` (below one second).
    virtual CaptureResult<std::optional<CapturedFrame>> next_frame(std::chrono::milliseconds wait, bool want_frame) = 0;
    virtual std::optional<PointerUpdate> take_pointer_update() = 0;
    // The next new picture comes as the first one after opening: full.
    virtual void request_first_picture() = 0;
};

class ScreenCapture final : public FrameSource {
public:
    // `display_name` null: DISPLAY.
    static CaptureResult<std::unique_ptr<ScreenCapture>> open(MonitorId monitor, const char* display_name = nullptr);
    ~ScreenCapture() override;

    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    MonitorId monitor() const override { return monitor_; }
    bool reserve() const { return reserve_; }
    CaptureResult<std::optional<CapturedFrame>> next_frame(std::chrono::milliseconds wait, bool want_frame) override;
    std::optional<PointerUpdate> take_pointer_update() override;
    void request_first_picture() override { first_picture_ = true; }

private:
    ScreenCapture() = default;
    static CaptureResult<std::unique_ptr<ScreenCapture>> open_reserve(MonitorId monitor, const char* display_name);
    CaptureResult<std::optional<CapturedFrame>> duplication_next_frame(std::chrono::milliseconds wait, bool want_frame);
    CaptureResult<std::optional<CapturedFrame>> reserve_next_frame(std::chrono::milliseconds wait, bool want_frame);
    void note_pointer(std::int32_t root_x, std::int32_t root_y, std::optional<PointerShape> shape);
    CapturedFrame frame_over_buffer(std::vector<Rect> rects, bool full) const;
    // Reads these rows into the source's picture (all of it when none).
    CaptureResult<void> refresh(std::span<const RowBand> bands);
    // Reads the rows under the damaged `rects` again; what really changed in
    // them. A window that repaints itself whole with one small change damages
    // far more than it changes.
    CaptureResult<std::vector<Rect>> refresh_changed(std::span<const Rect> rects);

    std::unique_ptr<ravlon_plattform::skarmbild::Source> source_;
    // The picture handed out: the source's own on the fast path, `picture_` on the reserve.
    std::span<const std::uint8_t> view_;
    std::size_t pitch_ = 0;
    std::vector<std::uint8_t> picture_;   // the reserve's picture
    std::vector<std::uint8_t> previous_;  // the reserve's last picture
    std::vector<std::uint8_t> before_;    // the rows about to be read again, as they were
    std::optional<PointerUpdate> pending_pointer_;
    std::string desktop_at_open_;
    std::uint64_t screen_on_at_open_ = 0;
    std::int32_t left_ = 0, top_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
    MonitorId monitor_ = 0;
    bool reserve_ = false;
    bool first_picture_ = true;
};

// The rectangle left, top, right, bottom clamped to a W × H picture.
Rect clamp_rect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom, std::uint32_t w,
                std::uint32_t h);

// Row bands to read again for these changed rectangles of a picture `height`
// rows tall: sorted, with bands that overlap or lie closer than `gap` rows
// joined, since each band costs a round trip to the server.
std::vector<RowBand> rows_to_read(std::span<const Rect> rects, std::uint32_t height, std::uint32_t gap = 16);

// Where the rows `bands` of a picture `width` pixels wide differ between
// `before` (those rows as they were, one after another, `width` × 4 bytes
// each) and `after` (the picture, rows `pitch` bytes apart): one rectangle for
// each run of changed rows, runs closer than `gap` unchanged rows joined,
// from its leftmost to its rightmost changed pixel.
std::vector<Rect> changed_areas(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                                std::size_t pitch, std::uint32_t width, std::span<const RowBand> bands,
                                std::uint32_t gap = 16);

// B, G, R, A to R, G, B, A'; none when a row lies beyond the data. With the
// alpha rule A' is 0 for opaque black and 255 for anything else.
std::optional<std::vector<std::uint8_t>> copy_bgra_to_rgba(std::span<const std::uint8_t> data, std::uint32_t width,
                                                           std::uint32_t height, std::size_t pitch, bool alpha_rule);

bool pixel_is_not_black(std::span<const std::uint8_t> pixel);

// Samples every 400 bytes; true when one sample is not black (and then sets
// NONBLACK_FIRST_FRAME_SEEN). Logs when all are black: kBlackFirstPicture
// the first time in the process, at debug after a picture that was not.
bool first_picture_not_black(std::span<const std::uint8_t> picture);
inline constexpr const char* kBlackFirstPicture =
    "första bildrutan är helt svart -- X-servern visar bara svart (skärmsläckaren är igång, eller skrivbordet "
    "saknar både bakgrundsbild och fönster)";

// The pointer shape kinds a system hands out: monochrome AND/XOR masks,
// colour, and colour with the mask rule in its alpha.
enum class PointerKind : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

struct PointerShapeInfo {
    std::uint32_t kind = 2;
    std::uint32_t width = 0, height = 0, pitch = 0;
    std::int32_t hotspot_x = 0, hotspot_y = 0;
};

// None for an empty, oversized (over 512 × 1024), unknown or short shape.
std::optional<PointerShape> decode_pointer_shape(const PointerShapeInfo& info, std::span<const std::uint8_t> data);

// The input desktop's name; none when it cannot be read.
std::optional<std::string> input_desktop_name();

}  // namespace ravlon_capture::capture

template <>
struct fmt::formatter<ravlon_capture::capture::CaptureError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_capture::capture::CaptureError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_capture::capture::capture_error_display(e), ctx);
    }
};
