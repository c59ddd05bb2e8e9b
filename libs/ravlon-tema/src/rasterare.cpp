#include "ravlon_tema/rasterare.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include <pixman.h>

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

// Source-over of colour × texel onto `d`. ImGui's colours and textures are
// straight: the source is weighted by its alpha here.
void blend_pixel(std::uint32_t& d, const Rgba& col, const Rgba& t) {
    const float a = col.a * t.a;
    if (a == 0) return;  // leaves the pixel as it is
    const float k = 1.0f - a;
    d = static_cast<std::uint32_t>(blend_channel(d, k, 16, col.r * t.r * a)) << 16 |
        static_cast<std::uint32_t>(blend_channel(d, k, 8, col.g * t.g * a)) << 8 |
        blend_channel(d, k, 0, col.b * t.b * a);
}

// Positions in double: far-off vertices (ImGui emits coordinates of any size)
// must not overflow the edge functions.
struct Vertex {
    double x, y;
    float u, v;
    Rgba c;
    std::uint32_t packed;
};

// Source-over of one colour and texel: each pixel's result depends on its
// old value alone, so a large area works it out once per channel value, and
// an opaque one just stores it.
class OneColour {
public:
    OneColour(const Rgba& col, const Rgba& texel, double pixels) : col_(col), texel_(texel) {
        const float a = col.a * texel.a;
        if (a == 0) return;
        const float k = 1.0f - a;
        const std::array<float, 3> source{col.r * texel.r * a, col.g * texel.g * a, col.b * texel.b * a};
        way_ = k == 0 ? Way::Store : pixels >= kTableFrom ? Way::Table : Way::Blend;
        if (way_ == Way::Blend) return;
        for (std::uint32_t i = 0; i < (way_ == Way::Store ? 1U : 256U); ++i)
            for (std::size_t c = 0; c < 3; ++c) {
                const int shift = 16 - 8 * static_cast<int>(c);
                table_[c][i] = static_cast<std::uint32_t>(blend_channel(i << shift, k, shift, source[c])) << shift;
            }
    }

    // Nothing to draw: alpha 0.
    bool none() const { return way_ == Way::None; }

    void span(std::uint32_t* row, int begin, int end) const {
        switch (way_) {
            case Way::None: return;
            case Way::Store: std::fill(row + begin, row + end, table_[0][0] | table_[1][0] | table_[2][0]); return;
            case Way::Table:
                for (int x = begin; x < end; ++x) {
                    const std::uint32_t d = row[x];
                    row[x] = table_[0][(d >> 16) & 0xFF] | table_[1][(d >> 8) & 0xFF] | table_[2][d & 0xFF];
                }
                return;
            case Way::Blend:
                for (int x = begin; x < end; ++x) blend_pixel(row[x], col_, texel_);
                return;
        }
    }

private:
    // Below this many pixels the tables cost more than they save.
    static constexpr double kTableFrom = 2048;
    enum class Way : std::uint8_t { None, Store, Table, Blend };
    Rgba col_, texel_;
    Way way_ = Way::None;
    std::array<std::array<std::uint32_t, 256>, 3> table_{};
};

// A triangle turned to positive area, with its edges' ownership flags.
struct Oriented {
    Vertex a, b, c;
    double area;
    bool own_a, own_b, own_c;

    // The edge values at a pixel centre.
    std::array<double, 3> weights(double px, double py) const {
        return {(c.x - b.x) * (py - b.y) - (c.y - b.y) * (px - b.x),
                (a.x - c.x) * (py - c.y) - (a.y - c.y) * (px - c.x),
                (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)};
    }
    static bool owns(double w, bool flag) { return w > 0 || (w == 0 && flag); }
    bool inside(const std::array<double, 3>& w) const {
        return owns(w[0], own_a) && owns(w[1], own_b) && owns(w[2], own_c);
    }

    // The columns of row `y` inside the triangle, looked for within
    // [x_begin, x_end). Each edge value is monotone in x along a row, also as
    // rounded, so the inside is one run: found from its two ends.
    std::array<int, 2> run(int y, int x_begin, int x_end) const {
        const double py = y + 0.5;
        int first = x_begin, last = x_end;
        while (first < last && !inside(weights(first + 0.5, py))) ++first;
        while (last > first && !inside(weights(last - 0.5, py))) --last;
        return {first, last};
    }
};

std::optional<Oriented> orient(Vertex A, Vertex B, Vertex C) {
    double area = (B.x - A.x) * (C.y - A.y) - (C.x - A.x) * (B.y - A.y);
    if (area < 0) {
        std::swap(B, C);
        area = -area;
    }
    if (area < 0.000001f) return std::nullopt;
    const bool eA = C.y - B.y > 0 || (C.y == B.y && B.x > C.x);
    const bool eB = A.y - C.y > 0 || (A.y == C.y && C.x > A.x);
    const bool eC = B.y - A.y > 0 || (B.y == A.y && A.x > B.x);
    return Oriented{A, B, C, area, eA, eB, eC};
}

// Each edge value is linear in px on row `py`: the columns where all three
// can be inside, with a pixel and a half of margin, within [lo, hi).
std::array<int, 2> narrowed(const Oriented& t, double py, int lo_col, int hi_col) {
    const Vertex &a = t.a, &b = t.b, &c = t.c;
    double lo = lo_col, hi = hi_col;
    auto narrow = [&](double slope, double at_zero) {
        if (slope > 0)
            lo = std::max(lo, -at_zero / slope - 1.5);
        else if (slope < 0)
            hi = std::min(hi, -at_zero / slope + 1.5);
        else if (at_zero < 0)
            hi = lo;
    };
    narrow(-(c.y - b.y), (c.x - b.x) * (py - b.y) + (c.y - b.y) * b.x);
    narrow(-(a.y - c.y), (a.x - c.x) * (py - c.y) + (a.y - c.y) * c.x);
    narrow(-(b.y - a.y), (b.x - a.x) * (py - a.y) + (b.y - a.y) * a.x);
    if (!(lo < hi)) return {lo_col, lo_col};
    return {static_cast<int>(std::max(std::floor(lo), static_cast<double>(lo_col))),
            static_cast<int>(std::min(std::ceil(hi), static_cast<double>(hi_col)))};
}

// Colour and texel interpolated at each pixel of a run.
void shade_run(const Oriented& t, const Texture& tex, bool flat, std::uint32_t* row, double py,
               std::array<int, 2> run) {
    const Vertex &a = t.a, &b = t.b, &c = t.c;
    const double inv_area = 1.0 / t.area;
    for (int x = run[0]; x < run[1]; ++x) {
        const auto w = t.weights(x + 0.5, py);
        const auto bA = static_cast<float>(w[0] * inv_area), bB = static_cast<float>(w[1] * inv_area),
                   bC = static_cast<float>(w[2] * inv_area);
        const Rgba col = flat ? a.c
                              : Rgba{bA * a.c.r + bB * b.c.r + bC * c.c.r, bA * a.c.g + bB * b.c.g + bC * c.c.g,
                                     bA * a.c.b + bB * b.c.b + bC * c.c.b, bA * a.c.a + bB * b.c.a + bC * c.c.a};
        blend_pixel(row[x], col, sample(tex, bA * a.u + bB * b.u + bC * c.u, bA * a.v + bB * b.v + bC * c.v));
    }
}

void triangle(const Vertex& v0, const Vertex& v1, const Vertex& v2, const Clip& clip, const Texture& tex,
              FrameBuffer& fb) {
    const auto t = orient(v0, v1, v2);
    if (!t) return;
    const Vertex &a = t->a, &b = t->b, &c = t->c;
    auto span = [](double lo, double hi, int c0, int c1) {
        double l = std::max(std::floor(lo), static_cast<double>(c0));
        double h = std::min(std::ceil(hi), static_cast<double>(c1));
        return std::array<int, 2>{static_cast<int>(l), static_cast<int>(std::max(l, h))};
    };
    const auto [bx0, bx1] = span(std::min({a.x, b.x, c.x}), std::max({a.x, b.x, c.x}), clip.x0, clip.x1);
    const auto [by0, by1] = span(std::min({a.y, b.y, c.y}), std::max({a.y, b.y, c.y}), clip.y0, clip.y1);
    if (bx0 >= bx1 || by0 >= by1) return;

    const bool flat = a.packed == b.packed && b.packed == c.packed;
    // ImGui gives every vertex of a solid fill the same texture coordinate
    // (its white texel): such a triangle is one colour throughout.
    const bool one_texel = a.u == b.u && b.u == c.u && a.v == b.v && b.v == c.v;
    std::optional<OneColour> solid;
    if (flat && one_texel) solid.emplace(a.c, sample(tex, a.u, a.v), t->area / 2);
    if (solid && solid->none()) return;
    for (int y = by0; y < by1; ++y) {
        std::uint32_t* row = fb.pixels.data() + static_cast<std::size_t>(y) * fb.width;
        const auto [x_begin, x_end] = narrowed(*t, y + 0.5, bx0, bx1);
        const auto run = t->run(y, x_begin, x_end);
        if (solid)
            solid->span(row, run[0], run[1]);
        else
            shade_run(*t, tex, flat, row, y + 0.5, run);
    }
}

// ------------------------------------------------------------ rectangles

// Two triangles that make an axis-aligned rectangle with one colour, the
// texture coordinates following x and y linearly.
struct Quad {
    double x0, y0, x1, y1;  // x0 < x1, y0 < y1
    float u0, v0, u1, v1;   // at x0, y0 and at x1, y1
    Rgba c;
    std::uint32_t packed;
};

// The rectangle `t` (two triangles) makes, if it makes one: each triangle has
// three of its corners, the two leave out opposite corners, and every
// vertex's colour is the same.
std::optional<Quad> as_quad(const std::array<Vertex, 6>& t) {
    Quad q{t[0].x, t[0].y, t[0].x, t[0].y, 0, 0, 0, 0, t[0].c, t[0].packed};
    for (const Vertex& v : t) {
        if (v.packed != q.packed) return std::nullopt;
        q.x0 = std::min(q.x0, v.x), q.x1 = std::max(q.x1, v.x);
        q.y0 = std::min(q.y0, v.y), q.y1 = std::max(q.y1, v.y);
    }
    if (!(q.x0 < q.x1 && q.y0 < q.y1)) return std::nullopt;
    std::array<std::optional<float>, 2> u, v;
    std::array<int, 2> left_out{};
    for (int k = 0; k < 2; ++k) {
        unsigned corners = 0;
        for (int j = 0; j < 3; ++j) {
            const Vertex& p = t[static_cast<std::size_t>(3 * k + j)];
            const bool right = p.x == q.x1, bottom = p.y == q.y1;
            if ((!right && p.x != q.x0) || (!bottom && p.y != q.y0)) return std::nullopt;
            const unsigned corner = 1U << (static_cast<unsigned>(right) | static_cast<unsigned>(bottom) << 1);
            if ((corners & corner) != 0) return std::nullopt;
            corners |= corner;
            auto& pu = u[right ? 1 : 0];
            auto& pv = v[bottom ? 1 : 0];
            if ((pu && *pu != p.u) || (pv && *pv != p.v)) return std::nullopt;
            pu = p.u;
            pv = p.v;
        }
        left_out[static_cast<std::size_t>(k)] = std::countr_zero(~corners & 0xFU);
    }
    if ((left_out[0] ^ left_out[1]) != 3 || !u[0] || !u[1] || !v[0] || !v[1]) return std::nullopt;
    q.u0 = *u[0], q.u1 = *u[1], q.v0 = *v[0], q.v1 = *v[1];
    return q;
}

struct Span {
    int begin, end;
    int size() const { return end - begin; }
};

// The columns (or rows) whose centres the rectangle from `lo` to `hi` covers
// by the triangles' edge rule: strictly right of the left edge, up to and on
// the right one; inside the clip.
Span covered(double lo, double hi, int c0, int c1) {
    const double b = std::clamp(std::floor(lo - 0.5) + 1, static_cast<double>(c0), static_cast<double>(c1));
    const double e = std::clamp(std::floor(hi - 0.5) + 1, b, static_cast<double>(c1));
    return Span{static_cast<int>(b), static_cast<int>(e)};
}

// One colour over the rectangle.
void fill_rect(const Rgba& col, const Rgba& texel, Span xs, Span ys, FrameBuffer& fb) {
    const OneColour colour(col, texel, static_cast<double>(xs.size()) * ys.size());
    for (int y = ys.begin; y < ys.end && !colour.none(); ++y)
        colour.span(fb.pixels.data() + static_cast<std::size_t>(y) * fb.width, xs.begin, xs.end);
}

// ImGui's RGBA (red in the lowest byte) to the frame buffer's 0x00RRGGBB, in place.
void to_frame_order(std::uint32_t* p, int n) {
    for (int i = 0; i < n; ++i) {
        const std::uint32_t v = p[i];
        p[i] = (v & 0xFF) << 16 | (v & 0xFF00) | ((v >> 16) & 0xFF);
    }
}

// Where a row of the rectangle samples its texture: texel-space coordinate
// = scale × (pixel − first pixel + 0.5) + at_first, the centre of the first
// pixel landing on at_first.
struct Axis {
    double scale, at_first;
};

// The rectangle's mapping onto `size` texels along one axis, from its first
// covered pixel; none when the scaler's 16.16 coordinates cannot hold it or
// the texture is mirrored.
std::optional<Axis> axis(double lo, double hi, float t0, float t1, int size, Span covered) {
    constexpr double kMost = 16000;
    if (!(t1 > t0)) return std::nullopt;
    const double scale = (static_cast<double>(t1) - t0) * size / (hi - lo);
    const double first = (t0 + (covered.begin + 0.5 - lo) / (hi - lo) * (static_cast<double>(t1) - t0)) * size;
    const double last = first + scale * (covered.size() - 1);
    if (!(scale < kMost && std::abs(first) < kMost && std::abs(last) < kMost)) return std::nullopt;
    return Axis{scale, first};
}

pixman_fixed_t fixed(double v) { return static_cast<pixman_fixed_t>(std::llround(v * 65536.0)); }

// The texture scaled onto `rows` of a w-wide block at `out` (stride in
// pixels), in ImGui's RGBA: pixel (i, j) of the block samples the texture at
// the mapped centre of pixel (i, j), as the triangles would. Rows are given
// from the block's top.
void scale_rows(const Texture& tex, const Axis& ax, const Axis& ay, std::uint32_t* out, int stride, int w, Span rows) {
    // pixman reads the source only; it takes a mutable pointer for either role.
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8b8g8r8, tex.width, tex.height,
                                                   const_cast<std::uint32_t*>(tex.pixels.data()), tex.width * 4);
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8b8g8r8, w, rows.end, out, stride * 4);
    pixman_transform_t m;
    // pixman maps the pixel's centre; bilinear then steps half a texel back,
    // as the triangles do, and nearest takes the texel the centre falls in,
    // a texel's left edge belonging to it (the epsilon undoes pixman's
    // leaning to the left).
    const pixman_fixed_t nudge = tex.linear ? 0 : pixman_fixed_e;
    pixman_transform_init_identity(&m);
    m.matrix[0][0] = fixed(ax.scale);
    m.matrix[0][2] = fixed(ax.at_first - ax.scale * 0.5) + nudge;
    m.matrix[1][1] = fixed(ay.scale);
    m.matrix[1][2] = fixed(ay.at_first - ay.scale * 0.5) + nudge;
    pixman_image_set_transform(src, &m);
    pixman_image_set_filter(src, tex.linear ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr, 0);
    pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, rows.begin, 0, 0, 0, rows.begin, w, rows.size());
    pixman_image_unref(dst);
    pixman_image_unref(src);
}

// The rectangle as a scaled copy of its texture; false when the scaler
// cannot take it (the triangles draw it then).
bool copy_rect(const Quad& q, const Texture& tex, Span xs, Span ys, FrameBuffer& fb) {
    const auto ax = axis(q.x0, q.x1, q.u0, q.u1, tex.width, xs);
    const auto ay = axis(q.y0, q.y1, q.v0, q.v1, tex.height, ys);
    if (!ax || !ay) return false;
    const int w = xs.size(), h = ys.size();
    std::uint32_t* block = fb.pixels.data() + static_cast<std::size_t>(ys.begin) * fb.width + xs.begin;
    if (tex.opaque && q.packed == 0xFFFFFFFFU) {
        // Opaque and untinted: the scaled texels are the pixels. Scaled
        // straight into the frame buffer a band at a time, reordered while
        // the band is still in the cache.
        constexpr int kBand = 16;
        for (int r = 0; r < h; r += kBand) {
            const Span rows{r, std::min(h, r + kBand)};
            scale_rows(tex, *ax, *ay, block, fb.width, w, rows);
            for (int j = rows.begin; j < rows.end; ++j)
                to_frame_order(block + static_cast<std::size_t>(j) * fb.width, w);
        }
        return true;
    }
    std::vector<std::uint32_t> scaled(static_cast<std::size_t>(w) * h);
    scale_rows(tex, *ax, *ay, scaled.data(), w, w, Span{0, h});
    for (int j = 0; j < h; ++j) {
        std::uint32_t* row = block + static_cast<std::size_t>(j) * fb.width;
        const std::uint32_t* from = scaled.data() + static_cast<std::size_t>(j) * w;
        for (int i = 0; i < w; ++i) blend_pixel(row[i], q.c, unpack(from[i]));
    }
    return true;
}

// Draws `q` as a rectangle into the clip; false when it must go as triangles.
bool rect(const Quad& q, const Clip& clip, const Texture& tex, FrameBuffer& fb, Drawn& drawn) {
    // The triangles' own test: each is half the rectangle, of twice its area.
    if ((q.x1 - q.x0) * (q.y1 - q.y0) < 0.000001f) return true;
    const Span xs = covered(q.x0, q.x1, clip.x0, clip.x1);
    const Span ys = covered(q.y0, q.y1, clip.y0, clip.y1);
    const bool one_texel = q.u0 == q.u1 && q.v0 == q.v1;
    if (one_texel || tex.width == 0 || tex.height == 0) {
        if (xs.size() > 0 && ys.size() > 0) fill_rect(q.c, sample(tex, q.u0, q.v0), xs, ys, fb);
        ++drawn.fills;
        return true;
    }
    if (xs.size() <= 0 || ys.size() <= 0) {
        ++drawn.copies;
        return true;
    }
    if (!copy_rect(q, tex, xs, ys, fb)) return false;
    ++drawn.copies;
    return true;
}

std::size_t vertex_count(const ImDrawList& list) { return static_cast<std::size_t>(list.VtxBuffer.Size); }

Vertex vertex(const ImDrawVert& v, ImVec2 origin, float ppp) {
    return Vertex{(static_cast<double>(v.pos.x) - origin.x) * ppp,
                  (static_cast<double>(v.pos.y) - origin.y) * ppp,
                  v.uv.x,
                  v.uv.y,
                  unpack(v.col),
                  v.col};
}

}  // namespace

void TextureStore::set(ImTextureID id, Texture texture) {
    texture.opaque =
        std::all_of(texture.pixels.begin(), texture.pixels.end(), [](std::uint32_t p) { return p >> 24 == 0xFF; });
    textures_[id] = std::move(texture);
}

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
            const std::uint32_t p = delta.pixels[static_cast<std::size_t>(row) * delta.width + col];
            t.pixels[static_cast<std::size_t>(y * t.width + x)] = p;
            // A texture that was not opaque may be now; it is blended still,
            // which draws it the same.
            if (p >> 24 != 0xFF) t.opaque = false;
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

Drawn paint_list(const ImDrawList& list, ImVec2 display_pos, float ppp, const TextureStore& store, FrameBuffer& fb) {
    Drawn drawn;
    if (store.empty()) return drawn;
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
        // The triangle at index i, false when an index or a value is out of range.
        auto load = [&](std::size_t i, Vertex* out) {
            for (std::size_t k = 0; k < 3; ++k) {
                const std::size_t idx =
                    static_cast<std::size_t>(list.IdxBuffer[static_cast<int>(first + i + k)]) + cmd.VtxOffset;
                if (idx >= vertex_count(list) || !finite(list.VtxBuffer[static_cast<int>(idx)])) return false;
                out[k] = vertex(list.VtxBuffer[static_cast<int>(idx)], display_pos, ppp);
            }
            return true;
        };
        std::array<Vertex, 6> v{};
        for (std::size_t i = 0; i + 3 <= count;) {
            if (!load(i, v.data())) {
                i += 3;
                continue;
            }
            if (i + 6 <= count && load(i + 3, v.data() + 3)) {
                const auto quad = as_quad(v);
                if (quad && rect(*quad, clip, *tex, fb, drawn)) {
                    i += 6;
                    continue;
                }
            }
            triangle(v[0], v[1], v[2], clip, *tex, fb);
            ++drawn.triangles;
            i += 3;
        }
    }
    return drawn;
}

Drawn paint(const ImDrawData& data, const TextureStore& store, FrameBuffer& fb) {
    const float ppp = data.FramebufferScale.x > 0 ? data.FramebufferScale.x : 1.0f;
    Drawn drawn;
    for (int i = 0; i < data.CmdListsCount; ++i)
        drawn += paint_list(*data.CmdLists[i], data.DisplayPos, ppp, store, fb);
    return drawn;
}

}  // namespace ravlon_tema::rasterare
