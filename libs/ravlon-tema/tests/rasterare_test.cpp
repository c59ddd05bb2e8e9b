#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_tema/rasterare.hpp"

namespace ravlon_tema::rasterare {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
ImTextureID const kWhiteId = reinterpret_cast<ImTextureID>(1);
ImTextureID const kCheckerId = reinterpret_cast<ImTextureID>(2);

// ImGui's packed vertex colour: red in the lowest byte.
constexpr ImU32 rgba(unsigned r, unsigned g, unsigned b, unsigned a) { return r | g << 8 | b << 16 | a << 24; }

struct Tri {
    ImVec2 a, b, c;
    ImU32 col = rgba(255, 0, 0, 255);
    ImVec2 uv{0.5f, 0.5f};
};

// A draw list of triangles, one command, drawn with `texture` inside `clip`.
ImDrawList make_list(const std::vector<Tri>& tris, ImTextureID texture, ImVec4 clip = ImVec4(-100, -100, 100, 100)) {
    ImDrawList list(nullptr);
    for (const Tri& t : tris) {
        for (ImVec2 p : {t.a, t.b, t.c}) {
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
    paint_list(list, ImVec2(0, 0), 1.0f, store, fb);
    return fb.pixels;
}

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
    list.IdxBuffer[5] = 40;
    auto px = render(list, white_store());
    EXPECT_EQ(px[3], R);      // first triangle, top right
    EXPECT_EQ(px[3 * 4], O);  // second triangle's corner is left out
}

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
    for (const BlendCase& c : cases) EXPECT_EQ(blend_channel(c.d, c.k, c.shift, c.s), c.want);
}

TEST(Rasteriser, StraightAlphaIsWeightedBeforeBlending) {
    // 50 % red over white: half red, half white, not over-bright.
    const ImDrawList list = make_list({{ImVec2(0, 0), ImVec2(8, 0), ImVec2(0, 8), rgba(255, 0, 0, 128)}}, kWhiteId);
    EXPECT_EQ(render(list, white_store(), 0xFFFFFF)[0], 0xFF7F7Fu);
}

TEST(TextureStore, PartialUpdates) {
    TextureStore s;
    s.set(kWhiteId, Texture{std::vector<std::uint32_t>(4, 0), 2, 2, false});
    s.update(kWhiteId, 1, 1, Texture{{7, 8, 9, 10}, 2, 2, false});
    EXPECT_EQ(s.find(kWhiteId)->pixels, (std::vector<std::uint32_t>{0, 0, 0, 7}));

    ravlon_grund::log::Capture capture;
    s.update(kCheckerId, 0, 0, Texture{{1}, 1, 1, false});
    auto warnings = capture.find("delvis uppdatering av en textur som inte finns");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].get("id"), "2");
    EXPECT_EQ(s.find(kCheckerId), nullptr);
    s.free(kWhiteId);
    EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace ravlon_tema::rasterare
