#pragma once
// Namespace ravlon_tema::rasterare. The CPU renderer's rasteriser: ImGui's
// clipped, indexed, textured triangles into a 0x00RRGGBB frame buffer, with no
// GPU and no window. Pure: the window shell owns the buffer and presents it.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include <imgui.h>

namespace ravlon_tema::rasterare {

// One texture, RGBA in ImGui's byte order (red in the lowest byte).
struct Texture {
    std::vector<std::uint32_t> pixels;
    int width = 0;
    int height = 0;
    bool linear = true;  // magnification filter
    // Every texel's alpha is 255: such a texture is copied rather than
    // blended. The store works it out when a texture is set.
    bool opaque = false;
};

// ImGui's textures by id.
class TextureStore {
public:
    // Inserts or replaces a whole texture.
    void set(ImTextureID id, Texture texture);
    // Copies `delta` to (x0, y0) of a stored texture; what falls outside it is
    // left out. An unknown id is logged and changes nothing.
    void update(ImTextureID id, int x0, int y0, const Texture& delta);
    void free(ImTextureID id);

    const Texture* find(ImTextureID id) const;
    bool empty() const { return textures_.empty(); }

private:
    std::unordered_map<ImTextureID, Texture> textures_;
};

// The font atlas as a texture, ready to go into the store before the first frame.
Texture atlas_texture(ImFontAtlas& atlas);

// Pixel (x, y) is at y * width + x and holds red << 16 | green << 8 | blue.
struct FrameBuffer {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    void resize(int w, int h);
    void fill(std::uint32_t rgb);
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The texel at (x, y), coordinates outside repeating the edge.
std::uint32_t fetch_texel(const Texture& texture, std::int64_t x, std::int64_t y);

// One colour channel of source-over blending: the destination's channel at
// `shift`, times one_minus_alpha, plus the source (already multiplied by its
// alpha), clamped and rounded to 0..255.
std::uint8_t blend_channel(std::uint32_t destination, float one_minus_alpha, int shift, float source);

// How a frame's triangles were drawn: one by one, or two at a time as an
// axis-aligned rectangle, filled with one colour or a scaled copy of its
// texture (what a picture drawn with ImGui::Image becomes).
struct Drawn {
    std::size_t triangles = 0;
    std::size_t fills = 0;
    std::size_t copies = 0;

    Drawn& operator+=(const Drawn& o) {
        triangles += o.triangles;
        fills += o.fills;
        copies += o.copies;
        return *this;
    }
};

// Rasterises one draw list's commands. `display_pos` is subtracted from
// positions and clip rectangles, which are then scaled by `ppp` (pixels per point).
//
// Two triangles of one command that make an axis-aligned rectangle with one
// colour, its texture coordinates following x and y linearly, are drawn as a
// rectangle: the pixels they cover are the same, and so is the sampling
// (bilinear or nearest at the pixel's centre, clamped at the texture's
// edges); a scaled texel may differ from the triangles' by a few steps of
// 255, from the scaler's 7-bit weights.
Drawn paint_list(const ImDrawList& list, ImVec2 display_pos, float ppp, const TextureStore& store, FrameBuffer& fb);

// Every draw list of a frame, in order.
Drawn paint(const ImDrawData& data, const TextureStore& store, FrameBuffer& fb);

}  // namespace ravlon_tema::rasterare
