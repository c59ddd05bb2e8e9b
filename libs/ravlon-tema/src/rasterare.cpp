#include "ravlon_tema/rasterare.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ravlon_grund/log.hpp"

namespace ravlon_tema::rasterare {
namespace {

constexpr const char* kTarget = "ravlon_guest::mjukvara::rasterare";

struct Rgba {
    float r, g, b, a;
};

Rgba unpack(std::uint32_t c) {
    constexpr float k = 1.0f / 255.0f;
    return Rgba{static_cast<float>(c & 0xFF) * k, static_cast<float>((c >> 8) & 0xFF) * k,
                static_cast<float>((c >> 16) & 0xFF) * k, static_cast<float>(c >> 24) * k};
}

Rgba lerp(const Rgba& x, const Rgba& y, float t) {
    return Rgba{x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// Halves away from zero, then clamped to 0..limit; the value is finite.
int clip_edge(float v, int limit) {
    double r = std::round(static_cast<double>(v));
    return static_cast<int>(std::clamp(r, 0.0, static_cast<double>(limit)));
}

bool finite(const ImDrawVert& v) {
    return std::isfinite(v.pos.x) && std::isfinite(v.pos.y) && std::isfinite(v.uv.x) && std::isfinite(v.uv.y);
}

Rgba sample(const Texture& t, float u, float v) {
    if (t.width == 0 || t.height == 0) return Rgba{1, 1, 1, 1};
    const double tx = static_cast<double>(u) * t.width - 0.5;
    const double ty = static_cast<double>(v) * t.height - 0.5;
    // Clamped in floating point first, so that the conversion is defined;
    // fetch_texel clamps again to the texture.
    // Written so that NaN maps to an edge too.
    auto to_int = [](double d) { return static_cast<std::int64_t>(d > -1e9 ? (d < 1e9 ? d : 1e9) : -1e9); };
    if (!t.linear) return unpack(fetch_texel(t, to_int(std::floor(tx + 0.5)), to_int(std::floor(ty + 0.5))));
    const double fx = std::floor(tx), fy = std::floor(ty);
    const std::int64_t ix = to_int(fx), iy = to_int(fy);
    const float a = static_cast<float>(tx - fx), b = static_cast<float>(ty - fy);
    const Rgba top = lerp(unpack(fetch_texel(t, ix, iy)), unpack(fetch_texel(t, ix + 1, iy)), a);
    const Rgba bottom = lerp(unpack(fetch_texel(t, ix, iy + 1)), unpack(fetch_texel(t, ix + 1, iy + 1)), a);
    return lerp(top, bottom, b);
}

struct Clip {
    int x0, y0, x1, y1;
};

// Positions in double: far-off vertices (ImGui emits coordinates of any size)
// must not overflow the edge functions.
struct Vertex {
    double x, y;
    float u, v;
    Rgba c;
    std::uint32_t packed;
};

void triangle(Vertex A, Vertex B, Vertex C, const Clip& clip, const Texture& tex, FrameBuffer& fb) {
    double area = (B.x - A.x) * (C.y - A.y) - (C.x - A.x) * (B.y - A.y);
    if (area < 0) {
        std::swap(B, C);
        area = -area;
    }
    if (area < 0.000001f) return;
    const bool eA = C.y - B.y > 0 || (C.y == B.y && B.x > C.x);
    const bool eB = A.y - C.y > 0 || (A.y == C.y && C.x > A.x);
    const bool eC = B.y - A.y > 0 || (B.y == A.y && A.x > B.x);

    auto span = [](double lo, double hi, int c0, int c1) {
        double a = std::max(std::floor(lo), static_cast<double>(c0));
        double b = std::min(std::ceil(hi), static_cast<double>(c1));
        return std::array<int, 2>{static_cast<int>(a), static_cast<int>(std::max(a, b))};
    };
    const auto [bx0, bx1] = span(std::min({A.x, B.x, C.x}), std::max({A.x, B.x, C.x}), clip.x0, clip.x1);
    const auto [by0, by1] = span(std::min({A.y, B.y, C.y}), std::max({A.y, B.y, C.y}), clip.y0, clip.y1);
    if (bx0 >= bx1 || by0 >= by1) return;

    const bool flat = A.packed == B.packed && B.packed == C.packed;
    // ImGui gives every vertex of a solid fill the same texture coordinate
    // (its white texel): sample that once per triangle.
    const bool one_texel = A.u == B.u && B.u == C.u && A.v == B.v && B.v == C.v;
    const Rgba triangle_texel = one_texel ? sample(tex, A.u, A.v) : Rgba{1, 1, 1, 1};
    const double inv_area = 1.0 / area;
    for (int y = by0; y < by1; ++y) {
        const double py = y + 0.5;
        std::uint32_t* row = fb.pixels.data() + static_cast<std::size_t>(y) * fb.width;
        // Each edge value is linear in px on this row: narrow the columns to
        // where all three can be inside, with a pixel of margin; the exact
        // test below still decides every pixel.
        double lo = bx0, hi = bx1;
        auto narrow = [&](double slope, double at_zero) {
            if (slope > 0)
                lo = std::max(lo, -at_zero / slope - 1.5);
            else if (slope < 0)
                hi = std::min(hi, -at_zero / slope + 1.5);
            else if (at_zero < 0)
                hi = lo;
        };
        narrow(-(C.y - B.y), (C.x - B.x) * (py - B.y) + (C.y - B.y) * B.x);
        narrow(-(A.y - C.y), (A.x - C.x) * (py - C.y) + (A.y - C.y) * C.x);
        narrow(-(B.y - A.y), (B.x - A.x) * (py - A.y) + (B.y - A.y) * A.x);
        if (!(lo < hi)) continue;
        const int x_begin = static_cast<int>(std::max(std::floor(lo), static_cast<double>(bx0)));
        const int x_end = static_cast<int>(std::min(std::ceil(hi), static_cast<double>(bx1)));
        for (int x = x_begin; x < x_end; ++x) {
            const double px = x + 0.5;
            const double wA = (C.x - B.x) * (py - B.y) - (C.y - B.y) * (px - B.x);
            const double wB = (A.x - C.x) * (py - C.y) - (A.y - C.y) * (px - C.x);
            const double wC = (B.x - A.x) * (py - A.y) - (B.y - A.y) * (px - A.x);
            if (!(wA > 0 || (wA == 0 && eA)) || !(wB > 0 || (wB == 0 && eB)) || !(wC > 0 || (wC == 0 && eC))) continue;
            const auto bA = static_cast<float>(wA * inv_area), bB = static_cast<float>(wB * inv_area),
                       bC = static_cast<float>(wC * inv_area);
            Rgba col = flat ? A.c
                            : Rgba{bA * A.c.r + bB * B.c.r + bC * C.c.r, bA * A.c.g + bB * B.c.g + bC * C.c.g,
                                   bA * A.c.b + bB * B.c.b + bC * C.c.b, bA * A.c.a + bB * B.c.a + bC * C.c.a};
            const Rgba t = one_texel ? triangle_texel
                                     : sample(tex, bA * A.u + bB * B.u + bC * C.u, bA * A.v + bB * B.v + bC * C.v);
            // ImGui's colours are straight: weight the source by its alpha here.
            const float a = col.a * t.a;
            if (a == 0) continue;  // leaves the pixel as it is
            const float k = 1.0f - a;
            std::uint32_t& d = row[x];
            d = static_cast<std::uint32_t>(blend_channel(d, k, 16, col.r * t.r * a)) << 16 |
                static_cast<std::uint32_t>(blend_channel(d, k, 8, col.g * t.g * a)) << 8 |
                blend_channel(d, k, 0, col.b * t.b * a);
        }
    }
}

Vertex vertex(const ImDrawVert& v, ImVec2 origin, float ppp) {
    return Vertex{(static_cast<double>(v.pos.x) - origin.x) * ppp,
                  (static_cast<double>(v.pos.y) - origin.y) * ppp,
                  v.uv.x,
                  v.uv.y,
                  unpack(v.col),
                  v.col};
}

}  // namespace

void TextureStore::set(ImTextureID id, Texture texture) { textures_[id] = std::move(texture); }

void TextureStore::update(ImTextureID id, int x0, int y0, const Texture& delta) {
    auto it = textures_.find(id);
    if (it == textures_.end()) {
        LOG_WARN(kTarget, "delvis uppdatering av en textur som inte finns",
                 ravlon_grund::log::field("id", reinterpret_cast<std::uintptr_t>(id)));
        return;
    }
    Texture& t = it->second;
    for (int row = 0; row < delta.height; ++row) {
        const long long y = static_cast<long long>(y0) + row;
        if (y < 0 || y >= t.height) continue;
        for (int col = 0; col < delta.width; ++col) {
            const long long x = static_cast<long long>(x0) + col;
            if (x < 0 || x >= t.width) continue;
            t.pixels[static_cast<std::size_t>(y * t.width + x)] =
                delta.pixels[static_cast<std::size_t>(row) * delta.width + col];
        }
    }
}

void TextureStore::free(ImTextureID id) { textures_.erase(id); }

const Texture* TextureStore::find(ImTextureID id) const {
    auto it = textures_.find(id);
    return it == textures_.end() ? nullptr : &it->second;
}

Texture atlas_texture(ImFontAtlas& atlas) {
    // From the 8-bit coverage, as ImGui's own RGBA form (white, the coverage
    // as alpha) would give it, without ImGui keeping that 32-bit copy too.
    // Coloured glyphs exist only in the 32-bit form.
    Texture t;
    t.linear = true;
    unsigned char* data = nullptr;
    if (atlas.TexPixelsUseColors) {
        atlas.GetTexDataAsRGBA32(&data, &t.width, &t.height);
        t.pixels.resize(static_cast<std::size_t>(t.width) * t.height);
        std::memcpy(t.pixels.data(), data, t.pixels.size() * 4);
        return t;
    }
    atlas.GetTexDataAsAlpha8(&data, &t.width, &t.height);
    t.pixels.resize(static_cast<std::size_t>(t.width) * t.height);
    for (std::size_t i = 0; i < t.pixels.size(); ++i) t.pixels[i] = 0x00FFFFFFU | std::uint32_t{data[i]} << 24;
    return t;
}

void FrameBuffer::resize(int w, int h) {
    width = std::max(w, 0);
    height = std::max(h, 0);
    pixels.assign(static_cast<std::size_t>(width) * height, 0);
}

void FrameBuffer::fill(std::uint32_t rgb) { std::fill(pixels.begin(), pixels.end(), rgb & 0xFFFFFF); }

std::uint32_t fetch_texel(const Texture& texture, std::int64_t x, std::int64_t y) {
    x = std::clamp<std::int64_t>(x, 0, texture.width - 1);
    y = std::clamp<std::int64_t>(y, 0, texture.height - 1);
    return texture.pixels[static_cast<std::size_t>(y * texture.width + x)];
}

std::uint8_t blend_channel(std::uint32_t destination, float one_minus_alpha, int shift, float source) {
    const float d = static_cast<float>((destination >> shift) & 0xFF) / 255.0f;
    float c = d * one_minus_alpha + source;
    // NaN falls to 0 here rather than into the conversion.
    c = c > 0 ? std::min(c, 1.0f) : 0.0f;
    return static_cast<std::uint8_t>(c * 255.0f + 0.5f);
}

void paint_list(const ImDrawList& list, ImVec2 display_pos, float ppp, const TextureStore& store, FrameBuffer& fb) {
    if (store.empty()) return;
    const auto vertex_count = static_cast<std::size_t>(list.VtxBuffer.Size);
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback != nullptr) continue;
        const Texture* tex = store.find(cmd.TextureId);
        if (tex == nullptr) continue;
        const ImVec4 cr = cmd.ClipRect;
        if (!std::isfinite(cr.x) || !std::isfinite(cr.y) || !std::isfinite(cr.z) || !std::isfinite(cr.w)) continue;
        const Clip clip{
            clip_edge((cr.x - display_pos.x) * ppp, fb.width), clip_edge((cr.y - display_pos.y) * ppp, fb.height),
            clip_edge((cr.z - display_pos.x) * ppp, fb.width), clip_edge((cr.w - display_pos.y) * ppp, fb.height)};
        if (clip.x0 >= clip.x1 || clip.y0 >= clip.y1) continue;
        const std::size_t first = cmd.IdxOffset;
        const std::size_t count = std::min<std::size_t>(
            cmd.ElemCount, static_cast<std::size_t>(list.IdxBuffer.Size) -
                               std::min<std::size_t>(first, static_cast<std::size_t>(list.IdxBuffer.Size)));
        for (std::size_t i = 0; i + 3 <= count; i += 3) {
            std::size_t idx[3];
            bool ok = true;
            for (int k = 0; k < 3; ++k) {
                idx[k] = static_cast<std::size_t>(list.IdxBuffer[static_cast<int>(first + i + k)]) + cmd.VtxOffset;
                ok = ok && idx[k] < vertex_count && finite(list.VtxBuffer[static_cast<int>(idx[k])]);
            }
            if (!ok) continue;
            triangle(vertex(list.VtxBuffer[static_cast<int>(idx[0])], display_pos, ppp),
                     vertex(list.VtxBuffer[static_cast<int>(idx[1])], display_pos, ppp),
                     vertex(list.VtxBuffer[static_cast<int>(idx[2])], display_pos, ppp), clip, *tex, fb);
        }
    }
}

void paint(const ImDrawData& data, const TextureStore& store, FrameBuffer& fb) {
    const float ppp = data.FramebufferScale.x > 0 ? data.FramebufferScale.x : 1.0f;
    for (int i = 0; i < data.CmdListsCount; ++i) paint_list(*data.CmdLists[i], data.DisplayPos, ppp, store, fb);
}

}  // namespace ravlon_tema::rasterare
