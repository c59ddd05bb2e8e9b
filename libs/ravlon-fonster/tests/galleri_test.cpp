// Screenshots of a widget gallery under a virtual X server, from both
// renderers, against committed references.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_fonster/skal.hpp"
#include "ravlon_fonster/testing/bilder.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_fonster {
namespace {

namespace tema = ravlon_tema::tema;
namespace pal = ravlon_tema::tema::palette;

using ravlon_fonster::testing::Picture;
using ravlon_fonster::testing::read_png;
using ravlon_fonster::testing::share_differing;
using ravlon_fonster::testing::write_png;

void gallery(tema::Ui& ui, std::string& code) {
    using tema::ButtonKind;
    // The window covers the whole display and has no decoration, so the screenshot holds only the
    // widgets.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("galleri", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    const ImVec2 o = ImGui::GetCursorScreenPos();
    ui.painter.text(o, tema::kHeading, pal::kInk, "Fjärrhjälp · åäö…");
    // The heading is painted straight at o. This reserves 30 pixels so that the buttons start
    // below it.
    ImGui::Dummy(ImVec2(10, 30));
    tema::button(ui, "Anslut", ButtonKind::Primary, 120, 44, true);
    ImGui::SameLine();
    tema::button(ui, "Avbryt", ButtonKind::Secondary, 100, 36, true);
    ImGui::SameLine();
    tema::button(ui, "Avsluta", ButtonKind::Danger, 100, 36, true);
    ImGui::SameLine();
    // The last argument is false here, unlike the other three buttons, so both states appear in
    // the picture.
    tema::button(ui, "Av", ButtonKind::Primary, 60, 36, false);
    const ImVec2 dark = ImGui::GetCursorScreenPos();
    // A 300 × 44 navy strip is painted first, and the cursor then moves 6 pixels inside it, so the
    // OnDark buttons sit on a dark background.
    ui.painter.rect_filled(tema::Rect{dark, ImVec2(dark.x + 300, dark.y + 44)}, 10, pal::kNavy);
    ImGui::SetCursorScreenPos(ImVec2(dark.x + 6, dark.y + 6));
    tema::button(ui, "Pausa", ButtonKind::OnDark, 90, 32, true);
    ImGui::SameLine();
    tema::button(ui, "Stäng", ButtonKind::OnDark, 90, 32, false);
    // The cursor moves 50 pixels below the strip's top, which is 6 pixels below its 44-pixel
    // height.
    ImGui::SetCursorScreenPos(ImVec2(dark.x, dark.y + 50));
    for (int i = 0; i < tema::kIconCount; ++i) {
        // The icons are laid out in rows of 11: indices 0, 11 and 22 start a new line, and every
        // other icon follows on the same line with a 10-pixel gap.
        if (i % 11 != 0) ImGui::SameLine(0, 10);
        tema::icon(ui, static_cast<tema::Icon>(i), 24, pal::kNavy);
    }
    tema::icon_tile(ui, tema::Icon::Shield, 40, pal::kSelection, pal::kNavy);
    ImGui::SameLine();
    tema::chip(ui, static_cast<std::uint8_t>(tema::Icon::Eye), "Ser skärmen", pal::kNavy, pal::kSelection, true);
    ImGui::SameLine();
    tema::chip(ui, tema::kNoIcon, "Styr", pal::kErrorText, pal::kErrorBackground, false);
    ImGui::SameLine();
    tema::spinner(ui, 28, pal::kNavy, pal::kSeparator);
    tema::progress_bar(ui, 300, 8, 0.62f, pal::kNavy, pal::kSeparator);
    tema::error_box(ui, 420, "Koden gick inte att använda. Kontrollera siffrorna och försök igen.");
    tema::code_field(ui, code, false, false);
    tema::centered_caption(ui, tema::Icon::Lock, "Krypterad anslutning");
    ImGui::End();
}

// The gallery's last frame, or why there is none. Nothing is reported here:
// a failure recorded while the suite sets up would only mark every test of it
// skipped, so each test that needs the picture fails with the reason instead.
ravlon_grund::Result<Picture> screenshot(skal::Drawing drawing) {
    // The current context is saved so that it can be restored after this temporary context is
    // destroyed.
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGuiContext* ctx = ImGui::CreateContext();
    tema::apply_theme(ctx);
    std::optional<Picture> shot;
    double t = 0;
    skal::RunOptions options;
    options.frame_limit = 4;
    // Each call advances a fake clock by 0.25, so animated widgets such as the spinner see the
    // same times on every run.
    options.clock = [&t] { return t += 0.25; };
    // Each frame overwrites shot, so only the last of the four frames is kept.
    options.observer = [&](const std::vector<std::uint32_t>& px, int w, int h) { shot = Picture{w, h, px}; };
    std::string code = "123456";
    auto creator = [&](ImGuiContext*) -> skal::App {
        return [&](skal::Frame&) {
            tema::WindowPainter painter;
            tema::Ui ui{painter};
            gallery(ui, code);
        };
    };
    skal::WindowAttributes attributes;
    attributes.title = "galleri";
    auto r = skal::run(attributes, drawing, ctx, creator, options);
    // The context is destroyed and the previous one restored before r is checked, so both the
    // success and failure paths clean up.
    ImGui::DestroyContext(ctx);
    ImGui::SetCurrentContext(previous);
    if (!r) return tl::unexpected(r.error());
    if (!shot) return ravlon_grund::fail("the window ran its frames and showed no picture");
    return std::move(*shot);
}

struct Shots : ::testing::Test {
    static void SetUpTestSuite() {
        display = std::make_unique<ravlon_plattform::testing::VirtualDisplay>("800x600x24");
        if (display->name().empty()) return;
        {
            // DISPLAY is set only for this block, which covers the two screenshots.
            ravlon_grund::testing::EnvSetting on_display("DISPLAY", display->name());
            cpu = screenshot(skal::Drawing::Cpu);
            gl = screenshot(skal::Drawing::OpenGl);
        }
        // Where a reference is missing or being renewed, the shot goes next to the binary.
        if (cpu) write_png("galleri_mjukvara.png", *cpu);
        if (gl) write_png("galleri_opengl.png", *gl);
    }
    static void TearDownTestSuite() { display.reset(); }

    static inline std::unique_ptr<ravlon_plattform::testing::VirtualDisplay> display;
    // Each result is computed once per suite and shared by all three tests.
    static inline ravlon_grund::Result<Picture> cpu, gl;
};

TEST_F(Shots, CpuRendererMatchesItsReference) {
    RAVLON_NEEDS_X(*display);
    ASSERT_TRUE(cpu) << cpu.error().display();
    // Only the CPU size is checked. A differently sized OpenGL shot still fails below, because
    // share_differing returns 1.0 for mismatched sizes.
    EXPECT_EQ(cpu->width, 480);
    EXPECT_EQ(cpu->height, 460);
    auto ref = read_png(std::filesystem::path(RAVLON_TEST_DATA) / "galleri_mjukvara.png");
    ASSERT_TRUE(ref.has_value()) << "no reference; the new shot is galleri_mjukvara.png in the test's folder";
    // At 480 × 460, which is 220800 pixels, a share of 0.002 allows about 441 pixels to differ by
    // more than 8 in some channel.
    EXPECT_LE(share_differing(*cpu, *ref, 8), 0.002);
}

TEST_F(Shots, OpenGlRendererMatchesItsReference) {
    RAVLON_NEEDS_X(*display);
    ASSERT_TRUE(gl) << gl.error().display();
    auto ref = read_png(std::filesystem::path(RAVLON_TEST_DATA) / "galleri_opengl.png");
    ASSERT_TRUE(ref.has_value()) << "no reference; the new shot is galleri_opengl.png in the test's folder";
    EXPECT_LE(share_differing(*gl, *ref, 8), 0.002);
}

TEST_F(Shots, BothRenderersDrawTheSameGallery) {
    RAVLON_NEEDS_X(*display);
    ASSERT_TRUE(cpu) << cpu.error().display();
    ASSERT_TRUE(gl) << gl.error().display();
    // Edges are anti-aliased differently; the picture is the same.
    EXPECT_LE(share_differing(*cpu, *gl, 48), 0.01);
    EXPECT_LE(share_differing(*cpu, *gl, 160), 0.001);
}

}  // namespace
}  // namespace ravlon_fonster
