/*
 * Captures one monitor of an X display through a platform source and reports, frame by frame,
 * which rectangles of a kept picture changed. ScreenCapture::open finds the monitor by index,
 * opens a shared-memory source over its root-window area and seeds a pending pointer update.
 * next_frame then routes each call to the reserve path or the duplication path. The duplication
 * path first reads one whole picture. After that it waits for damage events, shifts them into
 * monitor coordinates, re-reads only the touched row bands, and narrows them by comparing against
 * a saved copy of those rows. Pointer moves and shapes collect into one pending update, which the
 * caller drains with take_pointer_update.
 */
#include "ravlon_capture/capture.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "ravlon_grund/intervall.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/skarmbild.hpp"

#include "ravlon_capture/monitors.hpp"

namespace ravlon_capture::capture {
namespace {

constexpr const char* kTarget = "ravlon_capture";
namespace sb = ravlon_plattform::skarmbild;
using Clock = std::chrono::steady_clock;

// Source kinds map one to one; Init, and any value outside the listed enumerators, falls through
// to an init error that carries the source's text.
CaptureError from_source(const sb::SourceError& e) {
    switch (e.kind) {
        case sb::SourceError::Kind::AccessDenied: return CaptureError::access_denied();
        case sb::SourceError::Kind::Lost: return CaptureError::lost(e.text);
        case sb::SourceError::Kind::Init: break;
    }
    return CaptureError::init(e.text);
}

// The image rows are packed BGRA, so the pitch is width * 4. The result is nullopt when
// decode_pointer_shape rejects the size or finds the data too short.
std::optional<PointerShape> shape_from(const sb::PointerImage& img) {
    // X hands out colour cursors only: no mask rule.
    return decode_pointer_shape(PointerShapeInfo{static_cast<std::uint32_t>(PointerKind::Color), img.width, img.height,
                                                 img.width * 4, img.hotspot_x, img.hotspot_y},
                                img.bgra);
}

}  // namespace

std::atomic<std::uint64_t> SCREEN_ON_COUNT{0};
// Latched by the first sampled non-black first picture. Afterwards, a black first picture is
// logged at debug level instead of as a warning.
std::atomic<bool> NONBLACK_FIRST_FRAME_SEEN{false};

// Gives one Swedish user-facing text per kind. The empty string is returned only for a value
// outside the enumerators.
std::string capture_error_display(const CaptureError& e) {
    switch (e.kind()) {
        case CaptureError::Kind::Enumeration: return fmt::format("kunde inte räkna upp skärmarna: {}", e.text());
        case CaptureError::Kind::NoMonitors: return "ingen skärm hittades";
        case CaptureError::Kind::UnknownMonitor: return fmt::format("skärm MonitorId({}) finns inte", e.monitor());
        case CaptureError::Kind::Init: return fmt::format("kunde inte starta skärmfångst: {}", e.text());
        case CaptureError::Kind::Lost: return fmt::format("skärmfångsten avbröts och måste startas om: {}", e.text());
        case CaptureError::Kind::AccessDenied:
            return "Windows nekar skärmfångst just nu (troligen en UAC-ruta eller låst skärm)";
        case CaptureError::Kind::Direct3D: return fmt::format("Direct3D-fel: {}", e.text());
    }
    return {};
}

// The origin is clamped into [0, w] x [0, h], and the size is cut to what remains past it. The
// differences are taken in 64 bits so that extreme int32 edges cannot overflow. Example: left
// 1900, right 2000, w 1920 gives x 1900, rw 100, width min(20, 100) = 20. A rectangle that starts
// at or past the edge gets width 0, and a reversed rectangle gets size 0.
Rect clamp_rect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom, std::uint32_t w,
                std::uint32_t h) {
    const auto x = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left, 0, w));
    const auto y = static_cast<std::uint32_t>(std::clamp<std::int64_t>(top, 0, h));
    const auto rw = std::max<std::int64_t>(std::int64_t{right} - left, 0);
    const auto rh = std::max<std::int64_t>(std::int64_t{bottom} - top, 0);
    return Rect{x, y, static_cast<std::uint32_t>(std::min<std::int64_t>(w - x, rw)),
                static_cast<std::uint32_t>(std::min<std::int64_t>(h - y, rh))};
}

// The output rows are packed (width * 4 bytes), so any padding in pitch is dropped, and B and R
// are swapped. With alpha_rule set, only opaque pure black becomes transparent and every other
// pixel becomes opaque. For example, BGRA (0,0,0,255) gives alpha 0, while (0,0,0,0) and
// (10,0,0,255) give 255.
std::optional<std::vector<std::uint8_t>> copy_bgra_to_rgba(std::span<const std::uint8_t> data, std::uint32_t width,
                                                           std::uint32_t height, std::size_t pitch, bool alpha_rule) {
    const std::size_t row = std::size_t{width} * 4;
    // Every row is checked against the span before anything is allocated, so a short buffer yields
    // nullopt rather than a partial picture. A height of 0 yields an empty vector.
    for (std::uint32_t r = 0; r < height; ++r)
        if (r * pitch + row > data.size()) return std::nullopt;
    std::vector<std::uint8_t> out(row * height);
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::uint8_t* s = data.data() + r * pitch;
        std::uint8_t* d = out.data() + r * row;
        for (std::uint32_t c = 0; c < width; ++c, s += 4, d += 4) {
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = !alpha_rule ? s[3] : (s[3] == 255 && s[0] == 0 && s[1] == 0 && s[2] == 0) ? 0 : 255;
        }
    }
    return out;
}

// Reads only the first three bytes, so alpha never counts, and the span must hold at least three
// bytes.
bool pixel_is_not_black(std::span<const std::uint8_t> pixel) { return pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0; }

// Steps 400 bytes at a time, which is every 100th pixel of the raw span, padding included. The
// first non-black sample ends the scan. A span shorter than 4 bytes is treated as black. The
// result only drives logging and the latch; the caller still uses the picture.
bool first_picture_not_black(std::span<const std::uint8_t> picture) {
    for (std::size_t off = 0; off + 4 <= picture.size(); off += 400) {
        if (pixel_is_not_black(picture.subspan(off, 4))) {
            NONBLACK_FIRST_FRAME_SEEN = true;
            return true;
        }
    }
    if (NONBLACK_FIRST_FRAME_SEEN)
        LOG_DEBUG(kTarget, "första bildrutan efter omstarten är svart, troligen skrivbordsbytet");
    else
        // X hands out what the server shows, never another card's empty
        // picture: a black one is what the screen shows.
        LOG_WARN(kTarget, kBlackFirstPicture);
    return false;
}

// Rejects zero sizes or pitch, widths above 512 and heights above 1024, and clamps negative
// hotspots to 0. Colour kinds go through copy_bgra_to_rgba, with the alpha rule applied only to
// MaskedColor.
std::optional<PointerShape> decode_pointer_shape(const PointerShapeInfo& info, std::span<const std::uint8_t> data) {
    if (info.width == 0 || info.height == 0 || info.pitch == 0) return std::nullopt;
    if (info.width > 512 || info.height > 1024) {
        LOG_DEBUG(kTarget, "orimlig pekarstorlek, hoppas över", ravlon_grund::log::field("width", info.width),
                  ravlon_grund::log::field("height", info.height));
        return std::nullopt;
    }
    PointerShape shape;
    shape.width = info.width;
    shape.hotspot_x = static_cast<std::uint32_t>(std::max(info.hotspot_x, 0));
    shape.hotspot_y = static_cast<std::uint32_t>(std::max(info.hotspot_y, 0));
    switch (info.kind) {
        case static_cast<std::uint32_t>(PointerKind::Color):
        case static_cast<std::uint32_t>(PointerKind::MaskedColor): {
            auto rgba = copy_bgra_to_rgba(data, info.width, info.height, info.pitch,
                                          info.kind == static_cast<std::uint32_t>(PointerKind::MaskedColor));
            if (!rgba) return std::nullopt;
            shape.height = info.height;
            shape.rgba = std::move(*rgba);
            return shape;
        }
        // The data holds an AND mask in the top half of the rows and an XOR mask in the bottom
        // half, one bit per pixel, most significant bit first. Per pixel: AND 0 / XOR 1 gives
        // opaque white, AND 1 / XOR 0 gives transparent, and the other two cases give opaque
        // black. Example: height 32 gives a 16-row shape; column 10 of row r reads byte r*pitch +
        // 1 at bit 5, and the XOR bit comes from row r + 16.
        case static_cast<std::uint32_t>(PointerKind::Monochrome): {
            const std::uint32_t half = info.height / 2;
            // A height of 1 leaves no row for either mask, so it is rejected.
            if (half == 0) return std::nullopt;
            shape.height = half;
            shape.rgba.resize(std::size_t{info.width} * 4 * half);
            for (std::uint32_t r = 0; r < half; ++r) {
                for (std::uint32_t c = 0; c < info.width; ++c) {
                    const std::size_t and_at = std::size_t{r} * info.pitch + c / 8;
                    const std::size_t xor_at = std::size_t{r + half} * info.pitch + c / 8;
                    // Both mask bytes are bounds-checked before they are read. One short byte
                    // rejects the whole shape.
                    if (and_at >= data.size() || xor_at >= data.size()) return std::nullopt;
                    const int bit = 7 - static_cast<int>(c % 8);
                    const bool a = ((data[and_at] >> bit) & 1) != 0;
                    const bool x = ((data[xor_at] >> bit) & 1) != 0;
                    std::uint8_t* d = shape.rgba.data() + (std::size_t{r} * info.width + c) * 4;
                    const std::uint8_t v = (!a && x) ? 255 : 0;
                    d[0] = d[1] = d[2] = v;
                    d[3] = (a && !x) ? 0 : 255;
                }
            }
            return shape;
        }
        default:
            LOG_DEBUG(kTarget, "okänt pekarformat", ravlon_grund::log::field("sort", info.kind));
            return std::nullopt;
    }
}

std::optional<std::string> input_desktop_name() { return sb::input_desktop_name(); }

ScreenCapture::~ScreenCapture() = default;

// Matches on the monitor's index from list_monitors, not on its position in the list. AccessDenied
// from the source turns to open_reserve. Every other source error fails open.
CaptureResult<std::unique_ptr<ScreenCapture>> ScreenCapture::open(MonitorId monitor, const char* display_name) {
    auto list = monitors::list_monitors(display_name);
    if (!list) return tl::unexpected(list.error());
    const auto it = std::find_if(list->begin(), list->end(), [&](const auto& m) { return m.index == monitor; });
    if (it == list->end()) return tl::unexpected(CaptureError::unknown_monitor(monitor));
    LOG_INFO(kTarget, "startar skärmfångst", ravlon_grund::log::field("grafikkort", "X-servern"),
             ravlon_grund::log::field("monitor", monitor));
    const sb::Area area{it->left, it->top, it->width, it->height};
    auto source = sb::Source::open(area, sb::Path::SharedMemory, display_name);
    if (!source) {
        if (source.error().kind != sb::SourceError::Kind::AccessDenied)
            return tl::unexpected(from_source(source.error()));
        LOG_INFO(kTarget, "DXGI nekade skärmfångst -- faller tillbaka på GDI-reserven",
                 ravlon_grund::log::field("monitor", monitor));
        return open_reserve(monitor, display_name);
    }
    std::unique_ptr<ScreenCapture> cap(new ScreenCapture());
    cap->source_ = std::move(*source);
    cap->left_ = it->left;
    cap->top_ = it->top;
    cap->width_ = it->width;
    cap->height_ = it->height;
    cap->monitor_ = monitor;
    // The first update carries the shape the pointer has now.
    if (auto img = cap->source_->pointer_image()) {
        auto ev = cap->source_->wait(std::chrono::milliseconds(0));
        if (!ev) return tl::unexpected(from_source(ev.error()));
        cap->note_pointer(ev->pointer_x, ev->pointer_y, shape_from(*img));
    }
    return cap;
}

// Root coordinates become monitor-relative ones. Example: a monitor at left 1920 and pointer root
// x 2000 give u.x 80, which is visible only if it is below width_. The position always replaces
// the pending one. A shape that has not been taken yet survives a later shapeless update, so it is
// not lost.
void ScreenCapture::note_pointer(std::int32_t root_x, std::int32_t root_y, std::optional<PointerShape> shape) {
    PointerUpdate u;
    u.x = root_x - left_;
    u.y = root_y - top_;
    // X cannot tell whether a program hid the pointer: it counts as visible
    // while it is over this monitor.
    u.visible =
        u.x >= 0 && u.y >= 0 && static_cast<std::uint32_t>(u.x) < width_ && static_cast<std::uint32_t>(u.y) < height_;
    if (shape) {
        u.shape = std::move(shape);
    } else if (pending_pointer_ && pending_pointer_->shape) {
        u.shape = std::move(pending_pointer_->shape);  // not collected yet: kept
    }
    pending_pointer_ = std::move(u);
}

// Leaves nothing pending, so each update is handed out exactly once.
std::optional<PointerUpdate> ScreenCapture::take_pointer_update() {
    return std::exchange(pending_pointer_, std::nullopt);
}

CapturedFrame ScreenCapture::frame_over_buffer(std::vector<Rect> rects, bool full) const {
    return CapturedFrame{std::move(rects), view_, pitch_, width_, height_, full};
}

// Each rect becomes the row range [top, top + count), clipped to height. Zero-width rects give
// empty ranges. join_ranges then receives the ranges with gap, and whatever ranges it leaves
// become top/count bands in that order.
std::vector<RowBand> rows_to_read(std::span<const Rect> rects, std::uint32_t height, std::uint32_t gap) {
    std::vector<ravlon_grund::Range> rows;
    for (const Rect& r : rects) {
        const std::uint32_t top = std::min(r.y, height);
        const std::uint32_t count = r.width != 0 ? std::min(r.height, height - top) : 0;
        rows.push_back({top, top + count});
    }
    ravlon_grund::join_ranges(rows, gap);
    std::vector<RowBand> bands;
    for (const auto& r : rows) bands.push_back(RowBand{r.begin, r.end - r.begin});
    return bands;
}

// before holds the band rows packed back to back, width*4 bytes each, in band order, which is why
// at advances by row. after is read through pitch. Rows that are byte-equal are skipped. A run of
// changed rows grows one rect's left/right span, and a rect never crosses a band end.
std::vector<Rect> changed_areas(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after,
                                std::size_t pitch, std::uint32_t width, std::span<const RowBand> bands,
                                std::uint32_t gap) {
    const std::size_t row = std::size_t{width} * 4;
    std::vector<Rect> out;
    std::size_t at = 0;
    for (const RowBand& band : bands) {
        bool open = false;
        std::uint32_t top = 0, last = 0, left = 0, right = 0;
        auto close = [&] {
            if (open) out.push_back(Rect{left, top, right - left, last + 1 - top});
            open = false;
        };
        for (std::uint32_t y = band.top; y < band.top + band.count; ++y, at += row) {
            const std::uint8_t* b = before.data() + at;
            const std::uint8_t* a = after.data() + y * pitch;
            if (std::memcmp(a, b, row) == 0) continue;
            // Both scans stop inside the row, because the whole-row memcmp already found a
            // differing pixel. l is the first differing pixel and r is one past the last.
            std::uint32_t l = 0, r = width;
            while (std::memcmp(a + std::size_t{l} * 4, b + std::size_t{l} * 4, 4) == 0) ++l;
            while (std::memcmp(a + std::size_t{r - 1} * 4, b + std::size_t{r - 1} * 4, 4) == 0) --r;
            // More than gap unchanged rows close the open rect. Example with gap 2 and changed
            // rows 10, 11 and 14: 14 - 11 = 3 > 2, so this gives rows 10..11 and a new rect
            // starting at 14.
            if (open && y - last > gap) close();
            if (!open) {
                open = true;
                top = y;
                left = l;
                right = r;
            }
            left = std::min(left, l);
            right = std::max(right, r);
            last = y;
        }
        close();
    }
    return out;
}

// Empty bands mean all rows. Afterwards view_ and pitch_ take whatever the source returned, so the
// pitch can change between calls.
CaptureResult<void> ScreenCapture::refresh(std::span<const RowBand> bands) {
    std::vector<sb::Rows> rows;
    if (bands.empty()) {
        rows.push_back(sb::Rows{0, height_});
    } else {
        for (const RowBand& b : bands) rows.push_back(sb::Rows{b.top, b.count});
    }
    auto pic = source_->refresh(rows);
    if (!pic) return tl::unexpected(from_source(pic.error()));
    view_ = pic->pixels;
    pitch_ = pic->pitch;
    return {};
}

CaptureResult<std::vector<Rect>> ScreenCapture::refresh_changed(std::span<const Rect> rects) {
    // The rows as they were are kept aside for the comparison up to this
    // size (a quarter of a 1080p screen), so that no second screen-sized
    // copy is held; larger reads pass on whole.
    constexpr std::size_t kCompareBytes = std::size_t{2} << 20;
    const auto bands = rows_to_read(rects, height_);
    const std::size_t row = std::size_t{width_} * 4;
    std::size_t bytes = 0;
    for (const RowBand& b : bands) bytes += b.count * row;
    // Needs an earlier picture to compare with. The copy must be made before refresh, because the
    // comparison pairs the old rows with view_ after it. Example: at 1920 wide a row is 7680
    // bytes, so up to 273 rows are compared.
    const bool compare = !view_.empty() && bytes <= kCompareBytes;
    if (compare) {
        before_.resize(bytes);
        std::uint8_t* to = before_.data();
        for (const RowBand& b : bands)
            for (std::uint32_t y = b.top; y < b.top + b.count; ++y, to += row)
                std::memcpy(to, view_.data() + y * pitch_, row);
    }
    if (auto g = refresh(bands); !g) return tl::unexpected(g.error());
    // May return an empty list when the damage repainted identical pixels.
    if (compare) return changed_areas(before_, view_, pitch_, width_, bands);
    // Whole rows are read: what changed beside the damage is in the picture
    // now, and a later comparison would not see it, so it is passed on too.
    std::vector<Rect> whole;
    for (const RowBand& b : bands) whole.push_back(Rect{0, b.top, width_, b.count});
    return whole;
}

CaptureResult<std::optional<CapturedFrame>> ScreenCapture::next_frame(std::chrono::milliseconds wait, bool want_frame) {
    return reserve_ ? reserve_next_frame(wait, want_frame) : duplication_next_frame(wait, want_frame);
}

CaptureResult<std::optional<CapturedFrame>> ScreenCapture::duplication_next_frame(std::chrono::milliseconds wait,
                                                                                  bool want_frame) {
    const auto deadline = Clock::now() + wait;
    if (first_picture_) {
        // X can be read at any moment, so the first picture needs no change:
        // damage up to now is taken first, so that later damage is reported next time.
        auto ev = source_->wait(std::chrono::milliseconds(0));
        if (!ev) return tl::unexpected(from_source(ev.error()));
        if (ev->pointer_moved || ev->pointer_image)
            note_pointer(ev->pointer_x, ev->pointer_y,
                         ev->pointer_image ? shape_from(*ev->pointer_image) : std::nullopt);
        if (auto g = refresh(std::span<const RowBand>{}); !g) return tl::unexpected(g.error());
        first_picture_ = false;
        first_picture_not_black(view_);
        return frame_over_buffer({Rect{0, 0, width_, height_}}, true);
    }
    for (;;) {
        // The remaining time is floored to whole milliseconds. A deadline that has already passed
        // becomes a zero-length poll rather than a negative wait.
        const auto left = std::chrono::floor<std::chrono::milliseconds>(deadline - Clock::now());
        auto ev = source_->wait(std::max(left, std::chrono::milliseconds(0)));
        if (!ev) return tl::unexpected(from_source(ev.error()));
        const bool pointer = ev->pointer_moved || ev->pointer_image.has_value();
        if (pointer)
            note_pointer(ev->pointer_x, ev->pointer_y,
                         ev->pointer_image ? shape_from(*ev->pointer_image) : std::nullopt);
        std::vector<Rect> rects;
        for (const auto& d : ev->damage) {
            // X reports no moved areas, only damaged ones.
            const std::int64_t l = std::int64_t{d.left} - left_, t = std::int64_t{d.top} - top_;
            // Damage arrives in root coordinates. It is shifted by the monitor origin in 64 bits,
            // then clamped, so damage lying wholly off this monitor shrinks to zero size and is
            // dropped.
            const Rect r = clamp_rect(static_cast<std::int32_t>(l), static_cast<std::int32_t>(t),
                                      static_cast<std::int32_t>(l + d.width), static_cast<std::int32_t>(t + d.height),
                                      width_, height_);
            if (r.width != 0 && r.height != 0) rects.push_back(r);
        }
        if (!rects.empty()) {
            // The picture is kept between calls: only what changed is read again.
            auto changed = refresh_changed(rects);
            if (!changed) return tl::unexpected(changed.error());
            if (!changed->empty()) return frame_over_buffer(std::move(*changed), false);
            // Painted over with the same pixels: nothing new.
        }
        // Pointer activity ends the wait so that it can be forwarded. Otherwise, damage that
        // turned out unchanged keeps the loop waiting until the deadline.
        if (pointer || Clock::now() >= deadline) break;
    }
    // With want_frame set, a frame with no rects over the kept picture is returned. Otherwise
    // nullopt reports that nothing changed.
    if (want_frame && !view_.empty()) return frame_over_buffer({}, false);
    return std::optional<CapturedFrame>{};
}

}  // namespace ravlon_capture::capture
