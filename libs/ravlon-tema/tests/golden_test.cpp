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

void modal_scene(tema::Ui&) {
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    tema::button(ui, "Bakom", tema::ButtonKind::Primary, 200, 44, true);
    ImGui::OpenPopup("ravlon-filfraga");
    if (tema::modal("ravlon-filfraga").begin()) {
        painter.text(ImGui::GetCursorScreenPos(), tema::kBody, pal::kInk, "Ta emot rapport.pdf?");
        ImGui::Dummy(ImVec2(150, 24));
        tema::button(ui, "Ta emot", tema::ButtonKind::Primary, 80, 36, true);
        ImGui::SameLine();
        tema::button(ui, "Nej tack", tema::ButtonKind::Secondary, 80, 36, true);
        ImGui::EndPopup();
    }
}

FrameBuffer render_scene(void (*body)(tema::Ui&), int width, int height, int frames) {
    testing::Harness h;
    h.io().DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
    TextureStore store;
    // The font atlas is stored under texture id 1, and the fonts are given the same id, so text
    // draw commands name a texture the store knows.
    store.set(reinterpret_cast<ImTextureID>(1), atlas_texture(*h.io().Fonts));
    h.io().Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
    h.origin = ImVec2(10, 10);
    // Each frame advances 1/60 s, so the modal test's 12 frames come to 0.2 s, the fifth of a
    // second the backdrop needs.
    for (int i = 0; i < frames; ++i) h.frame(body);
    FrameBuffer fb;
    fb.resize(width, height);
    fb.fill(0xF5F3EF);
    paint(*ImGui::GetDrawData(), store, fb);
    return fb;
}

void expect_matches(const FrameBuffer& fb, const char* name) {
    std::vector<unsigned char> rgb(fb.pixels.size() * 3);
    // Pixels are 0xRRGGBB: red comes from bits 16–23, green from 8–15 and blue from 0–7, three
    // bytes per pixel for the PNG writer.
    for (std::size_t i = 0; i < fb.pixels.size(); ++i) {
        rgb[3 * i] = static_cast<unsigned char>(fb.pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<unsigned char>(fb.pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<unsigned char>(fb.pixels[i]);
    }
    // The new picture goes next to the binary, to renew the reference by hand.
    stbi_write_png(name, fb.width, fb.height, 3, rgb.data(), fb.width * 3);

    int w = 0, h = 0, n = 0;
    const auto ref_path = std::filesystem::path(RAVLON_TEST_DATA) / name;
    // Asking for 3 channels gives the reference the same byte layout as rgb, whatever the PNG file
    // holds.
    unsigned char* ref = stbi_load(ref_path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(ref, nullptr) << "no reference; the new picture is " << name << " in the test's folder";
    ASSERT_EQ(w, fb.width);
    ASSERT_EQ(h, fb.height);
    // The rasteriser is deterministic; the tolerance only absorbs a font
    // rasteriser that rounds a coverage value differently.
    std::size_t off = 0;
    // Counts channel bytes more than 2 apart; 240 × 250 × 3 = 180,000 bytes allow up to 180 of
    // them to be off.
    for (std::size_t i = 0; i < rgb.size(); ++i)
        if (std::abs(static_cast<int>(rgb[i]) - static_cast<int>(ref[i])) > 2) ++off;
    stbi_image_free(ref);
    EXPECT_LE(off, rgb.size() / 1000);
}

TEST(Golden, FixedSceneMatchesItsPicture) { expect_matches(render_scene(scene, 240, 250, 1), "golden_scen.png"); }

// The backdrop (faded in fully after a fifth of a second), the shadow and the dialog's frame.
TEST(Golden, ModalMatchesItsPicture) { expect_matches(render_scene(modal_scene, 260, 200, 12), "golden_modal.png"); }

}  // namespace
}  // namespace ravlon_tema::rasterare
