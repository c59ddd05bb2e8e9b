// The eight-digit code field: ImGui's text editor, made invisible, does the
// typing, pasting and focus; the boxes, digits and caret are painted here, and
// the selection follows the boxes rather than the editor's own text layout.
#include <algorithm>
#include <cmath>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ravlon_proto/kod.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_tema::tema {
namespace {

constexpr const char* kEditorLabel = "##ravlon-kodfalt";
constexpr std::size_t kDigits = 8;

bool is_digit(unsigned c) { return c >= '0' && c <= '9'; }

struct EditorHooks {
    bool select_all = false;  // asked for by the error state before the editor was active
};

int on_editor(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) return is_digit(data->EventChar) ? 0 : 1;
    // Keep the editor's own buffer normalised too: it, not the caller's
    // string, is what the editor goes on from next frame.
    std::string now(data->Buf, static_cast<std::size_t>(data->BufTextLen));
    std::string want = normalise_code(now);
    if (want != now) {
        data->DeleteChars(0, data->BufTextLen);
        data->InsertChars(0, want.data(), want.data() + want.size());
    }
    auto* hooks = static_cast<EditorHooks*>(data->UserData);
    if (hooks->select_all) {
        data->SelectAll();
        hooks->select_all = false;
    }
    return 0;
}

struct Selection {
    int start, end;
};

Selection read_selection(const ImGuiInputTextState* st, int digits) {
    if (st == nullptr) return {digits, digits};
    int a = std::min(st->Stb.select_start, st->Stb.select_end);
    int b = std::max(st->Stb.select_start, st->Stb.select_end);
    if (a == b) a = b = st->Stb.cursor;
    return {std::clamp(a, 0, digits), std::clamp(b, 0, digits)};
}

void write_selection(ImGuiInputTextState* st, Selection s) {
    st->Stb.select_start = s.start;
    st->Stb.select_end = s.end;
    st->Stb.cursor = s.end;
}

struct EditorOutcome {
    bool edited, active, lost_focus, select_all_pending;
};

// ImGui's single-line editor over the field, drawing nothing of its own.
EditorOutcome run_editor(std::string& text, const CodeFieldGeometry& g, bool select_all) {
    EditorHooks hooks{select_all};
    ImGui::PushStyleColor(ImGuiCol_Text, kTransparent.vec4());
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, kTransparent.vec4());
    ImGui::PushStyleColor(ImGuiCol_FrameBg, kTransparent.vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, kTransparent.vec4());
    ImGui::PushStyleColor(ImGuiCol_NavHighlight, kTransparent.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, (g.box_height - g.digit_size) / 2));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushFont(find_font(Font{Face::Regular, g.digit_size}));
    ImGui::SetNextItemWidth(g.width());
    const bool edited = ImGui::InputText(kEditorLabel, &text,
                                         ImGuiInputTextFlags_CallbackAlways | ImGuiInputTextFlags_CallbackCharFilter,
                                         on_editor, &hooks);
    ImGui::PopFont();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(5);
    EditorOutcome out{edited, ImGui::IsItemActive(), ImGui::IsItemDeactivated(), hooks.select_all};
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
    return out;
}

// Step 7's rules: where the selection goes after this frame's editing.
std::optional<Selection> selection_move(std::optional<int> clicked_box, bool error, bool active, bool changed,
                                        std::size_t before, int digits, Selection sel) {
    if (clicked_box)
        return *clicked_box < digits ? Selection{*clicked_box, *clicked_box + 1} : Selection{digits, digits};
    if (error && !active) return Selection{0, digits};
    if (static_cast<std::size_t>(digits) >= before && changed && sel.end < digits)
        return Selection{sel.end, sel.end + 1};
    return std::nullopt;
}

void paint_boxes(Painter& p, const Rect& field, const CodeFieldGeometry& g, std::string_view digits, int cursor_box,
                 bool focused, bool error) {
    const bool caret_on = static_cast<long long>(std::floor(ImGui::GetTime() * 1.6)) % 2 == 0;
    const Font digit_font{Face::Bold, g.digit_size};
    for (int i = 0; i < static_cast<int>(kDigits); ++i) {
        Rect box{ImVec2(field.min.x + g.box_left(i), field.min.y),
                 ImVec2(field.min.x + g.box_left(i) + g.box_width, field.max.y)};
        const bool current = focused && !error && i == cursor_box;
        if (current) p.rect_filled(box.grown(4), 14, palette::kSelection);
        p.rect_filled(box, 10, palette::kWhite);
        Stroke border =
            current ? Stroke{2.0f, palette::kNavy} : Stroke{1.5f, error ? palette::kDanger : palette::kBorder};
        p.rect_stroke(box.grown(-border.width / 2), 10 - border.width / 2, border);
        const ImVec2 c = box.center();
        if (i < static_cast<int>(digits.size())) {
            paint_text(p, c, Anchor::Center, digits.substr(static_cast<std::size_t>(i), 1), digit_font, palette::kInk);
        } else if (focused && i == cursor_box && caret_on) {
            const ImVec2 caret[2] = {ImVec2(c.x, c.y - g.digit_size / 2), ImVec2(c.x, c.y + g.digit_size / 2)};
            p.polyline(caret, false, Stroke{2.0f, palette::kNavy});
        }
    }
    const float sx = field.min.x + 4 * g.box_width + 3 * g.gap + g.group_gap / 2;
    const float sy = field.center().y;
    const float half = 0.44f * g.group_gap / 2;
    const ImVec2 dash[2] = {ImVec2(sx - half, sy), ImVec2(sx + half, sy)};
    p.polyline(dash, false, Stroke{2.0f, palette::kBorderHovered});
}

}  // namespace

CodeFieldGeometry code_field_geometry(bool compact) {
    if (compact) return {30, 40, 4, 14, 20};
    return {44, 56, 6, 22, 28};
}

int CodeFieldGeometry::box_at(float dx) const {
    for (int i = 0; i < 8; ++i) {
        float gap_after = i == 3 ? group_gap : gap;
        if (dx < box_left(i) + box_width + gap_after / 2) return i;
    }
    return 7;
}

std::string normalise_code(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (is_digit(static_cast<unsigned char>(c)) && out.size() < kDigits) out.push_back(c);
    }
    return out;
}

CodeFieldResult code_field(Ui& ui, std::string& text, bool compact, bool error) {
    const CodeFieldGeometry g = code_field_geometry(compact);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    if (window->SkipItems) return {};
    const ImVec2 pos = window->DC.CursorPos;
    const Rect field{pos, ImVec2(pos.x + g.width(), pos.y + g.box_height)};
    const std::size_t before = text.size();
    const ImGuiID id = window->GetID(kEditorLabel);
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID select_all_key = id + 1;

    // The box under a click, taken before the editor moves its caret by its own (invisible) text.
    std::optional<int> clicked_box;
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsWindowHovered() &&
        ImGui::IsMouseHoveringRect(field.min, field.max) && ImGui::IsMousePosValid()) {
        clicked_box = g.box_at(ImGui::GetIO().MousePos.x - field.min.x);
    }

    const EditorOutcome editor = run_editor(text, g, storage->GetBool(select_all_key, false));
    storage->SetBool(select_all_key, editor.select_all_pending);
    const bool edited = editor.edited, active = editor.active, lost_focus = editor.lost_focus;

    CodeFieldResult result;
    std::string normal = normalise_code(text);
    result.changed = edited || normal != text;
    text = std::move(normal);
    const int digits = static_cast<int>(text.size());

    if (!active && text.empty()) ImGui::SetKeyboardFocusHere(-1);

    ImGuiInputTextState* st = ImGui::GetInputTextState(id);
    Selection sel = read_selection(st, digits);
    const std::optional<Selection> move =
        selection_move(clicked_box, error, active, result.changed, before, digits, sel);
    if (!clicked_box && error && !active) {
        // Selected as soon as the editor is active, which is next frame.
        ImGui::SetKeyboardFocusHere(-1);
        storage->SetBool(select_all_key, true);
    }
    if (move) {
        sel = *move;
        if (st) write_selection(st, sel);
    }

    const int cursor_box = std::min(sel.start, 7);
    paint_boxes(ui.painter, field, g, text, cursor_box, active, error);
    if (active) request_repaint(0.3);

    result.submitted = lost_focus && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                                      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
    if (auto code = ravlon_proto::proto::parse_session_code(text)) result.code = code->value;
    return result;
}

}  // namespace ravlon_tema::tema
