/*
 * Themes Dear ImGui and draws custom widgets with it. `apply_theme` loads the fonts and replaces a
 * context's whole style. Each widget reserves its rectangle from the current window's layout
 * through `take`, reads hover, press and click from ImGui, and paints through `ui.painter` with
 * palette colours. `button_look` and `button_font` turn a kind, height and state into colours,
 * radius and font. `Modal::begin` opens a centred popup modal and layers a shadow behind it. Every
 * widget reads the current window, so it must be called inside an ImGui window during a frame.
 */
#include "ravlon_tema/tema.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <imgui_internal.h>

namespace ravlon_tema::tema {
namespace {

// A corner radius as a whole number of points, 0 to 255.
float whole_radius(float r) { return std::clamp(std::trunc(r), 0.0f, 255.0f); }

// A stroke drawn inside `r`: ImGui centres strokes on the path.
void stroke_inside(Painter& p, const Rect& r, float radius, Stroke s) {
    // Insetting both the rectangle and the radius by half the width puts the stroke's outer edge
    // on `r`. For width 1.5 and radius 10 the path is inset 0.75 with radius 9.25, and radii below
    // 0.75 clamp to 0.
    float h = s.width / 2;
    p.rect_stroke(r.grown(-h), std::max(radius - h, 0.0f), s);
}

// Takes a w × h rectangle from the current window's layout; nullopt when it is clipped away.
std::optional<Rect> take(ImVec2 size, ImGuiID id = 0) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // A skipped window reserves no space and paints nothing.
    if (window->SkipItems) return std::nullopt;
    ImVec2 pos = window->DC.CursorPos;
    ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    // The cursor is advanced before the clip test, so a clipped item still takes its room and the
    // items after it stay in place.
    ImGui::ItemSize(size);
    // Registers `id` for hover and navigation; false means clipped, and the caller then paints
    // nothing.
    if (!ImGui::ItemAdd(bb, id)) return std::nullopt;
    return Rect{bb.Min, bb.Max};
}

// Colours not set here keep the values `StyleColorsLight` gave the style.
void set_colors(ImGuiStyle& style) {
    using namespace palette;
    auto set = [&](ImGuiCol col, Color c) { style.Colors[col] = c.vec4(); };
    set(ImGuiCol_Text, kInk);
    set(ImGuiCol_WindowBg, kPaper);
    set(ImGuiCol_ChildBg, kTransparent);
    set(ImGuiCol_PopupBg, kWhite);
    set(ImGuiCol_FrameBg, kWhite);
    set(ImGuiCol_FrameBgHovered, kWhite);
    set(ImGuiCol_FrameBgActive, kWhite);
    set(ImGuiCol_Border, kBorder);
    set(ImGuiCol_Separator, kSeparator);
    set(ImGuiCol_TextSelectedBg, kSelection);
    set(ImGuiCol_NavHighlight, kNavy);
    set(ImGuiCol_CheckMark, kNavy);
    set(ImGuiCol_ModalWindowDimBg, kModalBackdrop);
}

// ImGui 1.86 draws no window shadows. This one is layered rounded rectangles
// that add up to the shadow's colour under the dialog and fade over the blur
// distance, moved to the front of the dialog's draw list (as ImGui moves its
// modal backdrop) so that they lie behind the dialog's background.
void paint_modal_shadow() {
    constexpr int kLayers = 12;
    constexpr float kOffsetY = 18, kBlur = 48, kRadius = 16;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* list = window->DrawList;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const Color shadow = palette::kModalShadow;
    // Per-layer alpha chosen so that twelve stacked layers compose to the shadow's alpha: 1 − (1 −
    // layer)^12 = total. For a total of 0.25, layer ≈ 0.0237, which rounds to 6/255.
    const float total = shadow.a / 255.0f;
    const float layer = 1.0f - std::pow(1.0f - total, 1.0f / kLayers);
    const Color c{shadow.r, shadow.g, shadow.b, static_cast<std::uint8_t>(std::lround(layer * 255))};
    const ImVec2 min(window->Pos.x, window->Pos.y + kOffsetY);
    const ImVec2 max(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y + kOffsetY);
    // Starts a command holding only the shadow, so it can later be moved on its own.
    list->AddDrawCmd();
    // Clips to the whole viewport so the shadow can spill past the modal window's own clip
    // rectangle.
    list->PushClipRect(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), false);
    for (int i = 0; i < kLayers; ++i) {
        // Spread runs from +12 for the first layer to −10 for the last (24·12/12 − 12 and 24·1/12
        // − 12), so overlaps darken towards the middle. The smallest radius is 16 − 10 = 6.
        const float spread = kBlur / 2 * static_cast<float>(kLayers - i) / kLayers - kBlur / 4;
        list->AddRectFilled(ImVec2(min.x - spread, min.y - spread), ImVec2(max.x + spread, max.y + spread), c.packed(),
                            std::max(kRadius + spread, 0.0f));
    }
    // Each command carries its own index offset, so moving the shadow's command to the front
    // changes only its draw order.
    ImDrawCmd cmd = list->CmdBuffer.back();
    list->CmdBuffer.pop_back();
    list->CmdBuffer.push_front(cmd);
    list->PopClipRect();
    // A fresh command: the one now at the back must not grow over the moved indices.
    list->AddDrawCmd();
}

}  // namespace

// Switches to `ctx` and restores the previous context at the end, so any context can be themed.
// The style is built from a fresh `ImGuiStyle` and assigned whole, which replaces any earlier
// changes.
void apply_theme(ImGuiContext* ctx) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx);
    add_fonts(*ImGui::GetIO().Fonts);

    ImGuiStyle style;
    ImGui::StyleColorsLight(&style);
    set_colors(style);
    style.WindowBorderSize = 0;
    style.PopupBorderSize = 0;
    style.WindowRounding = 16;
    style.PopupRounding = 16;
    style.FrameBorderSize = 1.5f;
    style.FrameRounding = 10;
    style.ItemSpacing = ImVec2(8, 6);
    // ImGui's frames are as high as their font plus twice the padding: this
    // makes an interactive widget in body text at least 36 high.
    style.FramePadding = ImVec2(10, (kMinInteractiveHeight - kBody.size) / 2);
    ImGui::GetStyle() = style;
    ImGui::SetCurrentContext(previous);
}

// Examples: Secondary at height 32 gets SemiBold 12, Primary at 40 gets Bold 14, Secondary at 48
// gets SemiBold 16, and OnDark always gets SemiBold 13.
Font button_font(ButtonKind kind, float height) {
    if (kind == ButtonKind::OnDark) return {Face::SemiBold, 13};
    if (height >= 44) return kind == ButtonKind::Secondary ? Font{Face::SemiBold, 16} : Font{Face::Bold, 16};
    if (kind != ButtonKind::Secondary) return {Face::Bold, 14};
    return height < 34 ? Font{Face::SemiBold, 12} : Font{Face::SemiBold, 14};
}

ButtonLook button_look(ButtonKind kind, float height, bool enabled, bool hovered, bool pressed) {
    using namespace palette;
    // A disabled button never shows a hover or pressed state.
    hovered = hovered && enabled;
    pressed = pressed && enabled;
    ButtonLook look;
    // Height 44 marks the large size here, in `button_font`, and for the focus ring in `button`.
    look.radius = height >= 44 ? 10 : 8;
    switch (kind) {
        case ButtonKind::Primary:
            look.fill = !enabled ? kPrimaryDisabled : pressed ? kNavyPressed : hovered ? kNavyHovered : kNavy;
            look.text = kWhite;
            break;
        case ButtonKind::Secondary:
            look.fill = !enabled ? kPaper : pressed ? kSeparator : hovered ? kPaper : kWhite;
            // Only Secondary and OnDark set a border; for the other kinds `look.border` stays
            // empty and no stroke is drawn.
            look.border = Stroke{1.5f, hovered ? kBorderHovered : kBorder};
            look.text = enabled ? kInk : kDisabledText;
            break;
        case ButtonKind::Danger:
            // With hover and press cleared above, a disabled Danger button keeps the resting
            // `kDanger` fill and white text.
            look.fill = pressed ? kErrorText : hovered ? kDangerHovered : kDanger;
            look.text = kWhite;
            break;
        case ButtonKind::OnDark:
            look.fill = pressed ? kOnDarkPressed : hovered ? kOnDarkHovered : kTransparent;
            look.border = Stroke{1.0f, kOnDarkBorder};
            look.text = enabled ? kOnDarkText : kOnDarkDisabledText;
            break;
    }
    return look;
}

Response button(Ui& ui, std::string_view text, ButtonKind kind, float width, float height, bool enabled) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The ID is hashed from the label, so two buttons with the same text in the same ID scope
    // share one ID.
    const ImGuiID id = window->GetID(text.data(), text.data() + text.size());
    auto rect = take(ImVec2(width, height), id);
    // A clipped button returns an empty Response and paints nothing.
    if (!rect) return {};
    Response r;
    ImRect bb(rect->min, rect->max);
    if (enabled) {
        // `ButtonBehavior` fills in hover and press and returns the click. A disabled button skips
        // it, so it can never report a click.
        r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.pressed);
    } else {
        r.hovered = ImGui::IsItemHovered();
    }
    const ButtonLook look = button_look(kind, height, enabled, r.hovered, r.pressed);
    Painter& p = ui.painter;
    p.rect_filled(*rect, look.radius, look.fill);
    if (look.border) stroke_inside(p, *rect, look.radius, *look.border);
    ImGuiContext& g = *GImGui;
    // The ring appears only while keyboard or gamepad navigation rests on this button. It is grown
    // 2 outside, with a radius 2 larger than the fill's.
    if (g.NavId == id && !g.NavDisableHighlight && enabled) {
        Color outline = kind == ButtonKind::Danger || kind == ButtonKind::OnDark ? palette::kWhite : palette::kNavy;
        p.rect_stroke(rect->grown(2), height >= 44 ? 12 : 10, Stroke{2.0f, outline});
    }
    paint_text(p, rect->center(), Anchor::Center, text, button_font(kind, height), look.text);
    if (enabled && r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return r;
}

Response text_button(Ui& ui, std::string_view text, ButtonKind kind, float height, float padding) {
    // The label's width plus `padding` on each side.
    float width = text_width(text, button_font(kind, height)) + 2 * padding;
    return button(ui, text, kind, width, height, true);
}

void paint_text(Painter& painter, ImVec2 pos, Anchor anchor, std::string_view text, Font font, Color color) {
    // LeftTop uses `pos` as the top-left corner. LeftCenter raises it by half the font size, and
    // Center also shifts it left by half the width. Center at (100, 50) with font 14 and width 40
    // gives (80, 43); rounding keeps glyphs on whole pixels.
    float w = anchor == Anchor::Center ? text_width(text, font) : 0;
    ImVec2 at = pos;
    if (anchor != Anchor::LeftTop) at.y -= font.size / 2;
    if (anchor == Anchor::Center) at.x -= w / 2;
    painter.text(ImVec2(std::round(at.x), std::round(at.y)), font, color, text);
}

void icon(Ui& ui, Icon which, float size, Color color) {
    if (auto r = take(ImVec2(size, size))) paint_icon(ui.painter, *r, which, color);
}

void icon_tile(Ui& ui, Icon which, float size, Color background, Color foreground) {
    auto r = take(ImVec2(size, size));
    if (!r) return;
    // The radius is 28% of the size, truncated: size 40 gives 11.2, so 11. The icon fills the
    // central half, a 20 × 20 square for size 40.
    ui.painter.rect_filled(*r, whole_radius(0.28f * size), background);
    ImVec2 c = r->center();
    float h = size / 4;
    paint_icon(ui.painter, Rect{ImVec2(c.x - h, c.y - h), ImVec2(c.x + h, c.y + h)}, which, foreground);
}

Response chip(Ui& ui, std::uint8_t which, std::string_view text, Color foreground, Color background, bool bold) {
    const Font font{bold ? Face::Bold : Face::SemiBold, 12};
    // A `which` of `kIconCount` or more draws no icon. An icon sits at 8–20 and text starts at 25;
    // without one, text starts at 8. Both leave an 8 right margin: 25 + 8 = 33 and 8 + 8 = 16.
    const bool has_icon = which < kIconCount;
    const float tw = text_width(text, font);
    auto r = take(ImVec2(tw + (has_icon ? 33 : 16), 22));
    if (!r) return {};
    Response resp;
    // Reports hover only; `clicked` stays unset.
    resp.hovered = ImGui::IsItemHovered();
    // A radius of 11 on a height of 22 gives fully round ends.
    ui.painter.rect_filled(*r, 11, background);
    const float cy = r->center().y;
    if (has_icon) {
        float x = r->min.x + 8;
        paint_icon(ui.painter, Rect{ImVec2(x, cy - 6), ImVec2(x + 12, cy + 6)}, static_cast<Icon>(which), foreground);
    }
    paint_text(ui.painter, ImVec2(r->min.x + (has_icon ? 25 : 8), cy), Anchor::LeftCenter, text, font, foreground);
    return resp;
}

void spinner(Ui& ui, float size, Color arc, Color track) {
    auto r = take(ImVec2(size, size));
    if (!r) return;
    // The stroke is size/11, at least 2.5, and the radius is inset by half of it so the ring fits
    // the square. Size 22 gives w = 2.5 and radius 9.75.
    const float w = std::max(size / 11, 2.5f);
    const float radius = size / 2 - w / 2;
    const ImVec2 c = r->center();
    ui.painter.circle(c, radius, Stroke{w, track});
    constexpr double kTau = 2 * std::numbers::pi;
    // The start angle turns 0.9 revolutions per second, wrapped into [0, τ). The arc spans 0.55π
    // (99°) in 20 segments.
    const float start = static_cast<float>(std::fmod(ImGui::GetTime() * kTau * 0.9, kTau));
    const float sweep = 0.55f * std::numbers::pi_v<float>;
    ImVec2 points[21];
    for (int i = 0; i <= 20; ++i) {
        float a = start + sweep * static_cast<float>(i) / 20;
        points[i] = ImVec2(c.x + radius * std::cos(a), c.y + radius * std::sin(a));
    }
    ui.painter.polyline(points, false, Stroke{w, arc});
    request_repaint(0);
}

void progress_bar(Ui& ui, float width, float height, float fraction, Color fill, Color track) {
    auto r = take(ImVec2(width, height));
    if (!r) return;
    // Half the height, truncated, gives pill-shaped ends: height 9 gives radius 4.
    const float radius = whole_radius(height / 2);
    ui.painter.rect_filled(*r, radius, track);
    // Written so that NaN paints no fill.
    if (!(fraction > 0)) return;
    fraction = std::min(fraction, 1.0f);
    ui.painter.rect_filled(Rect{r->min, ImVec2(r->min.x + width * fraction, r->max.y)}, radius, fill);
}

void error_box(Ui& ui, float width, std::string_view message) {
    constexpr float kMarginX = 14, kMarginY = 12, kIcon = 18, kGap = 8;
    const Font font{Face::Regular, 14};
    // For width 400 the room is 400 − 28 − 18 − 8 = 346; it never falls below 1.
    const float text_room = std::max(width - 2 * kMarginX - kIcon - kGap, 1.0f);
    ImFont* f = find_font(font);
    // Measures the height wrapped at `text_room`. The same width is passed to `p.text` below, so
    // the painted lines match the measured ones.
    const float text_h =
        f->CalcTextSizeA(font.size, 1e9f, text_room, message.data(), message.data() + message.size()).y;
    const float content_h = std::max(kIcon, text_h);
    auto r = take(ImVec2(width, content_h + 2 * kMarginY));
    if (!r) return;
    Painter& p = ui.painter;
    p.rect_filled(*r, 10, palette::kErrorBackground);
    const float top = r->min.y + kMarginY;
    // Icon and text are each centred vertically in the taller of the two.
    const float icon_top = top + (content_h - kIcon) / 2;
    paint_icon(p, Rect{ImVec2(r->min.x + kMarginX, icon_top), ImVec2(r->min.x + kMarginX + kIcon, icon_top + kIcon)},
               Icon::Alert, palette::kErrorText);
    p.text(ImVec2(r->min.x + kMarginX + kIcon + kGap, std::round(top + (content_h - text_h) / 2)), font,
           palette::kErrorText, message, text_room);
}

// Keeps its own copy, so `c_str()` in `begin` is null-terminated, which a string_view need not be.
Modal modal(std::string_view name) { return Modal{std::string(name)}; }

bool Modal::begin() const {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Re-centred every frame: the 0.5 pivot places the window's centre on the viewport's centre.
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, palette::kWhite.vec4());
    ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, palette::kModalBackdrop.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 24));
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 16.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
    const bool open =
        ImGui::BeginPopupModal(name.c_str(), nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    // `BeginPopupModal` reads these values as the window begins, so they are popped at once, on
    // both outcomes. The counts must match the pushes above.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    if (open) paint_modal_shadow();
    // Follows ImGui's rule: the caller ends the popup only when this returns true.
    return open;
}

void centered_caption(Ui& ui, Icon which, std::string_view caption) {
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // Takes all the remaining room, at least 1 wide and 16 high. The 16-point icon, an 8-point gap
    // and the caption are centred together as one group.
    auto r = take(ImVec2(std::max(avail.x, 1.0f), std::max(avail.y, 16.0f)));
    if (!r) return;
    const float tw = text_width(caption, kSmall);
    const float left = r->center().x - (16 + 8 + tw) / 2;
    const float cy = r->center().y;
    paint_icon(ui.painter, Rect{ImVec2(left, cy - 8), ImVec2(left + 16, cy + 8)}, which, palette::kCaption);
    paint_text(ui.painter, ImVec2(left + 24, cy), Anchor::LeftCenter, caption, kSmall, palette::kCaption);
}

}  // namespace ravlon_tema::tema
