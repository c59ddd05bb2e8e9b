#pragma once
// Namespace ravlon_view::yta: the shared picture of the technician's screen
// (its tile canvas or its newest video picture, the pointer, the dirty
// rectangles), written by the intake and the decoder, read by the view once
// per frame, all under "bildlåset", held only for short copies.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_view::mottagning {
struct Mottagning;
}

namespace ravlon_view::yta {

inline constexpr std::size_t kMaxDirtyRects = 64;
inline constexpr std::uint32_t kMaxSide = 8192;
inline constexpr std::uint32_t kMaxCursorSide = 256;

struct DirtyRect {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const DirtyRect&) const = default;
};

struct CursorShape {
    std::uint32_t width = 0, height = 0, hotspot_x = 0, hotspot_y = 0;
    std::vector<std::uint8_t> rgba;
};

struct CursorPos {
    float x = 0, y = 0;
};

// A video picture, shared with the drawing side without a copy: the
// technician's picture of source_width × source_height, converted at
// width × height (smaller when the view shows no more of it).
struct VideoPicture {
    std::uint32_t width = 0, height = 0;
    std::uint32_t source_width = 0, source_height = 0;
    std::vector<std::uint8_t> rgba;
};

// The most pixels of a picture the view can show: its area in physical
// pixels, at most the customer's screen.
struct ViewSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const ViewSize&) const = default;
};

// Asks the view's window for a frame; callable from any thread.
using RepaintTarget = std::function<void()>;

struct Yta {
    std::vector<std::uint8_t> canvas;  // width × height × 4, or empty
    std::vector<DirtyRect> dirty_rects;
    std::optional<CursorShape> cursor_shape;
    std::uint64_t cursor_generation = 0;
    std::optional<CursorPos> cursor_pos;
    std::uint64_t generation = 0;
    RepaintTarget repaint_target;
    std::shared_ptr<const VideoPicture> video_picture;
    std::uint32_t width = 0, height = 0;
    bool full_upload = false;
    // Written by the view each frame; absent until it has drawn.
    std::optional<ViewSize> view_size;
};

// The picture state with its lock; the reception state of the tile intake
// beside it, behind its own lock ("mottagarlåset"), never held with "bildlåset".
class SharedYta {
public:
    SharedYta();
    ~SharedYta();
    std::unique_lock<std::mutex> lock() { return std::unique_lock(picture_lock_); }
    Yta& picture() { return yta_; }  // only under lock()
    std::unique_lock<std::mutex> lock_reception() { return std::unique_lock(reception_lock_); }
    mottagning::Mottagning& reception() { return *reception_; }  // only under lock_reception()
    void replace_reception(std::unique_ptr<mottagning::Mottagning> fresh);

    // Asks the registered repaint target, if any, for a frame. Call without the lock.
    void repaint();

private:
    std::mutex picture_lock_;
    Yta yta_;
    std::mutex reception_lock_;
    std::unique_ptr<mottagning::Mottagning> reception_;
};

// Everything but the repaint target and the view's size back to the start,
// and a fresh reception.
void reset(SharedYta& shared);

// Takes one pointer update; a shape outside 1..256 × 1..256 or with too few
// pixel bytes is logged and dropped.
void set_cursor_shape(SharedYta& shared, const ravlon_proto::proto::CursorUpdate& update);

// Publishes a decoded video picture; one whose source is outside 1..8192 on
// either side is dropped silently. Asks for a repaint.
void publish_video(SharedYta& shared, std::shared_ptr<const VideoPicture> picture);

}  // namespace ravlon_view::yta
