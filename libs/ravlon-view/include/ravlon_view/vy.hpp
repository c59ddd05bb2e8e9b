#pragma once
// Namespace ravlon_view::vy: the technician's picture drawn in the view. Once
// a frame it brings a texture up to date from the shared picture (only when
// its generation moved), paints it scaled to fit, never enlarged, with the
// technician's pointer and, while the customer may steer, an amber frame; and
// says where the picture lies, for the input side.

#include <cstdint>
#include <memory>
#include <optional>

#include <imgui.h>

#include "ravlon_view/indata.hpp"
#include "ravlon_view/yta.hpp"

namespace ravlon_tema::rasterare {
class TextureStore;
}

namespace ravlon_view::vy {

// Textures of the window's renderer.
class TextureHost {
public:
    virtual ~TextureHost() = default;
    // A new texture of w × h RGBA pixels, linear filtering, clamped edges, no mipmaps.
    virtual ImTextureID create(const std::uint8_t* rgba, int w, int h) = 0;
    // The whole content of a texture of the same size.
    virtual void replace(ImTextureID id, const std::uint8_t* rgba, int w, int h) = 0;
    // A w × h block at (x, y), rows packed.
    virtual void update(ImTextureID id, int x, int y, const std::uint8_t* rgba, int w, int h) = 0;
    virtual void destroy(ImTextureID id) = 0;
};

// OpenGL textures; the window's context must be current when it is used.
std::unique_ptr<TextureHost> gl_texture_host();
// Textures in the CPU rasteriser's store.
std::unique_ptr<TextureHost> cpu_texture_host(ravlon_tema::rasterare::TextureStore& store);

struct Texture {
    ImTextureID id = nullptr;
    int width = 0, height = 0;
};

// Lives with the window, across presentations.
struct DrawingState {
    std::optional<Texture> picture;  // "teknikerns skärm"
    // The technician's picture the texture shows; a video texture may be
    // smaller, converted at the size the view had.
    int picture_width = 0, picture_height = 0;
    std::uint64_t seen_generation = 0;
    std::optional<Texture> cursor;  // "muspekaren"
    std::uint64_t cursor_generation = 0;
    bool repaint_registered = false;
};

// The picture's rectangle in the area: scale min(aw / W, ah / H, 1), centred;
// a zero-size rectangle at the centre when W or H is 0.
indata::Rect fit(const indata::Rect& area, int width, int height);
// Each edge e becomes round(e × ppp) / ppp.
indata::Rect snap(const indata::Rect& r, float ppp);

struct Output {
    std::uint32_t width = 0, height = 0;  // the picture as the shared state holds it
    std::optional<indata::Rect> image;    // none while no picture is drawn
};

struct FrameSettings {
    indata::Rect area;
    float pixels_per_point = 1.0F;
    bool control_allowed = false;
    double time = 0;             // seconds, for the spinner
    yta::RepaintTarget repaint;  // registered on the first frame
    // The customer's screen in physical pixels; none when the window cannot tell.
    std::optional<yta::ViewSize> screen;
};

// The most of a picture the area shows: its size in physical pixels, at most
// the screen; none for an empty area.
std::optional<yta::ViewSize> view_size(const FrameSettings& settings);

// One frame's picture into `list`.
Output draw_remote_screen(yta::SharedYta& shared, DrawingState& state, TextureHost& host, ImDrawList& list,
                          const FrameSettings& settings);

}  // namespace ravlon_view::vy
