// The reserve capture: whole-screen XGetImage copies compared byte by byte.
// Called gdi after the system copy it stands in for, which is used when the
// fast path is refused.
#include <algorithm>
#include <cstring>
#include <thread>

#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/skarmbild.hpp"

#include "ravlon_capture/capture.hpp"
#include "ravlon_capture/monitors.hpp"

namespace ravlon_capture::capture {
namespace {

constexpr const char* kTarget = "ravlon_capture::gdi";
namespace sb = ravlon_plattform::skarmbild;

// Folds only ASCII letters, so other bytes must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

// The monitor is looked up by its index in the sorted list; an index that is not in the list gives
// unknown_monitor.
CaptureResult<std::unique_ptr<ScreenCapture>> ScreenCapture::open_reserve(MonitorId monitor, const char* display_name) {
    auto list = monitors::list_monitors(display_name);
    if (!list) return tl::unexpected(list.error());
    const auto it = std::find_if(list->begin(), list->end(), [&](const auto& m) { return m.index == monitor; });
    if (it == list->end()) return tl::unexpected(CaptureError::unknown_monitor(monitor));
    std::unique_ptr<ScreenCapture> cap(new ScreenCapture());
    cap->reserve_ = true;
    cap->monitor_ = monitor;
    cap->left_ = it->left;
    cap->top_ = it->top;
    // A width or height of zero is raised to 1, so the grab area and the buffer are never empty.
    cap->width_ = std::max<std::uint32_t>(it->width, 1);
    cap->height_ = std::max<std::uint32_t>(it->height, 1);
    // If the desktop name cannot be read, it is stored as an empty string, and later checks
    // compare against that.
    cap->desktop_at_open_ = input_desktop_name().value_or("");
    LOG_INFO(kTarget, "GDI-reserv startar (DXGI nekade -- säkra skrivbordet eller släckt skärm)",
             ravlon_grund::log::field("monitor", monitor), ravlon_grund::log::field("width", cap->width_),
             ravlon_grund::log::field("height", cap->height_),
             ravlon_grund::log::field("skrivbord", cap->desktop_at_open_));
    auto source =
        sb::Source::open(sb::Area{cap->left_, cap->top_, cap->width_, cap->height_}, sb::Path::GetImage, display_name);
    if (!source) return tl::unexpected(CaptureError::init(source.error().text));
    cap->source_ = std::move(*source);
    // Four bytes per pixel, with rows packed at width × 4: for 1920 × 1080, that is an
    // 8,294,400-byte buffer with a pitch of 7680.
    cap->picture_.assign(std::size_t{cap->width_} * 4 * cap->height_, 0);
    cap->view_ = cap->picture_;
    cap->pitch_ = std::size_t{cap->width_} * 4;
    // If this counter changes, reserve_next_frame reports the capture as lost, so the caller
    // reopens and tries the fast path again.
    cap->screen_on_at_open_ = SCREEN_ON_COUNT.load();
    return cap;
}

CaptureResult<std::optional<CapturedFrame>> ScreenCapture::reserve_next_frame(std::chrono::milliseconds wait,
                                                                              bool want_frame) {
    // When the current desktop name cannot be read, this check is skipped rather than failing.
    if (auto now = input_desktop_name(); now && !equal_ignoring_ascii_case(*now, desktop_at_open_))
        return tl::unexpected(
            CaptureError::lost(fmt::format("aktivt skrivbord byttes från {} till {}", desktop_at_open_, *now)));
    if (SCREEN_ON_COUNT.load() != screen_on_at_open_)
        return tl::unexpected(CaptureError::lost("skärmen tändes, provar DXGI igen"));
    // The whole wait is slept before every grab, whether or not the screen has changed.
    std::this_thread::sleep_for(wait);
    if (auto g = source_->grab(picture_); !g) {
        // A lost source becomes access_denied; any other grab failure becomes an init error
        // carrying its text.
        if (g.error().kind == sb::SourceError::Kind::Lost) return tl::unexpected(CaptureError::access_denied());
        return tl::unexpected(CaptureError::init(g.error().text));
    }
    view_ = picture_;
    // The first picture goes out as a frame with no rectangles and the flag set, and it seeds
    // previous_ for the later comparisons.
    if (first_picture_) {
        first_picture_ = false;
        previous_ = picture_;
        return frame_over_buffer({}, true);
    }
    // A whole-buffer comparison: any difference reports the entire monitor as one changed
    // rectangle.
    if (picture_.size() == previous_.size() && std::memcmp(picture_.data(), previous_.data(), picture_.size()) == 0) {
        // An unchanged picture gives an empty frame only when one is wanted; otherwise it gives
        // none.
        if (want_frame) return frame_over_buffer({}, false);
        return std::optional<CapturedFrame>{};
    }
    previous_ = picture_;
    return frame_over_buffer({Rect{0, 0, width_, height_}}, false);
}

}  // namespace ravlon_capture::capture
