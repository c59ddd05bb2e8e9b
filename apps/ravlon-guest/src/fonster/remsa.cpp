// The strip the window shrinks to while the technician sees the screen: who
// sees it, its controls, and a second row with a transfer, a note on a file,
// or what the technician may do.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "fonster/ritdelar.hpp"

namespace ravlon_guest::ui::detail {
namespace {

using namespace std::chrono_literals;

// Draws the strip, the small form of the customer window, from one frame's copy of UiState.
// draw_strip fills the whole window with a panel and lays out the controls from the right edge
// leftward. It then draws the status marker and the status text, clipped to the space left of the
// controls, and the second row, which shows one of a transfer, a failure note, a received note, a
// sharing note or the permission chips. Clicks set flags in the returned StripActions for the
// caller to act on; only a click on the received-file line opens its file, through open_received.
constexpr tema::Color kStripFill = tema::rgb(0x13234B);
constexpr tema::Color kStripDimmed = tema::rgb(0x2A2E37);
constexpr tema::Color kNoteColor = tema::rgb(0x9AA8CC);
constexpr tema::Color kNoteDimmed = tema::rgb(0xB7BCC6);
constexpr tema::Color kPresentBlue = tema::rgb(0x8FB0FF);
constexpr tema::Color kRecordRed = tema::rgb(0xFF3B4E);
constexpr tema::Color kAmber = tema::rgb(0xF4B740);
constexpr tema::Color kOnDarkChip = tema::from_premultiplied(26, 26, 26, 26);
constexpr tema::Color kOnDarkTrack = tema::from_premultiplied(38, 38, 38, 38);

// Only a pause while he is not presenting dims the strip; while he presents, a paused view keeps
// the normal colours.
bool dimmed(const UiState& s) { return s.view_paused && !s.presenting; }

// Where the second row is drawn.
struct Row {
    // The Ui is held by reference, so a Row is good only within the frame it was made in.
    tema::Ui& ui;
    float left;
    float top;
    float width;
};

// A note of one line after a 12-point icon, clipped to `width`.
void icon_note(const Row& row, tema::Icon icon, std::string_view text, float width) {
    tema::paint_icon(row.ui.painter, tema::Rect{ImVec2(row.left, row.top + 2), ImVec2(row.left + 12, row.top + 14)},
                     icon, pal::kOnDarkText);
    ImGui::PushClipRect(ImVec2(row.left, row.top), ImVec2(row.left + width, row.top + 16), true);
    row.ui.painter.text(ImVec2(row.left + 18, row.top), Font{Face::Regular, 12}, pal::kOnDarkText, text);
    ImGui::PopClipRect();
}

void transfer_row(const Row& row, const TransferProgress& t) {
    // The percentage is measured and right-aligned first so that the name line can be clipped to
    // what is left, less an 8-point gap.
    const std::string pct = percent_text(t.done_bytes, t.total_bytes);
    const Font pf{Face::Bold, 12};
    const float pw = tema::text_width(pct, pf);
    row.ui.painter.text(ImVec2(row.left + row.width - pw, row.top), pf, pal::kWhite, pct);
    // Direction 0 is receiving; any other value is taken as sending.
    const std::string line = std::string(t.direction == 0 ? "Tar emot " : "Skickar ") + t.name;
    icon_note(row, t.direction == 0 ? tema::Icon::Download : tema::Icon::Upload, line, row.width - pw - 8);
    // A total of 0 gives an empty bar instead of a division by zero, and min caps the fraction:
    // 150 of 100 bytes draws a full bar.
    const double fraction = t.total_bytes == 0
                                ? 0.0
                                : std::min(1.0, static_cast<double>(t.done_bytes) / static_cast<double>(t.total_bytes));
    // The 4-point bar sits 5 points below the 16-point text line.
    ImGui::SetCursorScreenPos(ImVec2(row.left, row.top + 16 + 5));
    tema::progress_bar(row.ui, row.width, 4, static_cast<float>(fraction), pal::kWhite, kOnDarkTrack);
}

// "Tog emot …": the line opens the file it names.
void received_row(CustomerWindow& w, const Row& row, const UiState& s) {
    tema::paint_icon(row.ui.painter, tema::Rect{ImVec2(row.left, row.top + 2), ImVec2(row.left + 12, row.top + 14)},
                     tema::Icon::Check, pal::kOnDarkText);
    // back() needs a non-empty list; second_row picks this row only when received_files has an
    // entry.
    const std::string line = "Tog emot " + s.received_files.back();
    const Font f{Face::Regular, 12};
    row.ui.painter.text(ImVec2(row.left + 18, row.top), f, pal::kOnDarkText, line);
    // The clickable area spans the icon and the text and reaches 2 points above the line.
    const tema::Rect area{ImVec2(row.left, row.top - 2),
                          ImVec2(row.left + 18 + tema::text_width(line, f), row.top + 16)};
    // The file can be opened only while names and paths have the same count, so the last index
    // names the same file in both lists.
    if (hovering(area) && s.received_paths.size() == s.received_files.size()) {
        ImGui::SetTooltip("%s", "Öppna filen");
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) open_received(w, s, s.received_files.size() - 1);
    }
}

// The permission chips, then a way to change them and the case reference.
void permission_chips(const Row& row, const UiState& s, tema::Color note, StripActions& actions) {
    tema::Ui& ui = row.ui;
    const float top = row.top;
    float x = row.left;
    // Each chip is placed at x, and x then moves 6 points past its right edge, so the chips run
    // left to right in the order of the checks below.
    auto chip = [&](tema::Icon icon, std::string_view text, tema::Color fg, tema::Color bg, bool bold,
                    const char* tip) {
        ImGui::SetCursorScreenPos(ImVec2(x, top - 3));
        if (tema::chip(ui, static_cast<std::uint8_t>(icon), text, fg, bg, bold).hovered && tip)
            ImGui::SetTooltip("%s", tip);
        x = ImGui::GetItemRectMax().x + 6;
    };
    if (granted(s, ConsentKind::Control))
        chip(tema::Icon::Mouse, "Styr datorn", pal::kOnDarkText, kOnDarkChip, false, nullptr);
    if (granted(s, ConsentKind::FileTransfer))
        chip(tema::Icon::Folder, "Filer", pal::kOnDarkText, kOnDarkChip, false,
             "Dra hit en fil för att skicka den till teknikern");
    if (granted(s, ConsentKind::Clipboard))
        chip(tema::Icon::Clipboard, "Urklipp", pal::kOnDarkText, kOnDarkChip, false, nullptr);
    if (s.elevated)
        chip(tema::Icon::Shield, "Admin", pal::kNavy, kAmber, true,
             "Teknikern kan styra även program som körs som administratör");
    if (s.survives_restart)
        chip(tema::Icon::Power, "Efter omstart", pal::kOnDarkText, kOnDarkChip, false,
             "Programmet startar en gång till av sig självt när du loggat in igen");
    float right = row.left + row.width;
    const Font bf = tema::button_font(tema::ButtonKind::OnDark, 22);
    const float bw = tema::text_width("Ändra", bf) + 16;
    // The "Ändra" button is drawn only when it fits to the right of the last chip; otherwise it is
    // left out and `right` stays at the row's edge.
    if (right - bw >= x) {
        ImGui::SetCursorScreenPos(ImVec2(right - bw, top - 3));
        const auto r = tema::text_button(ui, "Ändra", tema::ButtonKind::OnDark, 22, 8);
        if (r.hovered) ImGui::SetTooltip("%s", "Ta tillbaka något du har godkänt");
        if (r.clicked) actions.permissions = true;
        // The case reference then has to fit to the left of the button and an 8-point gap.
        right -= bw + 8;
    }
    if (s.case_reference) {
        const Font cf{Face::Regular, 12};
        const float cw = tema::text_width(*s.case_reference, cf);
        // A case reference without room is left out whole rather than clipped.
        if (right - x >= cw + 8) ui.painter.text(ImVec2(right - cw, top), cf, note, *s.case_reference);
    }
}

// The second row: the first of a transfer, a file not stored, a file received
// (the newer of those two notes, each for 8 s), the sharing notes, or the chips.
void second_row(CustomerWindow& w, const Row& row, const UiState& s, StripActions& actions) {
    const tema::Color note = dimmed(s) ? kNoteDimmed : kNoteColor;
    // A failure note shows for 8 s unless a file arrived after it; a tie goes to the failure.
    // Failure at 10 s, file at 12 s: 10 >= 12 fails, so the received note shows until 20 s.
    const bool show_failure = !s.file_failures.empty() && w.last_failure_at && w.now() - *w.last_failure_at < 8s &&
                              (!w.last_received_at || *w.last_failure_at >= *w.last_received_at);
    const bool show_received =
        !show_failure && !s.received_files.empty() && w.last_received_at && w.now() - *w.last_received_at < 8s;
    // Asks for a later frame so the note can be taken down once its 8 s pass, even without input.
    if (show_received || show_failure) tema::request_repaint(8.0);
    // A running transfer takes the row ahead of either note.
    if (s.transfer) {
        transfer_row(row, *s.transfer);
    } else if (show_failure) {
        icon_note(row, tema::Icon::Alert, s.file_failures.back(), row.width);
    } else if (show_received) {
        received_row(w, row, s);
    } else if (s.presenting) {
        std::string text = "Din skärm delas inte just nu";
        if (s.presentation_control) text += " · Du kan styra teknikerns dator";
        row.ui.painter.text(ImVec2(row.left, row.top), Font{Face::Regular, 13}, note, text);
    } else if (dimmed(s)) {
        row.ui.painter.text(ImVec2(row.left, row.top), Font{Face::Regular, 13}, note, "Din skärm delas inte just nu.");
    } else {
        permission_chips(row, s, note, actions);
    }
}

// The controls from the right: minimise, "Avbryt", "Byt tekniker". Returns
// the minimise button and the left edge of the controls.
std::pair<tema::Rect, float> strip_controls(tema::Ui& ui, float right, float top, float cy, StripActions& actions) {
    // The minimise control is a 32-point square at the right edge, centred on cy. A click is found
    // by hovering and the mouse state instead of a button, and the Dummy makes ImGui see an item
    // there.
    const tema::Rect minimise{ImVec2(right - 32, cy - 16), ImVec2(right, cy + 16)};
    ImGui::SetCursorScreenPos(minimise.min);
    ImGui::Dummy(ImVec2(32, 32));
    if (hovering(minimise)) {
        ui.painter.rect_filled(minimise, 6, kCloseHover);
        ImGui::SetTooltip("%s", "Minimera");
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) actions.minimise = true;
    }
    const ImVec2 mc = minimise.center();
    // The glyph is a 12-point bar 5 points below the centre.
    const ImVec2 bar[2] = {ImVec2(mc.x - 6, mc.y + 5), ImVec2(mc.x + 6, mc.y + 5)};
    ui.painter.polyline(bar, false, tema::Stroke{2, pal::kWhite});
    float x = minimise.min.x - 6;
    // Widths are measured before drawing because the layout runs leftward: the extra 32 and 24 are
    // twice the paddings of 16 and 12 given to the buttons.
    const float cancel_w = tema::text_width("Avbryt", tema::button_font(tema::ButtonKind::Danger, 36)) + 32;
    x -= cancel_w;
    ImGui::SetCursorScreenPos(ImVec2(x, top));
    if (tema::text_button(ui, "Avbryt", tema::ButtonKind::Danger, 36, 16).clicked) actions.cancel = true;
    const float switch_w = tema::text_width("Byt tekniker", tema::button_font(tema::ButtonKind::OnDark, 36)) + 24;
    x -= 6 + switch_w;
    ImGui::SetCursorScreenPos(ImVec2(x, top));
    const auto sw = tema::text_button(ui, "Byt tekniker", tema::ButtonKind::OnDark, 36, 12);
    if (sw.hovered) ImGui::SetTooltip("%s", "Skriv in en kod från en annan tekniker");
    if (sw.clicked) actions.switch_technician = true;
    // x ends at the left edge of "Byt tekniker", which draw_strip uses to clip the status text.
    return {minimise, x};
}

// The status item's marker: the monitor while he presents, two bars while
// paused, otherwise a pulsing red dot.
void status_marker(tema::Ui& ui, const UiState& s, float left, float cy) {
    const ImVec2 c(left + 7, cy);
    if (s.presenting) {
        tema::paint_icon(ui.painter, tema::Rect{ImVec2(left, cy - 7), ImVec2(left + 14, cy + 7)}, tema::Icon::Monitor,
                         kPresentBlue);
    } else if (dimmed(s)) {
        for (float dx : {-3.5f, 3.5f})
            ui.painter.rect_filled(tema::Rect{ImVec2(c.x + dx - 2, cy - 6), ImVec2(c.x + dx + 2, cy + 6)}, 1,
                                   kNoteDimmed);
    } else {
        // d swings between 0 and 1 about every 2.9 s, giving a halo of alpha 40 to 90 and radius 7
        // to 9 around the solid 6-point dot.
        const double d = std::sin(2.2 * ImGui::GetTime()) * 0.5 + 0.5;
        tema::Color halo = kRecordRed;
        halo.a = static_cast<std::uint8_t>(std::clamp(50.0 * d + 40.0, 0.0, 255.0));
        ui.painter.disc(c, static_cast<float>(7 + 2 * d), halo);
        ui.painter.disc(c, 6, kRecordRed);
        // Further frames are asked for every 0.05 s so the pulse keeps moving while nothing else
        // redraws.
        tema::request_repaint(0.05);
    }
}

}  // namespace

// The controls are drawn first so their left edge is known before the status text is clipped. The
// drag area comes last and leaves out the minimise square, so a press there still minimises.
StripActions draw_strip(CustomerWindow& w, skal::NativeWindow& native, tema::Ui& ui, const UiState& s) {
    StripActions actions;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const Panel panel("ravlon-remsa", ImVec2(0, 0), size, dimmed(s) ? kStripDimmed : kStripFill);
    // cy = 28 centres the first row, which is 36 points high from top 10.
    const float left = 16, right = size.x - 12, top = 10;
    const float cy = top + 18;
    const auto [minimise, controls_left] = strip_controls(ui, right, top, cy, actions);
    status_marker(ui, s, left, cy);
    ImGui::PushClipRect(ImVec2(left, top), ImVec2(controls_left - 6, top + 36), true);
    tema::paint_text(ui.painter, ImVec2(left + 24, cy), tema::Anchor::LeftCenter, strip_status(s), Font{Face::Bold, 15},
                     pal::kWhite);
    ImGui::PopClipRect();
    // The second row starts at 10 + 36 + 4 + 3 = 53, below the first row and its gaps.
    second_row(w, Row{ui, left, top + 36 + 4 + 3, right - left}, s, actions);
    drag_area(w, native, tema::Rect{ImVec2(0, 0), size}, {minimise});
    return actions;
}

}  // namespace ravlon_guest::ui::detail
