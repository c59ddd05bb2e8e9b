// The view's drawing, rendered headless by the CPU rasteriser and probed by pixel.

#include "ravlon_view/vy.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>
#include "ravlon_tema/rasterare.hpp"

namespace {

namespace vy = ravlon_view::vy;
namespace yta = ravlon_view::yta;
namespace in = ravlon_view::indata;
namespace ras = ravlon_tema::rasterare;

TEST(Fit, ShrinksToFitNeverEnlargesAndCentres) {
    struct Row {
        std::string name;
        in::Rect area;
        int w, h;
        in::Rect want;
    };
    const std::vector<Row> rows = {
        {"larger: shrunk keeping the aspect", {0, 0, 400, 400}, 800, 400, {0, 100, 400, 300}},
        {"smaller: 1:1 and centred", {0, 0, 400, 400}, 100, 50, {150, 175, 250, 225}},
        {"taller than the area", {10, 20, 210, 120}, 100, 200, {85, 20, 135, 120}},
        {"no picture: the centre point", {0, 0, 400, 300}, 0, 10, {200, 150, 200, 150}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto got = vy::fit(r.area, r.w, r.h);
        EXPECT_FLOAT_EQ(got.left, r.want.left);
        EXPECT_FLOAT_EQ(got.top, r.want.top);
        EXPECT_FLOAT_EQ(got.right, r.want.right);
        EXPECT_FLOAT_EQ(got.bottom, r.want.bottom);
    }
}

TEST(Fit, EdgesSnapToWholePhysicalPixels) {
    const auto s = vy::snap({10.2F, 10.26F, 99.74F, 50.5F}, 2.0F);
    EXPECT_FLOAT_EQ(s.left, 10.0F);
    EXPECT_FLOAT_EQ(s.top, 10.5F);
    EXPECT_FLOAT_EQ(s.right, 99.5F);
    EXPECT_FLOAT_EQ(s.bottom, 50.5F);
}

// One ImGui context and frame buffer; each frame draws the view into the background list.
class Headless {
public:
    Headless() {
        ctx_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(200, 100);
        io.IniFilename = nullptr;
        io.Fonts->Build();
        store.set(atlas_, ras::atlas_texture(*io.Fonts));
        io.Fonts->SetTexID(atlas_);
        host = vy::cpu_texture_host(store);
    }
    ~Headless() { ImGui::DestroyContext(ctx_); }

    vy::Output frame(yta::SharedYta& shared, bool control = false, float ppp = 1.0F) {
        ImGui::GetIO().DeltaTime = 1.0F / 60;
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(ppp, ppp);
        ImGui::NewFrame();
        vy::FrameSettings settings;
        settings.area = {0, 0, 200, 100};
        settings.pixels_per_point = ppp;
        settings.control_allowed = control;
        const auto out = vy::draw_remote_screen(shared, state, *host, *ImGui::GetBackgroundDrawList(), settings);
        ImGui::Render();
        fb.resize(static_cast<int>(200 * ppp), static_cast<int>(100 * ppp));
        fb.fill(0x0B1122);
        drawn = ras::paint(*ImGui::GetDrawData(), store, fb);
        return out;
    }

    ras::TextureStore store;
    std::unique_ptr<vy::TextureHost> host;
    vy::DrawingState state;
    ras::FrameBuffer fb;
    ras::Drawn drawn;

private:
    ImGuiContext* ctx_;
    ImTextureID atlas_ = reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1));
};

// A 100 × 50 video picture: red on the left half, blue on the right.
std::shared_ptr<yta::VideoPicture> halves(std::uint32_t w = 100, std::uint32_t h = 50) {
    auto p = std::make_shared<yta::VideoPicture>();
    p->width = w;
    p->height = h;
    p->source_width = w;
    p->source_height = h;
    p->rgba.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* px = &p->rgba[(std::size_t{y} * w + x) * 4];
            px[0] = x < w / 2 ? 220 : 10;
            px[1] = 10;
            px[2] = x < w / 2 ? 10 : 220;
            px[3] = 255;
        }
    return p;
}

TEST(DrawRemoteScreen, SpinnerAndNoRectangleBeforeTheFirstPicture) {
    Headless h;
    yta::SharedYta shared;
    const auto out = h.frame(shared);
    EXPECT_FALSE(out.image);
    EXPECT_EQ(h.fb.at(100, 50), 0x0B1122u);  // the spinner is a ring, the centre stays
}

TEST(DrawRemoteScreen, PictureCentredAtOneToOneWithTheAmberFrame) {
    Headless h;
    yta::SharedYta shared;
    yta::publish_video(shared, halves());
    const auto out = h.frame(shared, true);
    ASSERT_TRUE(out.image);
    EXPECT_FLOAT_EQ(out.image->left, 50);
    EXPECT_FLOAT_EQ(out.image->top, 25);
    EXPECT_EQ(out.width, 100u);
    EXPECT_EQ(h.fb.at(60, 40) >> 16, 220u);    // red half
    EXPECT_EQ(h.fb.at(140, 40) & 0xFF, 220u);  // blue half
    EXPECT_EQ(h.fb.at(30, 40), 0x0B1122u);     // outside the picture and frame
    EXPECT_EQ(h.fb.at(46, 40) >> 16, 0xF4u);   // the frame, 3 to 5 points outside
}

// The CPU renderer copies the picture's rectangle whole, scaled or not; drawn
// triangle by triangle it would take a core at the decoder's rate.
TEST(DrawRemoteScreen, ThePictureIsOneScaledCopy) {
    struct Row {
        const char* name;
        std::uint32_t w, h;
        float ppp;
    };
    const Row rows[] = {
        {"1:1", 100, 50, 1.0F},
        {"shrunk to fit", 400, 300, 1.0F},
        {"at one and a half pixels a point", 100, 50, 1.5F},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Headless h;
        yta::SharedYta shared;
        yta::publish_video(shared, halves(r.w, r.h));
        const auto out = h.frame(shared, false, r.ppp);
        ASSERT_TRUE(out.image);
        EXPECT_EQ(h.drawn.copies, 1u);
        // Well inside the red half.
        const auto x = static_cast<int>((out.image->left + 5) * r.ppp),
                   y = static_cast<int>((out.image->top + 5) * r.ppp);
        EXPECT_EQ(h.fb.at(x, y), 0xDC0A0Au);
    }
}

TEST(DrawRemoteScreen, TilesUploadByDirtyRectangleClippedAtTheEdge) {
    Headless h;
    yta::SharedYta shared;
    {
        auto g = shared.lock();
        auto& y = shared.picture();
        y.width = 20;
        y.height = 10;
        y.canvas.assign(20 * 10 * 4, 255);
        y.full_upload = true;
        y.generation = 1;
    }
    h.frame(shared);
    {
        auto g = shared.lock();
        auto& y = shared.picture();
        for (std::size_t i = 0; i < y.canvas.size(); i += 4) y.canvas[i + 1] = 0;  // magenta in the canvas
        y.dirty_rects = {{16, 6, 8, 8}, {30, 0, 4, 4}};  // reaches past the edge; starts beyond it
        y.generation = 2;
    }
    h.frame(shared);
    const auto* t = h.store.find(h.state.picture->id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->pixels[0], 0xFFFFFFFFu);            // outside the rectangle: unchanged
    EXPECT_EQ(t->pixels[9 * 20 + 19], 0xFFFF00FFu);  // the clipped corner: updated
    EXPECT_EQ(t->pixels[5 * 20 + 19], 0xFFFFFFFFu);
}

TEST(DrawRemoteScreen, PointerShapeAtItsHotspotAndTheDiscWithoutOne) {
    Headless h;
    yta::SharedYta shared;
    yta::publish_video(shared, halves());
    yta::set_cursor_shape(shared, ravlon_proto::proto::cursor::Moved{0.0F, 0.0F});
    h.frame(shared);
    // No shape: a white disc of radius 4 on the picture's top-left corner.
    EXPECT_EQ(h.fb.at(51, 26), 0xFFFFFFu);
    ravlon_proto::proto::cursor::Shape shape{4, 4, 2, 2, std::vector<std::uint8_t>(4 * 4 * 4, 0)};
    for (std::size_t i = 3; i < shape.rgba.size(); i += 4) shape.rgba[i] = 255;  // opaque black
    yta::set_cursor_shape(shared, shape);
    yta::set_cursor_shape(shared, ravlon_proto::proto::cursor::Moved{0.5F, 0.5F});
    h.frame(shared);
    EXPECT_EQ(h.fb.at(99, 49), 0x000000u);  // (100, 50) minus the hotspot
    EXPECT_EQ(h.fb.at(101, 51), 0x000000u);
    EXPECT_NE(h.fb.at(103, 53), 0x000000u);
    const auto first = h.state.cursor->id;
    // The same size again is a new texture.
    yta::set_cursor_shape(shared, shape);
    h.frame(shared);
    EXPECT_NE(h.state.cursor->id, first);
    // Outside 0..1: no pointer at all.
    yta::set_cursor_shape(shared, ravlon_proto::proto::cursor::Moved{1.5F, 0.5F});
    h.frame(shared);
    EXPECT_NE(h.fb.at(100, 50), 0x000000u);
}

TEST(DrawRemoteScreen, AResetKeepsTheOldPictureUntilANewOne) {
    Headless h;
    yta::SharedYta shared;
    yta::publish_video(shared, halves());
    h.frame(shared);
    yta::reset(shared);
    const auto out = h.frame(shared);
    EXPECT_TRUE(out.image);
    EXPECT_EQ(out.width, 0u);
    EXPECT_EQ(h.fb.at(60, 40) >> 16, 220u);
}

// What the decoder converts at: the area in physical pixels, at most the screen.
TEST(ViewSize, TheAreaInPhysicalPixelsAtMostTheScreen) {
    struct Row {
        std::string name;
        in::Rect area;
        float ppp;
        std::optional<yta::ViewSize> screen;
        std::optional<yta::ViewSize> want;
    };
    const std::vector<Row> rows = {
        {"points are pixels", {12, 64, 1012, 564}, 1.0F, std::nullopt, yta::ViewSize{1000, 500}},
        {"two pixels a point", {12, 64, 1012, 564}, 2.0F, yta::ViewSize{3840, 2160}, yta::ViewSize{2000, 1000}},
        {"a window larger than the screen",
         {0, 0, 2000, 1500},
         1.0F,
         yta::ViewSize{1920, 1080},
         yta::ViewSize{1920, 1080}},
        {"an empty area tells nothing", {10, 10, 10, 300}, 1.0F, std::nullopt, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        vy::FrameSettings settings;
        settings.area = r.area;
        settings.pixels_per_point = r.ppp;
        settings.screen = r.screen;
        EXPECT_EQ(vy::view_size(settings), r.want);
    }
}

TEST(DrawRemoteScreen, EachFrameTellsTheDecoderTheViewsSizeAndAResetKeepsIt) {
    Headless h;
    yta::SharedYta shared;
    h.frame(shared);
    yta::reset(shared);
    auto g = shared.lock();
    EXPECT_EQ(shared.picture().view_size, (yta::ViewSize{200, 100}));
}

// A picture converted for a smaller window is laid out as the technician's
// picture it stands for, stretched until a picture at the new size comes.
TEST(DrawRemoteScreen, AConvertedPictureIsLaidOutByItsSourceSize) {
    Headless h;
    yta::SharedYta shared;
    auto small = halves(50, 26);
    small->source_width = 100;
    small->source_height = 52;
    yta::publish_video(shared, small);
    const auto out = h.frame(shared);
    ASSERT_TRUE(out.image);
    EXPECT_FLOAT_EQ(out.image->left, 50);
    EXPECT_FLOAT_EQ(out.image->right, 150);
    EXPECT_EQ(out.width, 100u);
    EXPECT_EQ(h.fb.at(60, 40) >> 16, 220u);    // red half
    EXPECT_EQ(h.fb.at(140, 40) & 0xFF, 220u);  // blue half
}

}  // namespace
