// The customer window's shared drawing pieces: the column, the panels, the
// mouse helpers and the opening of a received file.
#include "fonster/ritdelar.hpp"

#include <algorithm>
#include <chrono>

#include "ravlon_grund/log.hpp"

namespace ravlon_guest::ui::detail {

namespace rlog = ravlon_grund::log;
using namespace std::chrono_literals;

float text_height(std::string_view text, Font font, float wrap) {
    ImFont* f = tema::find_font(font);
    return f->CalcTextSizeA(font.size, 1e9f, wrap, text.data(), text.data() + text.size()).y;
}

// Draws each '\n'-separated line centred on center(), moving y by the height of "A" rather than of
// the line, so an empty line still takes a full line. For example, "a\n\nb" gives the lines "a",
// "" and "b" and moves y by three line heights; a trailing '\n' adds one more empty line.
void Column::text(std::string_view text, Font font, tema::Color color) {
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        // When no '\n' is left, npos as the length takes the rest of the text.
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const float w = tema::text_width(line, font);
        ui.painter.text(ImVec2(std::round(center() - w / 2), std::round(y)), font, color, line);
        y += text_height("A", font, 0);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

// The text block is `wrap` wide with its left edge at center() - wrap / 2; y then moves by the
// height measured with the same `wrap`, so drawing and measuring break the lines alike.
void Column::wrapped(std::string_view text, Font font, tema::Color color, float wrap) {
    ui.painter.text(ImVec2(std::round(center() - wrap / 2), std::round(y)), font, color, text, wrap);
    y += text_height(text, font, wrap);
}

// SetNextWindowPos and SetNextWindowSize are called on every construction, so the window is placed
// anew each frame. The one style var and one colour pushed here are popped by the destructor, so
// the pushes and pops stay paired.
Panel::Panel(const char* id, ImVec2 pos, ImVec2 size, tema::Color fill) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
    ImGui::Begin(id, nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
}

// End is called whatever Begin returned, as ImGui requires; the pops then undo the constructor's
// two pushes.
Panel::~Panel() {
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

// SurviveReboot and AllowRestart share the Power icon; the return after the switch is reached only
// by a value outside the listed enumerators.
tema::Icon consent_icon(ConsentKind kind) {
    switch (kind) {
        case ConsentKind::View: return tema::Icon::Eye;
        case ConsentKind::Control: return tema::Icon::Mouse;
        case ConsentKind::Clipboard: return tema::Icon::Clipboard;
        case ConsentKind::FileTransfer: return tema::Icon::Folder;
        case ConsentKind::SurviveReboot:
        case ConsentKind::AllowRestart: return tema::Icon::Power;
    }
    return tema::Icon::Check;
}

// A linear search of the granted list; a kind listed twice still reads as granted.
bool granted(const UiState& s, ConsentKind kind) {
    return std::find(s.granted_consents.begin(), s.granted_consents.end(), kind) != s.granted_consents.end();
}

bool in_session(const UiState& s) { return std::holds_alternative<WindowState::InSession>(s.window_state.kind); }

// AllowWhenBlockedByActiveItem keeps this true while another item, such as a text field, holds the
// active item; the plain window hover test would be false then.
bool hovering(const tema::Rect& r) {
    return ImGui::IsMouseHoveringRect(r.min, r.max) &&
           ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
}

// Tests the last item's rectangle directly instead of ImGui's item-click state, so a click counts
// even while another item stays active.
bool clicked_on_item() {
    return ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
           ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()) &&
           ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
}

void drag_area(CustomerWindow& w, skal::NativeWindow& native, const tema::Rect& area,
               std::initializer_list<tema::Rect> besides) {
    const ImVec2 m = ImGui::GetIO().MousePos;
    auto inside = [&](const tema::Rect& r) {
        return m.x >= r.min.x && m.x < r.max.x && m.y >= r.min.y && m.y < r.max.y;
    };
    // Arms only on the frame of the press, inside `area` (min inclusive, max exclusive), with no
    // item hovered, outside every `besides` rectangle and while no popup is open.
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && inside(area) && !ImGui::IsAnyItemHovered() &&
        std::none_of(besides.begin(), besides.end(), inside) && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
        w.drag_armed = true;
    // Releasing the button disarms, so a press that never moved 3 pixels cannot start a move
    // later.
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) w.drag_armed = false;
    // The flag is cleared before start_drag, so the move is handed to the native window only once
    // per press.
    if (w.drag_armed && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 3.0f)) {
        w.drag_armed = false;
        native.start_drag();
    }
}

// Nothing happens for an index past received_paths or without an open_file callback. The same
// index asked for again within 2 seconds is skipped: opened at t = 0, it is skipped at 1.5 s and
// opened again at 2 s. last_opened is set before the call, so a failed open also starts the 2
// seconds.
void open_received(CustomerWindow& w, const UiState& s, std::size_t index) {
    if (index >= s.received_paths.size() || !w.open_file) return;
    const Instant now = w.now();
    if (w.last_opened && w.last_opened->first == index && now - w.last_opened->second < 2s) return;
    w.last_opened = std::pair{index, now};
    const auto& path = s.received_paths[index];
    LOG_INFO(kLogTarget, "kunden öppnar en mottagen fil", rlog::field("fil", path.string()));
    // A failed open is only logged; nothing is shown to the customer.
    if (!w.open_file(path)) LOG_WARN(kLogTarget, "kunde inte öppna filen", rlog::field("fil", path.string()));
}

}  // namespace ravlon_guest::ui::detail
