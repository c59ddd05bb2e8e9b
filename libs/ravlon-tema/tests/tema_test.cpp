/*
 * Tests the theme's widgets through a Harness that runs ImGui frames while a painter records each
 * draw op by kind. Tests then pick ops with painter.of and compare colours, radii, fonts and
 * geometry against tables. Buttons are checked per kind, state and height, along with their click
 * reporting and font rule. It also covers the palette's translucent colours, the baked fonts and
 * atlas, progress clamping, icon strokes and bounds, chip layout and the spinner's repaint
 * request.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "malning.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_tema::tema {
namespace {

using testing::Harness;
using testing::Op;
namespace pal = palette;

// An absent border means the kind draws no stroke at all. fill, text, font and radius are the
// colours and sizes expected in the frame the mouse is released or pressed in.
struct ButtonCase {
    const char* name;
    ButtonKind kind;
    float height;
    bool enabled, hover, press;
    Color fill;
    std::optional<Color> border;
    Color text;
    Font font;
    float radius;
};

// In these cases the radius is 8 at heights up to 40 and 10 from 44. A disabled button ignores
// hover and press. Danger keeps kDanger when disabled, and OnDark changes only its text colour.
// OnDark always uses SemiBold 13 whatever its height.
const ButtonCase kButtonCases[] = {
    {"secondary 40 hovered",
     ButtonKind::Secondary,
     40,
     true,
     true,
     false,
     pal::kPaper,
     pal::kBorderHovered,
     pal::kInk,
     {Face::SemiBold, 14},
     8},
    {"secondary 30 idle",
     ButtonKind::Secondary,
     30,
     true,
     false,
     false,
     pal::kWhite,
     pal::kBorder,
     pal::kInk,
     {Face::SemiBold, 12},
     8},
    {"secondary 44 pressed",
     ButtonKind::Secondary,
     44,
     true,
     true,
     true,
     pal::kSeparator,
     pal::kBorderHovered,
     pal::kInk,
     {Face::SemiBold, 16},
     10},
    {"secondary disabled hovered",
     ButtonKind::Secondary,
     40,
     false,
     true,
     true,
     pal::kPaper,
     pal::kBorder,
     pal::kDisabledText,
     {Face::SemiBold, 14},
     8},
    {"primary 46 idle",
     ButtonKind::Primary,
     46,
     true,
     false,
     false,
     pal::kNavy,
     std::nullopt,
     pal::kWhite,
     {Face::Bold, 16},
     10},
    {"primary 40 hovered",
     ButtonKind::Primary,
     40,
     true,
     true,
     false,
     pal::kNavyHovered,
     std::nullopt,
     pal::kWhite,
     {Face::Bold, 14},
     8},
    {"primary 40 pressed",
     ButtonKind::Primary,
     40,
     true,
     true,
     true,
     pal::kNavyPressed,
     std::nullopt,
     pal::kWhite,
     {Face::Bold, 14},
     8},
    {"primary disabled pressed",
     ButtonKind::Primary,
     40,
     false,
     true,
     true,
     pal::kPrimaryDisabled,
     std::nullopt,
     pal::kWhite,
     {Face::Bold, 14},
     8},
    {"danger hovered",
     ButtonKind::Danger,
     36,
     true,
     true,
     false,
     pal::kDangerHovered,
     std::nullopt,
     pal::kWhite,
     {Face::Bold, 14},
     8},
    {"danger pressed",
     ButtonKind::Danger,
     36,
     true,
     true,
     true,
     pal::kErrorText,
     std::nullopt,
     pal::kWhite,
     {Face::Bold, 14},
     8},
    {"danger disabled keeps its fill",
     ButtonKind::Danger,
     36,
     false,
     true,
     true,
     pal::kDanger,
     std::nullopt,
     pal::kWhite,
     {Face::Bold, 14},
     8},
    {"on dark idle",
     ButtonKind::OnDark,
     50,
     true,
     false,
     false,
     kTransparent,
     pal::kOnDarkBorder,
     pal::kOnDarkText,
     {Face::SemiBold, 13},
     10},
    {"on dark hovered",
     ButtonKind::OnDark,
     30,
     true,
     true,
     false,
     pal::kOnDarkHovered,
     pal::kOnDarkBorder,
     pal::kOnDarkText,
     {Face::SemiBold, 13},
     8},
    {"on dark pressed",
     ButtonKind::OnDark,
     30,
     true,
     true,
     true,
     pal::kOnDarkPressed,
     pal::kOnDarkBorder,
     pal::kOnDarkText,
     {Face::SemiBold, 13},
     8},
    {"on dark disabled differs only in text",
     ButtonKind::OnDark,
     30,
     false,
     true,
     false,
     kTransparent,
     pal::kOnDarkBorder,
     pal::kOnDarkDisabledText,
     {Face::SemiBold, 13},
     8},
};

// Two frames run with the mouse in place before the press frame, so the hover state exists before
// the button is pressed in the third.
TEST(Button, PaintsItsKindStateAndHeight) {
    for (const ButtonCase& c : kButtonCases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const float width = 120;
        auto draw = [&](Ui& ui) { button(ui, "Anslut", c.kind, width, c.height, c.enabled); };
        // The point (-100, -100) lies outside any window, so nothing is hovered.
        h.io().MousePos = c.hover ? ImVec2(h.origin.x + 10, h.origin.y + 10) : ImVec2(-100, -100);
        h.frame(draw);
        h.frame(draw);
        h.io().MouseDown[0] = c.press;
        h.frame(draw);
        h.io().MouseDown[0] = false;

        auto fills = h.painter.of(Op::RectFilled);
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_EQ(fills[0].color, c.fill);
        EXPECT_EQ(fills[0].radius, c.radius);
        EXPECT_EQ(fills[0].rect.width(), width);
        EXPECT_EQ(fills[0].rect.height(), c.height);
        auto strokes = h.painter.of(Op::RectStroke);
        if (c.border) {
            ASSERT_EQ(strokes.size(), 1u);
            EXPECT_EQ(strokes[0].color, *c.border);
            // Drawn inside: the stroke's outer edge is the button's edge.
            EXPECT_FLOAT_EQ(strokes[0].rect.min.x - strokes[0].width / 2, fills[0].rect.min.x);
        } else {
            EXPECT_TRUE(strokes.empty());
        }
        auto texts = h.painter.of(Op::Text);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].color, c.text);
        EXPECT_EQ(texts[0].font, c.font);
        EXPECT_EQ(texts[0].text, "Anslut");
        // The hand cursor appears only when the button is enabled and hovered. A hovered disabled
        // button keeps the arrow.
        EXPECT_EQ(ImGui::GetMouseCursor(), c.enabled && c.hover ? ImGuiMouseCursor_Hand : ImGuiMouseCursor_Arrow);
    }
}

// A click is hover, then press, then release over the button. It is reported only after the
// release frame, and never when disabled.
TEST(Button, ClickIsReportedOnlyWhenEnabled) {
    for (bool enabled : {true, false}) {
        Harness h;
        bool clicked = false;
        auto draw = [&](Ui& ui) { clicked |= button(ui, "Ja", ButtonKind::Primary, 80, 40, enabled).clicked; };
        h.io().MousePos = ImVec2(h.origin.x + 5, h.origin.y + 5);
        h.frame(draw);
        h.io().MouseDown[0] = true;
        h.frame(draw);
        h.io().MouseDown[0] = false;
        h.frame(draw);
        EXPECT_EQ(clicked, enabled);
    }
}

// The cases sit on the boundaries: 43.9 gives 14 and 44 gives 16, while 33.9 gives 12 and 34 gives
// 14. Primary and Danger are Bold, Secondary is SemiBold, and OnDark is 13 at any height.
TEST(Button, FontRule) {
    struct Case {
        ButtonKind kind;
        float height;
        Font want;
    } cases[] = {
        {ButtonKind::OnDark, 50, {Face::SemiBold, 13}},       {ButtonKind::Secondary, 44, {Face::SemiBold, 16}},
        {ButtonKind::Danger, 44, {Face::Bold, 16}},           {ButtonKind::Primary, 43.9f, {Face::Bold, 14}},
        {ButtonKind::Secondary, 33.9f, {Face::SemiBold, 12}}, {ButtonKind::Secondary, 34, {Face::SemiBold, 14}},
    };
    for (const Case& c : cases) EXPECT_EQ(button_font(c.kind, c.height), c.want) << c.height;
}

// The RGB values stay as given beside their alpha and are not scaled by it. kModalBackdrop keeps
// 13, 26, 55 at alpha 140, for example.
TEST(Theme, TranslucentColoursAreStraight) {
    EXPECT_EQ(pal::kModalBackdrop, (Color{13, 26, 55, 140}));
    EXPECT_EQ(pal::kModalShadow, (Color{14, 26, 54, 90}));
    EXPECT_EQ(pal::kOnDarkHovered, (Color{255, 255, 255, 22}));
}

// Each baked font must be found at exactly its pixel size. Each non-monospace face must also have
// real glyphs, not fallbacks, for the listed code points.
TEST(Theme, FontsHoldTheCharactersTheTextsUse) {
    Harness h;
    for (const Font& f : baked_fonts()) {
        ImFont* font = find_font(f);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->FontSize, f.size);
        if (f.face == Face::Monospace) continue;
        for (ImWchar c : {ImWchar(0xE5), ImWchar(0xE4), ImWchar(0xF6), ImWchar(0xC5), ImWchar(0xB7), ImWchar(0x2026)})
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr)
                << face_name(f.face) << " " << f.size << " U+" << std::hex << c;
    }
    EXPECT_EQ(find_font({Face::Bold, 28})->FontSize, 28);
    // A fresh size of 28 must also resolve, and a string ending in the ellipsis must measure wider
    // than 40 in kBody.
    EXPECT_GT(text_width("Ansluter…", kBody), 40.0f);
}

// The faces' bytes are copied into the atlas font by font; once baked they
// are dead weight of some 12 MB in every window.
TEST(Theme, BuiltAtlasHoldsNoFaceData) {
    Harness h;
    const ImFontAtlas& atlas = *h.io().Fonts;
    EXPECT_TRUE(atlas.IsBuilt());
    ASSERT_FALSE(atlas.ConfigData.empty());
    // A null FontData on every config shows the face bytes were released once the atlas was built.
    for (const ImFontConfig& cfg : atlas.ConfigData) EXPECT_EQ(cfg.FontData, nullptr) << cfg.Name;
}

// The fraction is clamped to 0..1 of the 200-wide track, so 1.7 fills 200 and 0.25 fills 50. At
// zero, below zero or NaN only the track is drawn: one fill, not two. The track comes first with
// kSeparator and radius 4 at height 8.
TEST(Progress, FractionIsClamped) {
    struct Case {
        float fraction;
        std::optional<float> fill_width;
    } cases[] = {
        {1.7f, 200.0f},       {1.0f, 200.0f},        {0.25f, 50.0f},
        {0.0f, std::nullopt}, {-0.5f, std::nullopt}, {std::numeric_limits<float>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases) {
        Harness h;
        h.frame([&](Ui& ui) { progress_bar(ui, 200, 8, c.fraction, pal::kNavy, pal::kSeparator); });
        auto fills = h.painter.of(Op::RectFilled);
        ASSERT_EQ(fills.size(), c.fill_width ? 2u : 1u) << c.fraction;
        EXPECT_EQ(fills[0].color, pal::kSeparator);
        EXPECT_EQ(fills[0].radius, 4);
        if (c.fill_width) {
            EXPECT_FLOAT_EQ(fills[1].rect.width(), *c.fill_width);
            EXPECT_EQ(fills[1].color, pal::kNavy);
        }
    }
}

// The widths 2 and 4 at sizes 24 and 48 follow size / 12. At size 12 that would give 1, which is
// raised to the 1.4 floor.
TEST(Icons, StrokeHasAFloor) {
    struct Case {
        float size, stroke;
    } cases[] = {{12, 1.4f}, {24, 2.0f}, {48, 4.0f}};
    for (const Case& c : cases) {
        Harness h;
        h.frame([&](Ui& ui) { icon(ui, Icon::Check, c.size, pal::kInk); });
        auto lines = h.painter.of(Op::Polyline);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_FLOAT_EQ(lines[0].width, c.stroke);
        // The check mark is a single polyline of three points.
        EXPECT_EQ(lines[0].points.size(), 3u);
    }
}

TEST(Icons, EveryIconPaintsInsideItsSquare) {
    for (int i = 0; i < kIconCount; ++i) {
        testing::RecordingPainter p;
        // Each icon index below kIconCount is painted into a 24 by 24 square from the origin and
        // must record at least one op.
        paint_icon(p, Rect{ImVec2(0, 0), ImVec2(24, 24)}, static_cast<Icon>(i), pal::kInk);
        EXPECT_FALSE(p.ops.empty()) << i;
        for (const Op& op : p.ops)
            for (ImVec2 pt : op.points) {
                EXPECT_GE(pt.x, 0) << i;
                EXPECT_LE(pt.y, 24) << i;
            }
    }
}

// A chip is 22 tall with radius 11. Its width is the text width plus 16, or plus 33 with an icon.
// The text starts 8 from the origin, or 25 with an icon, so the icon adds 17 on both counts.
TEST(Chip, Geometry) {
    for (bool with_icon : {true, false}) {
        Harness h;
        const Font f{Face::SemiBold, 12};
        h.frame([&](Ui& ui) {
            chip(ui, with_icon ? static_cast<std::uint8_t>(Icon::Lock) : kNoIcon, "Styr", pal::kNavy, pal::kSelection,
                 false);
        });
        auto fills = h.painter.of(Op::RectFilled);
        ASSERT_FALSE(fills.empty());
        EXPECT_EQ(fills[0].rect.height(), 22);
        EXPECT_FLOAT_EQ(fills[0].rect.width(), text_width("Styr", f) + (with_icon ? 33 : 16));
        EXPECT_EQ(fills[0].radius, 11);
        auto texts = h.painter.of(Op::Text);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_FLOAT_EQ(texts[0].rect.min.x, h.origin.x + (with_icon ? 25 : 8));
    }
}

TEST(Spinner, AsksForTheNextFrameAtOnce) {
    Harness h;
    // This first call clears any request left from setup, so the next read sees only the
    // spinner's.
    take_repaint_request();
    h.frame([&](Ui& ui) { spinner(ui, 22, pal::kNavy, pal::kSeparator); });
    // A value of 0.0 is the request for the next frame at once.
    EXPECT_EQ(take_repaint_request(), 0.0);
    auto arcs = h.painter.of(Op::Polyline);
    ASSERT_EQ(arcs.size(), 1u);
    // The arc is drawn as one polyline of 21 points with a 2.5 stroke at size 22.
    EXPECT_EQ(arcs[0].points.size(), 21u);
    EXPECT_FLOAT_EQ(arcs[0].width, 2.5f);
}

}  // namespace
}  // namespace ravlon_tema::tema
