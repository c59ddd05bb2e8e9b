/*
 * Checks the CPU rasteriser that paints ImGui draw lists into a FrameBuffer of 0xRRGGBB pixels,
 * and the TextureStore it reads textures from. Small cases build a draw list by hand, paint it
 * with paint_list at offset 0 and scale 1, and compare every pixel of a 4 × 4 buffer. The
 * rectangle tests paint the same quad once as one command and once as two. They compare the Drawn
 * counters, which show the path taken, and bound the pixel difference between the two results.
 * Texel fetch, per-channel blending, linear sampling, partial updates and the opaque flag are also
 * covered.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_tema/rasterare.hpp"

namespace ravlon_tema::rasterare {
namespace {

// Non-finite positions or texture coordinates must drop the whole triangle.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Texture ids are only keys into the TextureStore; an id the store lacks draws nothing.
ImTextureID const kWhiteId = reinterpret_cast<ImTextureID>(1);
ImTextureID const kCheckerId = reinterpret_cast<ImTextureID>(2);

// ImGui's packed vertex colour: red in the lowest byte.
constexpr ImU32 rgba(unsigned r, unsigned g, unsigned b, unsigned a) { return r | g << 8 | b << 16 | a << 24; }

// Defaults: opaque red, sampled at the middle of the texture, so on the 1 × 1 white texture a
// triangle shows its vertex colour.
struct Tri {
    ImVec2 a, b, c;
    ImU32 col = rgba(255, 0, 0, 255);
    ImVec2 uv{0.5f, 0.5f};
};

// A draw list of triangles, one command, drawn with `texture` inside `clip`.
ImDrawList make_list(const std::vector<Tri>& tris, ImTextureID texture, ImVec4 clip = ImVec4(-100, -100, 100, 100)) {
    // No shared data is passed; the buffers are filled by hand.
    ImDrawList list(nullptr);
    for (const Tri& t : tris) {
        for (ImVec2 p : {t.a, t.b, t.c}) {
            // Each vertex gets its own index, so index i names vertex i and no vertex is shared.
            list.IdxBuffer.push_back(static_cast<ImDrawIdx>(list.VtxBuffer.Size));
            list.VtxBuffer.push_back(ImDrawVert{p, t.uv, t.col});
        }
    }
    ImDrawCmd cmd;
    cmd.ClipRect = clip;
    cmd.TextureId = texture;
    cmd.ElemCount = static_cast<unsigned>(list.IdxBuffer.Size);
    list.CmdBuffer.push_back(cmd);
    return list;
}

TextureStore white_store() {
    TextureStore s;
    // The fourth field is the same flag that pattern passes as linear.
    s.set(kWhiteId, Texture{{0xFFFFFFFFu}, 1, 1, true});
    // 2 × 1: an opaque red texel, then an opaque blue one.
    s.set(kCheckerId, Texture{{rgba(255, 0, 0, 255), rgba(0, 0, 255, 255)}, 2, 1, true});
    return s;
}

// Every pixel of a 4 × 4 buffer, row by row.
std::vector<std::uint32_t> render(const ImDrawList& list, const TextureStore& store, std::uint32_t background = 0) {
    FrameBuffer fb;
    fb.resize(4, 4);
    fb.fill(background);
    // Offset 0 and scale 1, so vertex positions are pixel positions.
    paint_list(list, ImVec2(0, 0), 1.0f, store, fb);
    return fb.pixels;
}

// Pixels are 0xRRGGBB; O is also the default background, so untouched pixels read O.
constexpr std::uint32_t R = 0xFF0000, O = 0x000000;

struct Case {
    const char* name;
    std::vector<Tri> tris;
    ImTextureID texture;
    ImVec4 clip;
    std::vector<std::uint32_t> want;
};

TEST(Rasteriser, Table) {
    const ImVec4 all(-100, -100, 100, 100);
    // Coverage goes by pixel centre: the square from 1 to 3 covers centres 1.5 and 2.5, which are
    // pixels 1 and 2 each way. The clip 0.5, 0, 2.4, 1.5 rounds to 1, 0, 2, 2, leaving column 1 of
    // rows 0 and 1, which are pixels 1 and 5. The huge triangle covers the whole buffer without
    // writing outside it.
    const Case cases[] = {
        {"square from two triangles",
         {{ImVec2(1, 1), ImVec2(3, 1), ImVec2(3, 3)}, {ImVec2(1, 1), ImVec2(3, 3), ImVec2(1, 3)}},
         kWhiteId,
         all,
         {O, O, O, O, O, R, R, O, O, R, R, O, O, O, O, O}},
        {"clockwise triangle is turned",
         {{ImVec2(0, 0), ImVec2(0, 4), ImVec2(4, 4)}},
         kWhiteId,
         all,
         {R, O, O, O, R, R, O, O, R, R, R, O, R, R, R, R}},
        {"clip rectangle, rounded half away from zero",
         {{ImVec2(0, 0), ImVec2(4, 0), ImVec2(4, 4)}, {ImVec2(0, 0), ImVec2(4, 4), ImVec2(0, 4)}},
         kWhiteId,
         ImVec4(0.5f, 0, 2.4f, 1.5f),
         {O, R, O, O, O, R, O, O, O, O, O, O, O, O, O, O}},
        {"tiny triangle draws nothing",
         {{ImVec2(1.5f, 1.5f), ImVec2(1.5005f, 1.5f), ImVec2(1.5f, 1.5005f)}},
         kWhiteId,
         all,
         std::vector<std::uint32_t>(16, O)},
        {"unknown texture draws nothing",
         {{ImVec2(0, 0), ImVec2(4, 0), ImVec2(4, 4)}},
         reinterpret_cast<ImTextureID>(99),
         all,
         std::vector<std::uint32_t>(16, O)},
        {"NaN position draws nothing",
         {{ImVec2(0, 0), ImVec2(kNaN, 0), ImVec2(4, 4)}},
         kWhiteId,
         all,
         std::vector<std::uint32_t>(16, O)},
        {"NaN texture coordinate draws nothing",
         {Tri{ImVec2(0, 0), ImVec2(4, 0), ImVec2(4, 4), rgba(255, 0, 0, 255), ImVec2(kNaN, 0)}},
         kWhiteId,
         all,
         std::vector<std::uint32_t>(16, O)},
        {"huge coordinates stay inside the buffer",
         {{ImVec2(-1e30f, -1e30f), ImVec2(1e30f, -1e30f), ImVec2(0, 1e30f)}},
         kWhiteId,
         all,
         std::vector<std::uint32_t>(16, R)},
    };
    const TextureStore store = white_store();
    for (const Case& c : cases) {
        EXPECT_EQ(render(make_list(c.tris, c.texture, c.clip), store), c.want) << c.name;
    }
}

TEST(Rasteriser, SharedEdgeIsCoveredOnce) {
    // Half-transparent white over black: a pixel blended twice would be brighter.
    const ImU32 half = rgba(255, 255, 255, 128);
    // Two triangles split the square on its diagonal, and a third with colour 0 lies over both and
    // changes nothing. 255 × 128/255 = 128 gives 0x80, while a pixel blended twice would reach
    // about 0xC0.
    const ImDrawList list = make_list({{ImVec2(0, 0), ImVec2(4, 0), ImVec2(0, 4), half},
                                       {ImVec2(4, 0), ImVec2(4, 4), ImVec2(0, 4), half},
                                       {ImVec2(0, 4), ImVec2(4, 4), ImVec2(4, 0), 0}},
                                      kWhiteId);
    for (std::uint32_t p : render(list, white_store())) EXPECT_EQ(p, 0x808080u);
}

TEST(Rasteriser, EmptyStoreSkipsEverything) {
    EXPECT_EQ(render(make_list({{ImVec2(0, 0), ImVec2(4, 0), ImVec2(4, 4)}}, kWhiteId), TextureStore{}),
              std::vector<std::uint32_t>(16, O));
}

TEST(Rasteriser, IndexOutOfRangeIsSkipped) {
    ImDrawList list =
        make_list({{ImVec2(0, 0), ImVec2(4, 0), ImVec2(4, 4)}, {ImVec2(0, 0), ImVec2(4, 4), ImVec2(0, 4)}}, kWhiteId);
    // Index 40 is past the six vertices, so the second triangle, whose indices are 3 to 5, is
    // dropped while the first is still drawn.
    list.IdxBuffer[5] = 40;
    auto px = render(list, white_store());
    EXPECT_EQ(px[3], R);      // first triangle, top right
    EXPECT_EQ(px[3 * 4], O);  // second triangle's corner is left out
}

// The 2 × 1 checker has texel centres at u = 0.25 and 0.75. u = 0.5 weighs them equally, giving
// 0x80 red plus 0x80 blue, and u = 0 clamps to the red texel. All three vertices share one u, so
// every pixel samples the same spot.
TEST(Rasteriser, LinearSampling) {
    struct Sample {
        const char* name;
        float u;
        std::uint32_t want;
    } samples[] = {
        {"first texel centre", 0.25f, 0xFF0000},
        {"second texel centre", 0.75f, 0x0000FF},
        {"left of the first texel repeats it", 0.0f, 0xFF0000},
        {"half way", 0.5f, 0x800080},
    };
    const TextureStore store = white_store();
    for (const Sample& s : samples) {
        Tri t{ImVec2(0, 0), ImVec2(8, 0), ImVec2(0, 8), rgba(255, 255, 255, 255), ImVec2(s.u, 0.5f)};
        EXPECT_EQ(render(make_list({t}, kCheckerId), store)[0], s.want) << s.name;
    }
}

TEST(Rasteriser, TexelFetchAndBlend) {
    Texture t{{1, 2, 3, 4}, 2, 2, false};
    // Coordinates clamp to the texture, and texels are indexed row by row: (-5, 0) reads texel (0,
    // 0), (7, 9) reads (1, 1), and (0, 1) reads index 2.
    EXPECT_EQ(fetch_texel(t, -5, 0), 1u);
    EXPECT_EQ(fetch_texel(t, 7, 9), 4u);
    EXPECT_EQ(fetch_texel(t, 0, 1), 3u);
    struct BlendCase {
        std::uint32_t d;
        float k, s;
        int shift;
        std::uint8_t want;
    } cases[] = {
        {0x123456, 0.0f, 1.0f, 16, 255},                                    // opaque replaces
        {0x123456, 0.0f, 0.0f, 8, 0},    {0x123456, 1.0f, 0.0f, 16, 0x12},  // alpha 0, colour 0 leaves it unchanged
        {0x123456, 1.0f, 0.0f, 0, 0x56}, {0x000000, 0.5f, 0.5f, 0, 128},   {0xFFFFFF, 1.0f, 1.0f, 0, 255},  // clamped
        {0xFFFFFF, kNaN, 0.0f, 0, 0},
    };
    // The cases agree with the destination channel times k plus s times 255, rounded and clamped
    // to 0–255, where a NaN k gives 0. For example, 0 × 0.5 + 0.5 × 255 = 127.5 gives 128.
    for (const BlendCase& c : cases) EXPECT_EQ(blend_channel(c.d, c.k, c.shift, c.s), c.want);
}

TEST(Rasteriser, StraightAlphaIsWeightedBeforeBlending) {
    // 50 % red over white: half red, half white, not over-bright.
    const ImDrawList list = make_list({{ImVec2(0, 0), ImVec2(8, 0), ImVec2(0, 8), rgba(255, 0, 0, 128)}}, kWhiteId);
    // Alpha 128 weighs red at about one half: green and blue keep 255 × (1 − 128/255) ≈ 127, which
    // is 0x7F, while red stays 0xFF.
    EXPECT_EQ(render(list, white_store(), 0xFFFFFF)[0], 0xFF7F7Fu);
}

TEST(TextureStore, PartialUpdates) {
    TextureStore s;
    s.set(kWhiteId, Texture{std::vector<std::uint32_t>(4, 0), 2, 2, false});
    // A 2 × 2 update at (1, 1) of a 2 × 2 texture lands only its first texel, 7, in the
    // bottom-right corner; the rest falls outside the texture.
    s.update(kWhiteId, 1, 1, Texture{{7, 8, 9, 10}, 2, 2, false});
    EXPECT_EQ(s.find(kWhiteId)->pixels, (std::vector<std::uint32_t>{0, 0, 0, 7}));

    ravlon_grund::log::Capture capture;
    // Updating an id that was never set logs one warning naming the id, and it does not create the
    // texture.
    s.update(kCheckerId, 0, 0, Texture{{1}, 1, 1, false});
    auto warnings = capture.find("delvis uppdatering av en textur som inte finns");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].get("id"), "2");
    EXPECT_EQ(s.find(kCheckerId), nullptr);
    s.free(kWhiteId);
    EXPECT_TRUE(s.empty());
}

// ------------------------------------------------------------ rectangles

// A texture of w × h with something different in every texel; `alpha` gives
// the texels a spread of alphas instead of 255.
Texture pattern(int w, int h, bool alpha, bool linear = true) {
    Texture t{std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h), w, h, linear};
    for (std::size_t i = 0; i < t.pixels.size(); ++i) {
        // Multiplying the index by a large odd constant and shifting the result gives neighbouring
        // texels unrelated values.
        const auto v = static_cast<std::uint32_t>(i * 2654435761U >> 7);
        // The low 24 bits carry the colour; with alpha, bits 5–12 of v become the alpha byte, and
        // otherwise the alpha is 255.
        t.pixels[i] = (v & 0xFFFFFF) | (alpha ? (v >> 5 & 0xFF) << 24 : 0xFF000000U);
    }
    return t;
}

struct Rect {
    ImVec2 min, max;
    // Defaults: the whole texture, untinted and opaque.
    ImVec2 uv_min{0, 0}, uv_max{1, 1};
    ImU32 col = rgba(255, 255, 255, 255);
    // The other diagonal: (top left, top right, bottom left), (top right, bottom right, bottom left).
    bool other_diagonal = false;
};

// The rectangle's two triangles, in one command (drawn as a rectangle) or
// each in a command of its own (drawn as triangles).
ImDrawList rect_list(const Rect& r, ImTextureID texture, ImVec4 clip, bool together) {
    ImDrawList list(nullptr);
    // Corners 0 to 3 run top left, top right, bottom right, bottom left, and the default triangles
    // meet on the diagonal from corner 0 to corner 2.
    const ImDrawVert corners[4] = {{r.min, r.uv_min, r.col},
                                   {ImVec2(r.max.x, r.min.y), ImVec2(r.uv_max.x, r.uv_min.y), r.col},
                                   {r.max, r.uv_max, r.col},
                                   {ImVec2(r.min.x, r.max.y), ImVec2(r.uv_min.x, r.uv_max.y), r.col}};
    for (const ImDrawVert& v : corners) list.VtxBuffer.push_back(v);
    const std::vector<ImDrawIdx> idx =
        r.other_diagonal ? std::vector<ImDrawIdx>{0, 1, 3, 1, 2, 3} : std::vector<ImDrawIdx>{0, 1, 2, 0, 2, 3};
    for (ImDrawIdx i : idx) list.IdxBuffer.push_back(i);
    // Together gives one command of six indices; apart gives two commands at index offsets 0 and
    // 3.
    for (unsigned first = 0; first < 6; first += together ? 6 : 3) {
        ImDrawCmd cmd;
        cmd.ClipRect = clip;
        cmd.TextureId = texture;
        cmd.IdxOffset = first;
        cmd.ElemCount = together ? 6 : 3;
        list.CmdBuffer.push_back(cmd);
    }
    return list;
}

// A 48 × 40 buffer over a ground with a gradient, so that a wrong blend shows.
FrameBuffer ground() {
    FrameBuffer fb;
    fb.resize(48, 40);
    for (int y = 0; y < fb.height; ++y)
        for (int x = 0; x < fb.width; ++x)
            fb.pixels[static_cast<std::size_t>(y) * fb.width + x] =
                static_cast<std::uint32_t>(x * 5) << 16 | static_cast<std::uint32_t>(y * 6) << 8 | 0x40;
    return fb;
}

// The largest difference of one channel between two buffers.
int largest_difference(const FrameBuffer& a, const FrameBuffer& b) {
    int most = 0;
    // b must be at least as large as a; all four bytes, alpha included, are compared.
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        for (int shift : {0, 8, 16, 24})
            most = std::max(most, std::abs(static_cast<int>((a.pixels[i] >> shift) & 0xFF) -
                                           static_cast<int>((b.pixels[i] >> shift) & 0xFF)));
    return most;
}

TEST(Rectangles, DrawTheSameAsTheirTriangles) {
    ImTextureID const opaque = reinterpret_cast<ImTextureID>(10), small = reinterpret_cast<ImTextureID>(11),
                      large = reinterpret_cast<ImTextureID>(12), translucent = reinterpret_cast<ImTextureID>(13),
                      nearest = reinterpret_cast<ImTextureID>(14), translucent_wide = reinterpret_cast<ImTextureID>(15);
    TextureStore store = white_store();
    store.set(opaque, pattern(32, 24, false));
    store.set(small, pattern(7, 5, false));
    store.set(large, pattern(90, 70, false));
    store.set(translucent, pattern(20, 16, true));
    store.set(nearest, pattern(12, 9, false, false));
    store.set(translucent_wide, pattern(32, 24, true));
    const ImVec4 all(-100, -100, 100, 100);
    // Per channel, the most a bilinear copy was seen to differ from its
    // triangles over 51,200 rectangles (ten texture sizes with and without
    // alpha, offsets in tenths of a pixel, four tints, both diagonals); the
    // cases "the most seen" reach it. The scaler weighs neighbours in 7 bits,
    // off by up to 2 per axis between texels 255 apart, and rounds its
    // texel; a texture with alpha is off by one more.
    constexpr int kBilinear = 4, kBilinearAlpha = 5;
    struct RectCase {
        const char* name;
        Rect rect;
        ImTextureID texture;
        ImVec4 clip;
        int tolerance;  // per channel
        bool copied;    // false: filled with one colour
    };
    // Scale examples: 7 texels onto 30 pixels is about 4.3 times up, and 90 onto 30 is 3 times
    // down. The one-colour cases sample a single spot of the white texture, uv 0 to 0, so the tint
    // alone decides the colour and a fill is expected.
    const RectCase cases[] = {
        {"1:1 on whole pixels", {ImVec2(4, 6), ImVec2(36, 30)}, opaque, all, 0, true},
        {"scaled up 4.3 times", {ImVec2(3, 2), ImVec2(33, 24)}, small, all, kBilinear, true},
        {"scaled down 3 times", {ImVec2(5, 5), ImVec2(35, 28.3f)}, large, all, kBilinear, true},
        {"offset by fractions", {ImVec2(3.3f, 2.7f), ImVec2(40.6f, 30.2f)}, opaque, all, kBilinear, true},
        {"edges on pixel centres", {ImVec2(2.5f, 3.5f), ImVec2(20.5f, 15.5f)}, small, all, kBilinear, true},
        {"clipped", {ImVec2(0, 0), ImVec2(48, 40)}, opaque, ImVec4(10.2f, 8, 30.6f, 20.5f), kBilinear, true},
        {"partly outside the buffer", {ImVec2(-10, -5), ImVec2(60, 30)}, large, all, kBilinear, true},
        {"part of the texture",
         {ImVec2(4, 4), ImVec2(44, 36), ImVec2(0.25f, 0.1f), ImVec2(0.75f, 0.9f)},
         opaque,
         all,
         kBilinear,
         true},
        {"the other diagonal",
         {ImVec2(4, 4), ImVec2(30, 22), ImVec2(0, 0), ImVec2(1, 1), rgba(255, 255, 255, 255), true},
         small,
         all,
         kBilinear,
         true},
        {"a texture with alpha blends", {ImVec2(2, 3), ImVec2(45, 37)}, translucent, all, kBilinearAlpha, true},
        {"tinted and half transparent",
         {ImVec2(2, 3), ImVec2(45, 37), ImVec2(0, 0), ImVec2(1, 1), rgba(200, 100, 50, 128)},
         small,
         all,
         kBilinear,
         true},
        {"the most seen, opaque", {ImVec2(1.25f, 1), ImVec2(44.75f, 37)}, small, all, kBilinear, true},
        {"the most seen, with alpha",
         {ImVec2(1.5f, 1.7f), ImVec2(46.5f, 38.3f)},
         translucent_wide,
         all,
         kBilinearAlpha,
         true},
        {"nearest texels", {ImVec2(1.5f, 2), ImVec2(40, 33.25f)}, nearest, all, 0, true},
        {"nearest at twice the size", {ImVec2(4, 4), ImVec2(28, 22)}, nearest, all, 0, true},
        {"one colour, opaque",
         {ImVec2(3.5f, 2.2f), ImVec2(30, 20), ImVec2(0, 0), ImVec2(0, 0), rgba(20, 40, 60, 255)},
         kWhiteId,
         all,
         0,
         false},
        {"one colour, translucent",
         {ImVec2(0, 0), ImVec2(48, 40), ImVec2(0, 0), ImVec2(0, 0), rgba(20, 40, 60, 100)},
         kWhiteId,
         ImVec4(5, 5, 40, 30),
         0,
         false},
    };
    for (const RectCase& c : cases) {
        SCOPED_TRACE(c.name);
        FrameBuffer fast = ground(), slow = ground();
        const Drawn as_rect = paint_list(rect_list(c.rect, c.texture, c.clip, true), ImVec2(0, 0), 1.0f, store, fast);
        const Drawn as_triangles =
            paint_list(rect_list(c.rect, c.texture, c.clip, false), ImVec2(0, 0), 1.0f, store, slow);
        // As one command, the quad takes the copy path when it is textured or the fill path when
        // it is one colour, and draws no triangle; split into two commands, each half is
        // rasterised as a triangle.
        EXPECT_EQ(as_rect.triangles, 0u);
        EXPECT_EQ(as_rect.copies, c.copied ? 1u : 0u);
        EXPECT_EQ(as_rect.fills, c.copied ? 0u : 1u);
        EXPECT_EQ(as_triangles.triangles, 2u);
        EXPECT_NE(slow.pixels, ground().pixels);  // the case draws something
        // The tolerance is 0 where no texels are weighed: 1:1 copies on whole pixels, nearest
        // texels and fills.
        EXPECT_LE(largest_difference(fast, slow), c.tolerance);
        // The same pixels change: the edges cover alike.
        const FrameBuffer before = ground();
        // A pixel changed by one way only means the two ways disagree on coverage at an edge.
        for (std::size_t i = 0; i < before.pixels.size(); ++i)
            if ((fast.pixels[i] == before.pixels[i]) != (slow.pixels[i] == before.pixels[i]))
                ADD_FAILURE() << "pixel " << i % 48 << ", " << i / 48 << " covered by one way only";
    }
}

TEST(Rectangles, WhatIsNotARectangleIsDrawnAsTriangles) {
    ImTextureID const opaque = reinterpret_cast<ImTextureID>(10);
    TextureStore store = white_store();
    store.set(opaque, pattern(8, 8, false));
    const ImVec4 all(-100, -100, 100, 100);
    // A uv_min.x of 1 and a uv_max.x of 0 mirror the texture left to right.
    Rect mirrored{ImVec2(4, 4), ImVec2(30, 30), ImVec2(1, 0), ImVec2(0, 1)};
    Rect coloured{ImVec2(4, 4), ImVec2(30, 30)};
    ImDrawList two_colours = rect_list(coloured, opaque, all, true);
    two_colours.VtxBuffer[2].col = rgba(255, 0, 0, 255);
    ImDrawList overlapping = rect_list(coloured, opaque, all, true);
    // The second triangle becomes 0, 1, 3.
    overlapping.IdxBuffer[4] = 1;  // (0, 1, 2) and (0, 1, 3) share a side, not the diagonal
    ImDrawList slanted = rect_list(coloured, opaque, all, true);
    // Moving the bottom-left corner to x = 5 makes the left edge slanted.
    slanted.VtxBuffer[3].pos.x = 5;
    struct ListCase {
        const char* name;
        ImDrawList list;
    };
    const ListCase cases[] = {
        {"a mirrored texture", rect_list(mirrored, opaque, all, true)},
        {"two colours", std::move(two_colours)},
        {"triangles on the same side", std::move(overlapping)},
        {"not axis-aligned", std::move(slanted)},
    };
    // Each such list falls back to two rasterised triangles, with no copy and no fill.
    for (const ListCase& c : cases) {
        FrameBuffer fb = ground();
        const Drawn drawn = paint_list(c.list, ImVec2(0, 0), 1.0f, store, fb);
        EXPECT_EQ(drawn.triangles, 2u) << c.name;
        EXPECT_EQ(drawn.copies + drawn.fills, 0u) << c.name;
    }
}

// The opaque flag follows the alpha bytes on set and is recomputed after update; a single alpha of
// 0xFE is enough to clear it.
TEST(TextureStore, KnowsAnOpaqueTexture) {
    TextureStore s;
    s.set(kWhiteId, Texture{{0xFF000000U, 0xFF123456U}, 2, 1, true});
    EXPECT_TRUE(s.find(kWhiteId)->opaque);
    s.update(kWhiteId, 1, 0, Texture{{0x80123456U}, 1, 1, true});
    EXPECT_FALSE(s.find(kWhiteId)->opaque);
    s.set(kWhiteId, Texture{{0xFF000000U, 0xFE000000U}, 2, 1, true});
    EXPECT_FALSE(s.find(kWhiteId)->opaque);
}

}  // namespace
}  // namespace ravlon_tema::rasterare
