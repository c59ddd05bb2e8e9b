// A fixed ImGui scene rasterised on the CPU with no window, against a
// committed picture.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image.h>
#include <stb_image_write.h>

#include "malning.hpp"
#include "ravlon_tema/rasterare.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_tema::rasterare {
namespace {

namespace pal = tema::palette;

void scene(tema::Ui&) {
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    tema::button(ui, "Anslut", tema::ButtonKind::Primary, 140, 44, true);
    tema::button(ui, "Avbryt", tema::ButtonKind::Secondary, 140, 36, true);
    for (int i = 0; i < tema::kIconCount; ++i) {
        if (i % 8 != 0) ImGui::SameLine(0, 6);
        tema::icon(ui, static_cast<tema::Icon>(i), 20, pal::kNavy);
    }
    tema::progress_bar(ui, 200, 8, 0.4f, pal::kNavy, pal::kSeparator);
    tema::error_box(ui, 220, "Fel kod · försök igen…");
}

FrameBuffer render_scene() {
    testing::Harness h;
    h.io().DisplaySize = ImVec2(240, 250);
    TextureStore store;
    store.set(reinterpret_cast<ImTextureID>(1), atlas_texture(*h.io().Fonts));
    h.io().Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
    h.origin = ImVec2(10, 10);
    h.frame(scene);
    FrameBuffer fb;
    fb.resize(240, 250);
    fb.fill(0xF5F3EF);
    paint(*ImGui::GetDrawData(), store, fb);
    return fb;
}

TEST(Golden, FixedSceneMatchesItsPicture) {
    const FrameBuffer fb = render_scene();
    std::vector<unsigned char> rgb(fb.pixels.size() * 3);
    for (std::size_t i = 0; i < fb.pixels.size(); ++i) {
        rgb[3 * i] = static_cast<unsigned char>(fb.pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(fb.pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(fb.pixels[i]);
    }
    // The new picture goes next to the binary, to renew the reference by hand.
    stbi_write_png("golden_scen.png", fb.width, fb.height, 3, rgb.data(), fb.width * 3);

    int w = 0, h = 0, n = 0;
    const auto ref_path = std::filesystem::path(RAVLON_TEST_DATA) / "golden_scen.png";
    unsigned char* ref = stbi_load(ref_path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(ref, nullptr) << "no reference; the new picture is golden_scen.png in the test's folder";
    ASSERT_EQ(w, fb.width);
    ASSERT_EQ(h, fb.height);
    // The rasteriser is deterministic; the tolerance only absorbs a font
    // rasteriser that rounds a coverage value differently.
    std::size_t off = 0;
    for (std::size_t i = 0; i < rgb.size(); ++i)
        if (std::abs(static_cast<int>(rgb[i]) - static_cast<int>(ref[i])) > 2) ++off;
    stbi_image_free(ref);
    EXPECT_LE(off, rgb.size() / 1000);
}

}  // namespace
}  // namespace ravlon_tema::rasterare
