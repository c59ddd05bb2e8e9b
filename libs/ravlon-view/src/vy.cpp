/*
 * Draws a remote screen picture into an ImGui draw list and keeps a host texture in step with a
 * lock-guarded shared picture. draw_remote_screen takes the lock to publish the view size and
 * repaint target. It uploads changed pixels through update_texture, which sends a whole video
 * frame, the whole canvas or only dirty rectangles, and it copies out the pointer state. All
 * drawing happens after the lock is released, using fit and snap so the image is centred, never
 * enlarged and aligned to physical pixels. DrawingState carries the textures and the last seen
 * generations from one frame to the next, and cpu_texture_host backs TextureHost with a rasterare
 * TextureStore.
 */
#include "ravlon_view/vy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ravlon_grund/log.hpp"
#include "ravlon_tema/rasterare.hpp"

namespace ravlon_view::vy {

namespace {

constexpr const char* kTarget = "ravlon_view::vy";
constexpr ImU32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return IM_COL32(r, g, b, a);
}
const ImU32 kFrame = rgb(0xF4, 0xB7, 0x40);
const ImU32 kSpinnerArc = rgb(0x8F, 0xB0, 0xFF);
const ImU32 kSpinnerTrack = rgb(0xFF, 0xFF, 0xFF, 30);
constexpr float kSpinnerSize = 36;

// What the pointer needs, copied out under the lock.
struct PointerCopy {
    std::optional<yta::CursorPos> pos;
    // Holds pixels only when the cursor texture must be rebuilt; otherwise only size and hotspot
    // are copied, with empty rgba.
    std::optional<yta::CursorShape> shape;
    // Compared with state.cursor_generation to decide whether the cursor texture is rebuilt.
    std::uint64_t generation = 0;
};

// Uploads the canvas in one of three ways: a fresh texture when none exists or the size changed, a
// whole replace when full is set, or else one sub-update per dirty rectangle clipped to the
// canvas.
void upload_canvas(yta::Yta& y, DrawingState& state, TextureHost& host, bool full,
                   const std::vector<yta::DirtyRect>& dirty) {
    // Four bytes per pixel; widening to size_t before multiplying keeps large sizes from
    // overflowing 32 bits.
    const std::size_t want = std::size_t{y.width} * y.height * 4;
    if (y.canvas.size() != want) {
        LOG_WARN(kTarget, "bilden och måtten stämmer inte -- hoppar över uppritningen",
                 ravlon_grund::log::field("bredd", y.width), ravlon_grund::log::field("hojd", y.height),
                 ravlon_grund::log::field("byte", y.canvas.size()), ravlon_grund::log::field("vantade", want));
        return;
    }
    const int w = static_cast<int>(y.width), h = static_cast<int>(y.height);
    // A new texture already holds the whole canvas, so the dirty rectangles are not needed and the
    // function returns.
    if (!state.picture || state.picture->width != w || state.picture->height != h) {
        if (state.picture) host.destroy(state.picture->id);
        state.picture = Texture{host.create(y.canvas.data(), w, h), w, h};
        return;
    }
    if (full) {
        host.replace(state.picture->id, y.canvas.data(), w, h);
        return;
    }
    // One buffer reused for every rectangle, resized to each one's packed size.
    std::vector<std::uint8_t> block;
    for (const auto& d : dirty) {
        // Clips to the canvas: with width 100, x 90 and w 20 the width becomes min(max(10, 0), 20)
        // = 10; a rectangle starting past the edge gets 0 and is skipped.
        const std::int64_t cw = std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t{y.width} - d.x, 0), d.w);
        const std::int64_t ch = std::min<std::int64_t>(std::max<std::int64_t>(std::int64_t{y.height} - d.y, 0), d.h);
        if (cw <= 0 || ch <= 0) continue;
        block.resize(static_cast<std::size_t>(cw * ch * 4));
        // Copied row by row because canvas rows are width*4 bytes apart while the block is packed
        // at cw*4.
        for (std::int64_t r = 0; r < ch; ++r)
            std::memcpy(block.data() + r * cw * 4, y.canvas.data() + ((d.y + r) * std::int64_t{y.width} + d.x) * 4,
                        static_cast<std::size_t>(cw * 4));
        host.update(state.picture->id, static_cast<int>(d.x), static_cast<int>(d.y), block.data(), static_cast<int>(cw),
                    static_cast<int>(ch));
    }
}

// Under the lock: the texture brought up to date from the shared picture.
void update_texture(yta::Yta& y, DrawingState& state, TextureHost& host) {
    bool full = false;
    std::vector<yta::DirtyRect> dirty;
    // A full upload supersedes any pending rectangles, so they are dropped.
    if (y.full_upload) {
        full = true;
        y.full_upload = false;
        y.dirty_rects.clear();
    } else {
        // Swapping empties the shared list, so each rectangle is uploaded once only.
        dirty.swap(y.dirty_rects);
        if (dirty.empty()) return;
    }
    // A video picture takes precedence and is always uploaded whole; the layout size comes from
    // its source size, so a frame converted at another size is stretched to the source's shape.
    if (const auto& video = y.video_picture) {
        const int w = static_cast<int>(video->width), h = static_cast<int>(video->height);
        if (state.picture && state.picture->width == w && state.picture->height == h) {
            host.replace(state.picture->id, video->rgba.data(), w, h);
        } else {
            if (state.picture) host.destroy(state.picture->id);
            state.picture = Texture{host.create(video->rgba.data(), w, h), w, h};
        }
        state.picture_width = static_cast<int>(video->source_width);
        state.picture_height = static_cast<int>(video->source_height);
        return;
    }
    upload_canvas(y, state, host, full, dirty);
    // On the canvas path the layout size is the texture's own size.
    if (state.picture) {
        state.picture_width = state.picture->width;
        state.picture_height = state.picture->height;
    }
}

// Draws a faint full circle with a 1.6-radian arc turning at 5 radians per second; fmod keeps the
// angle below 2π.
void draw_spinner(ImDrawList& list, const indata::Rect& area, double time) {
    const ImVec2 c((area.left + area.right) / 2, (area.top + area.bottom) / 2);
    // Radius 16 for a size of 36, leaving room for the 3-wide stroke.
    const float r = kSpinnerSize / 2 - 2;
    list.AddCircle(c, r, kSpinnerTrack, 32, 3);
    const float start = static_cast<float>(std::fmod(time * 5.0, 2 * 3.14159265));
    list.PathArcTo(c, r, start, start + 1.6F, 16);
    list.PathStroke(kSpinnerArc, 0, 3);
}

void draw_remote_cursor(const PointerCopy& p, DrawingState& state, TextureHost& host, ImDrawList& list,
                        const indata::Rect& r, float ppp) {
    // The position is a fraction of the image rectangle; a missing position, one outside 0..1 or
    // NaN draws nothing.
    if (!p.pos || !(p.pos->x >= 0 && p.pos->x <= 1 && p.pos->y >= 0 && p.pos->y <= 1)) return;
    const ImVec2 at(r.left + p.pos->x * (r.right - r.left), r.top + p.pos->y * (r.bottom - r.top));
    // Screen points per remote pixel, so the shape scales with the picture; the max guards against
    // dividing by zero.
    const float scale = (r.right - r.left) / static_cast<float>(std::max(state.picture_width, 1));
    // With no shape known, a small white dot with a black ring marks the position.
    if (!p.shape) {
        list.AddCircleFilled(at, 4, rgb(255, 255, 255), 16);
        list.AddCircle(at, 4, rgb(0, 0, 0), 16, 1.5F);
        return;
    }
    const auto& s = *p.shape;
    // Rebuilt only on a new generation, which is exactly when draw_remote_screen copied the
    // pixels.
    if (!state.cursor || state.cursor_generation != p.generation) {
        if (state.cursor) host.destroy(state.cursor->id);
        state.cursor = Texture{host.create(s.rgba.data(), static_cast<int>(s.width), static_cast<int>(s.height)),
                               static_cast<int>(s.width), static_cast<int>(s.height)};
        state.cursor_generation = p.generation;
    }
    // Places the hotspot on the pointer: hotspot (4, 2), scale 0.5, pointer (100, 50) gives a
    // top-left corner of (98, 49).
    const indata::Rect box{at.x - s.hotspot_x * scale, at.y - s.hotspot_y * scale,
                           at.x - s.hotspot_x * scale + s.width * scale, at.y - s.hotspot_y * scale + s.height * scale};
    const auto snapped = snap(box, ppp);
    list.AddImage(state.cursor->id, ImVec2(snapped.left, snapped.top), ImVec2(snapped.right, snapped.bottom));
}

}  // namespace

// Centres the picture in the area, shrinking it to fit but never enlarging it: an 800x600 area and
// a 1600x900 picture give scale min(0.5, 0.667, 1) = 0.5, so 800x450. A zero or negative size
// gives an empty rectangle at the centre.
indata::Rect fit(const indata::Rect& area, int width, int height) {
    const float aw = area.right - area.left, ah = area.bottom - area.top;
    const float cx = (area.left + area.right) / 2, cy = (area.top + area.bottom) / 2;
    if (width <= 0 || height <= 0) return {cx, cy, cx, cy};
    const float scale = std::min({aw / static_cast<float>(width), ah / static_cast<float>(height), 1.0F});
    const float w = static_cast<float>(width) * scale, h = static_cast<float>(height) * scale;
    return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
}

// Converts the area to physical pixels: 1000x700 points at 1.5 gives 1500x1050. It returns nothing
// below one pixel or for NaN, and otherwise clamps to kMaxSide and, when known, to the remote
// screen size.
std::optional<yta::ViewSize> view_size(const FrameSettings& settings) {
    const float ppp = settings.pixels_per_point > 0 ? settings.pixels_per_point : 1.0F;
    const float w = std::round((settings.area.right - settings.area.left) * ppp);
    const float h = std::round((settings.area.bottom - settings.area.top) * ppp);
    if (!(w >= 1 && h >= 1)) return std::nullopt;
    const float most = static_cast<float>(yta::kMaxSide);
    yta::ViewSize size{static_cast<std::uint32_t>(std::min(w, most)), static_cast<std::uint32_t>(std::min(h, most))};
    if (settings.screen && settings.screen->width > 0 && settings.screen->height > 0) {
        size.width = std::min(size.width, settings.screen->width);
        size.height = std::min(size.height, settings.screen->height);
    }
    return size;
}

// Rounds each edge to the physical pixel grid: at ppp 2, 10.3 becomes round(20.6) / 2 = 10.5.
indata::Rect snap(const indata::Rect& r, float ppp) {
    auto s = [ppp](float e) { return std::round(e * ppp) / ppp; };
    return {s(r.left), s(r.top), s(r.right), s(r.bottom)};
}

Output draw_remote_screen(yta::SharedYta& shared, DrawingState& state, TextureHost& host, ImDrawList& list,
                          const FrameSettings& settings) {
    Output out;
    PointerCopy pointer;
    {
        auto guard = shared.lock();
        yta::Yta& y = shared.picture();
        // Only the first non-null repaint target is stored; later ones are ignored.
        if (!y.repaint_target && settings.repaint) y.repaint_target = settings.repaint;
        // A minimised window keeps the size it showed, for when it comes back.
        if (auto size = view_size(settings)) y.view_size = size;
        // The seen generation is recorded even when the picture is empty, so that generation is
        // not uploaded later.
        if (y.generation != state.seen_generation && y.width != 0 && y.height != 0) update_texture(y, state, host);
        state.seen_generation = y.generation;
        out.width = y.width;
        out.height = y.height;
        pointer.pos = y.cursor_pos;
        // The full shape, pixels included, is copied only when the cursor texture needs
        // rebuilding, so the pixel buffer is not copied under the lock every frame.
        if (y.cursor_shape && (!state.cursor || state.cursor_generation != y.cursor_generation))
            pointer.shape = y.cursor_shape;
        else if (y.cursor_shape)
            pointer.shape = yta::CursorShape{y.cursor_shape->width,
                                             y.cursor_shape->height,
                                             y.cursor_shape->hotspot_x,
                                             y.cursor_shape->hotspot_y,
                                             {}};
        pointer.generation = y.cursor_generation;
    }
    // Until the first picture arrives, a spinner is shown and out.image stays unset.
    if (!state.picture) {
        draw_spinner(list, settings.area, settings.time);
        return out;
    }
    // Laid out by the picture's own size: a texture converted for a smaller
    // window is stretched until the next picture comes at the new size.
    const auto image = snap(fit(settings.area, state.picture_width, state.picture_height), settings.pixels_per_point);
    list.AddImage(state.picture->id, ImVec2(image.left, image.top), ImVec2(image.right, image.bottom));
    draw_remote_cursor(pointer, state, host, list, image, settings.pixels_per_point);
    if (settings.control_allowed) {
        // Grown by 3 on every side, the 2-point stroke laid outside it.
        list.AddRect(ImVec2(image.left - 4, image.top - 4), ImVec2(image.right + 4, image.bottom + 4), kFrame, 4, 0, 2);
    }
    out.image = image;
    return out;
}

// ---------------------------------------------------------------- CPU textures

namespace {

// Maps each TextureHost call to a TextureStore set, update or free under integer ids.
class CpuTextureHost final : public TextureHost {
public:
    explicit CpuTextureHost(ravlon_tema::rasterare::TextureStore& store) : store_(store) {}
    ImTextureID create(const std::uint8_t* rgba, int w, int h) override {
        // Ids far from the font atlas's; never reused within a store.
        auto* id = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(0x10000 + next_++));
        store_.set(id, texture(rgba, w, h));
        return id;
    }
    void replace(ImTextureID id, const std::uint8_t* rgba, int w, int h) override {
        store_.set(id, texture(rgba, w, h));
    }
    void update(ImTextureID id, int x, int y, const std::uint8_t* rgba, int w, int h) override {
        store_.update(id, x, y, texture(rgba, w, h));
    }
    void destroy(ImTextureID id) override { store_.free(id); }

private:
    // Reads w*h*4 bytes from rgba, so callers must pass at least that many.
    static ravlon_tema::rasterare::Texture texture(const std::uint8_t* rgba, int w, int h) {
        ravlon_tema::rasterare::Texture t;
        t.width = w;
        t.height = h;
        t.pixels.resize(static_cast<std::size_t>(w) * h);
        std::memcpy(t.pixels.data(), rgba, t.pixels.size() * 4);  // RGBA bytes: red in the lowest byte
        return t;
    }
    ravlon_tema::rasterare::TextureStore& store_;
    // Counts ids handed out; replace and update keep an existing id.
    std::uintptr_t next_ = 0;
};

}  // namespace

// The host keeps a reference to the store, which must outlive it.
std::unique_ptr<TextureHost> cpu_texture_host(ravlon_tema::rasterare::TextureStore& store) {
    return std::make_unique<CpuTextureHost>(store);
}

}  // namespace ravlon_view::vy
