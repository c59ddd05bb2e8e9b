// The large customer window's frame: the title bar, the footer, and the
// central panel with the screen of the session's state and the one dialog due.
#include <algorithm>
#include <string>

#include "fonster/ritdelar.hpp"
#include "program.hpp"

namespace ravlon_guest::ui::detail {
namespace {

constexpr tema::Color kVersionText = tema::rgb(0x9AA8CC);
constexpr tema::Color kTitleBadge = tema::rgb(0xD10A1E);

// The title bar's close button at `close`: true when it was clicked.
bool close_button(tema::Ui& ui, const tema::Rect& close) {
    ImGui::SetCursorScreenPos(close.min);
    // Read from the mouse itself: the code field keeps its editor the active
    // item, which would keep an ImGui button from ever being pressed.
    ImGui::Dummy(ImVec2(32, 32));
    const bool over = ImGui::IsMouseHoveringRect(close.min, close.max) &&
                      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    const bool clicked = over && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    if (over) {
        ui.painter.rect_filled(close, 6, kCloseHover);
        ImGui::SetTooltip("%s", "Stäng");
    }
    const ImVec2 c = close.center();
    const ImVec2 a[2] = {ImVec2(c.x - 6, c.y - 6), ImVec2(c.x + 6, c.y + 6)};
    const ImVec2 b[2] = {ImVec2(c.x - 6, c.y + 6), ImVec2(c.x + 6, c.y - 6)};
    ui.painter.polyline(a, false, tema::Stroke{2, pal::kWhite});
    ui.painter.polyline(b, false, tema::Stroke{2, pal::kWhite});
    return clicked;
}

float top_space(float available) { return std::min(0.1f * available, 28.0f); }

}  // namespace

void draw_title_bar(CustomerWindow& w, skal::NativeWindow& native, tema::Ui& ui, FrameResult& result) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const Panel panel("ravlon-rubrik", ImVec2(0, 0), ImVec2(size.x, kTitleHeight), pal::kNavy);
    const float cy = kTitleHeight / 2;
    const tema::Rect badge{ImVec2(18, cy - 16), ImVec2(50, cy + 16)};
    ui.painter.rect_filled(badge, 7, kTitleBadge);
    tema::paint_text(ui.painter, badge.center(), tema::Anchor::Center, "TQ", Font{Face::Bold, 14.08f}, pal::kWhite);
    tema::paint_text(ui.painter, ImVec2(badge.max.x + 10, cy), tema::Anchor::LeftCenter, "Quarvell fjärrhjälp",
                     Font{Face::Bold, 15}, pal::kWhite);

    const tema::Rect close{ImVec2(size.x - 18 - 32, cy - 16), ImVec2(size.x - 18, cy + 16)};
    if (close_button(ui, close)) result.close = true;
    const Font vf{Face::SemiBold, 12};
    const std::string version(main::kProgramVersion);
    tema::paint_text(ui.painter, ImVec2(close.min.x - 10 - tema::text_width(version, vf), cy), tema::Anchor::LeftCenter,
                     version, vf, kVersionText);
    drag_area(w, native, tema::Rect{ImVec2(0, 0), ImVec2(size.x, kTitleHeight)}, {close});
}

void draw_footer(tema::Ui& ui) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const Panel panel("ravlon-fotrad", ImVec2(0, size.y - kFooterHeight), ImVec2(size.x, kFooterHeight), pal::kPaper);
    tema::centered_caption(ui, tema::Icon::Lock, "Teknikern ser ingenting förrän du har godkänt det.");
}

void central_panel(CustomerWindow& w, tema::Ui& ui, const UiState& s, bool footer, bool busy, FrameResult& result) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const float bottom = footer ? size.y - kFooterHeight : size.y;
    const Panel panel("ravlon-mitt", ImVec2(0, kTitleHeight), ImVec2(size.x, bottom - kTitleHeight), pal::kPaper);
    const float margin = 20;
    Column col{ui, margin, size.x - 2 * margin, kTitleHeight, top_space(bottom - kTitleHeight)};
    draw_screen(w, col, s, result);
    // The dialogs, over the panels.
    draw_dialog(w, ui, s, busy);
}

}  // namespace ravlon_guest::ui::detail
