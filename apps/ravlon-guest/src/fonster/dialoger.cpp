// The dialogs over the large window: the technician's file offer, the
// customer's switch to another technician, and his list of what the
// technician may do; one at a time, the session's question first.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fonster/ritdelar.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_guest::ui::detail {
namespace {

namespace rlog = ravlon_grund::log;

void file_offer_dialog(CustomerWindow& w, tema::Ui& ui, const UiState& s) {
    const FileOffer& offer = *s.file_offer;
    ImGui::OpenPopup("ravlon-filfraga");
    const auto modal = tema::modal("ravlon-filfraga");
    if (!modal.begin()) return;
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const Font tf{Face::Bold, 18};
    tema::icon_tile(ui, tema::Icon::Download, 44, kSoftBlue, pal::kNavy);
    const std::string title = technician_name(s.operator_name) + " vill skicka en fil till dig";
    ui.painter.text(ImVec2(o.x + 56, o.y + 2), tf, pal::kInk, title, 340 - 56);
    // The card starts below whichever is taller, the 44-pixel icon tile or the title wrapped at
    // 284 (340 − 56), with a 14-pixel gap.
    float y = o.y + std::max(44.0f, text_height(title, tf, 284)) + 14;
    const Font nf{Face::SemiBold, 15}, zf{Face::Regular, 13};
    const float nh = text_height(offer.name, nf, 340 - 28 - 34);
    // Card height is 12 of padding, the larger of the 22-pixel icon and the name plus 2 plus one
    // size line, then 12 more. With an 18-pixel name and a 16-pixel size line that is 12 + max(22,
    // 36) + 12 = 60.
    const float ch = 12 + std::max(22.0f, nh + 2 + text_height("1", zf, 0)) + 12;
    const tema::Rect box{ImVec2(o.x, y), ImVec2(o.x + 340, y + ch)};
    ui.painter.rect_filled(box, 10, pal::kPaper);
    ui.painter.rect_stroke(box, 10, tema::Stroke{1, pal::kSeparator});
    tema::paint_icon(ui.painter, tema::Rect{ImVec2(o.x + 14, y + 12), ImVec2(o.x + 36, y + 34)}, tema::Icon::Document,
                     pal::kCaption);
    ui.painter.text(ImVec2(o.x + 48, y + 12), nf, pal::kInk, offer.name, 340 - 28 - 34);
    ui.painter.text(ImVec2(o.x + 48, y + 12 + nh + 2), zf, pal::kCaption, size_text(offer.size_bytes));
    y += ch + 18;
    // Two buttons share the 340 width with a 10 gap, so each is 165 wide.
    const float bw = (340 - 10) / 2.0f;
    ImGui::SetCursorScreenPos(ImVec2(o.x, y));
    const bool accept = tema::button(ui, "Ta emot", tema::ButtonKind::Primary, bw, 46, true).clicked;
    ImGui::SetCursorScreenPos(ImVec2(o.x + bw + 10, y));
    const bool refuse = tema::button(ui, "Nej tack", tema::ButtonKind::Secondary, bw, 46, true).clicked;
    // A click sends an answer only when this offer is not the one answered last. Clicks on the
    // frames before the session drops the offer then send nothing more, while a later, different
    // offer can still be answered.
    if ((accept || refuse) && w.answered_offer != s.file_offer) {
        w.answered_offer = s.file_offer;
        send_window_command(w.commands, SessionCommand{SessionCommand::FileAnswer{accept}});
    }
    ImGui::EndPopup();
}

// ---------------------------------------------------------------------------
// The switch-technician dialog: a new code; the session does the switch.

struct SwitchOutcome {
    // Set when the customer asks for the switch with a complete code; `cancel` is set only when no
    // code was sent on that frame.
    std::optional<std::uint32_t> code;
    bool cancel = false;
};

// Width shared by the hint, the error box, the buttons and the closing note, so they all line up.
constexpr float kSwitchWidth = 320;

// The code field, the session's error and the two buttons; returns the y under them.
float switch_code_entry(CustomerWindow& w, tema::Ui& ui, ImVec2 o, float y, const std::optional<std::string>& error,
                        SwitchOutcome& out) {
    const Font hf{Face::Regular, 14};
    ui.painter.text(ImVec2(o.x, y), hf, pal::kCaption, "Skriv in koden du fått av den nya teknikern:", kSwitchWidth);
    y += text_height("Skriv in koden du fått av den nya teknikern:", hf, kSwitchWidth) + 10;
    const auto g = tema::code_field_geometry(true);
    // The field is centred by its own geometry inside the dialog width.
    ImGui::SetCursorScreenPos(ImVec2(o.x + (kSwitchWidth - g.width()) / 2, y));
    const auto field = tema::code_field(ui, w.switch_code_text, true, false);
    // Continues under the field's real bottom, whatever height the field took.
    y = ImGui::GetItemRectMax().y;
    if (error) {
        y += 10;
        ImGui::SetCursorScreenPos(ImVec2(o.x, y));
        tema::error_box(ui, kSwitchWidth, *error);
        y = ImGui::GetItemRectMax().y;
    }
    y += 16;
    const float bw = (kSwitchWidth - 10) / 2;
    // "Byt" is enabled only once the field yields a whole code.
    const bool complete = field.code.has_value();
    ImGui::SetCursorScreenPos(ImVec2(o.x, y));
    auto byt = tema::button(ui, "Byt", tema::ButtonKind::Primary, bw, 44, complete).clicked;
    // The code field keeps its editor the active item: the mouse is read too.
    byt = byt || (complete && clicked_on_item());
    ImGui::SetCursorScreenPos(ImVec2(o.x + bw + 10, y));
    // Cancel reads the mouse the same way as "Byt", because the code field's editor stays the
    // active item.
    const bool avbryt =
        tema::button(ui, "Avbryt", tema::ButtonKind::Secondary, bw, 44, true).clicked || clicked_on_item();
    // A complete code wins over cancel on the same frame. Enter in the field (`submitted`) counts
    // like "Byt".
    if (field.code && (byt || field.submitted))
        out.code = *field.code;
    else if (avbryt)
        out.cancel = true;
    // The bottom of the 44-high button row.
    return y + 44;
}

// While `busy`, a spinner replaces the code entry, so the outcome stays empty and no second code
// or cancel can come from this dialog during a switch.
SwitchOutcome switch_dialog(CustomerWindow& w, tema::Ui& ui, bool busy, const std::optional<std::string>& error,
                            const std::string& name) {
    SwitchOutcome out;
    ImGui::OpenPopup("ravlon-byt-tekniker");
    const auto modal = tema::modal("ravlon-byt-tekniker");
    if (!modal.begin()) return out;
    const ImVec2 o = ImGui::GetCursorScreenPos();
    float y = o.y;
    const Font tf{Face::Bold, 18};
    ui.painter.text(ImVec2(o.x, y), tf, pal::kInk, "Byt till en annan tekniker");
    // Advances by the height of one title line, measured with a single letter.
    y += text_height("B", tf, 0) + 10;
    if (busy) {
        ImGui::SetCursorScreenPos(ImVec2(o.x, y));
        tema::spinner(ui, 20, pal::kNavy, pal::kSelection);
        tema::paint_text(ui.painter, ImVec2(o.x + 30, y + 10), tema::Anchor::LeftCenter,
                         "Kopplar till den nya teknikern …", Font{Face::Regular, 15}, pal::kInk);
        y += 20;
    } else {
        y = switch_code_entry(w, ui, o, y, error, out);
    }
    y += 12;
    const Font nf{Face::Regular, 13};
    const std::string note = name + " kopplas ner. Det du har godkänt gäller också för den nya teknikern.";
    ui.painter.text(ImVec2(o.x, y), nf, pal::kCaption, note, kSwitchWidth);
    y += text_height(note, nf, kSwitchWidth);
    // A zero-height item as wide as the content, at its bottom edge, so the popup's layout covers
    // what the painter drew directly.
    ImGui::SetCursorScreenPos(ImVec2(o.x, y));
    ImGui::Dummy(ImVec2(kSwitchWidth, 0));
    ImGui::EndPopup();
    return out;
}

// ---------------------------------------------------------------------------
// The permissions dialog: what the technician may do, each one taken back
// with one click.

struct PermissionsOutcome {
    std::optional<ConsentKind> withdraw;
    bool close = false;
};

// Returns at most one withdrawal and the close flag per frame; the caller acts on them.
PermissionsOutcome permissions_dialog(tema::Ui& ui, const UiState& s, const std::vector<ConsentKind>& withdrawn) {
    PermissionsOutcome out;
    ImGui::OpenPopup("ravlon-behorigheter");
    const auto modal = tema::modal("ravlon-behorigheter");
    if (!modal.begin()) return out;
    constexpr float kWidth = 340;
    const ImVec2 o = ImGui::GetCursorScreenPos();
    float y = o.y;
    const Font tf{Face::Bold, 18}, nf{Face::SemiBold, 15}, hf{Face::Regular, 13};
    const std::string title = technician_name(s.operator_name) + " får:";
    ui.painter.text(ImVec2(o.x, y), tf, pal::kInk, title, kWidth);
    y += text_height(title, tf, kWidth) + 4;
    const std::string_view hint = "Det du tar tillbaka slutar gälla direkt.";
    ui.painter.text(ImVec2(o.x, y), hf, pal::kCaption, hint, kWidth);
    y += text_height(hint, hf, kWidth) + 12;
    std::vector<ConsentKind> shown;
    // Consents this window has already taken back are hidden at once, before a later snapshot from
    // the session drops them from `granted_consents`.
    for (auto k : s.granted_consents)
        if (std::find(withdrawn.begin(), withdrawn.end(), k) == withdrawn.end()) shown.push_back(k);
    if (shown.empty()) {
        ui.painter.text(ImVec2(o.x, y), Font{Face::Regular, 15}, pal::kCaption, "Ingenting just nu.");
        y += text_height("I", Font{Face::Regular, 15}, 0) + 8;
    }
    // One width for every "Ta tillbaka" button: its label width plus 28, so the buttons line up at
    // the right edge.
    const float bw = tema::text_width("Ta tillbaka", tema::button_font(tema::ButtonKind::Secondary, 34)) + 28;
    for (auto kind : shown) {
        ImGui::SetCursorScreenPos(ImVec2(o.x, y + 1));
        tema::icon_tile(ui, consent_icon(kind), 32, kSoftBlue, pal::kNavy);
        tema::paint_text(ui.painter, ImVec2(o.x + 44, y + 17), tema::Anchor::LeftCenter, consent_name(kind), nf,
                         pal::kInk);
        // Each row's button has the same label; the consent kind as the ID keeps their clicks
        // apart.
        ImGui::PushID(static_cast<int>(kind));
        ImGui::SetCursorScreenPos(ImVec2(o.x + kWidth - bw, y));
        if (tema::button(ui, "Ta tillbaka", tema::ButtonKind::Secondary, bw, 34, true).clicked) out.withdraw = kind;
        ImGui::PopID();
        y += 34;
        // Withdrawing View also ends Control, so the row says so when Control is granted. This is
        // checked against the session's grants, not the shown list.
        if (kind == ConsentKind::View && granted(s, ConsentKind::Control)) {
            ui.painter.text(ImVec2(o.x + 44, y), hf, pal::kCaption, "Då slutar teknikern också styra.");
            y += text_height("D", hf, 0);
        }
        y += 8;
    }
    y += 8;
    ImGui::SetCursorScreenPos(ImVec2(o.x, y));
    if (tema::button(ui, "Klar", tema::ButtonKind::Primary, kWidth, 44, true).clicked) out.close = true;
    ImGui::EndPopup();
    return out;
}

void follow_switch_dialog(CustomerWindow& w, tema::Ui& ui, const UiState& s, bool busy) {
    // The error is read fresh from the shared state rather than from the frame's `s` snapshot.
    auto error = w.shared->read([](const UiState& u) { return u.switch_error; });
    const auto out = switch_dialog(w, ui, busy, error, technician_name(s.operator_name));
    if (out.code) {
        LOG_INFO(kLogTarget, "kunden vill byta tekniker");
        // Records when the switch was asked and resets `switch_seen_busy`. The dialog stays open;
        // only cancel closes it here.
        w.switch_requested_at = w.now();
        w.switch_seen_busy = false;
        // A previous error is cleared before the new attempt, so a stale message does not show
        // beside it.
        w.shared->modify([](UiState& u) { u.switch_error.reset(); });
        send_window_command(w.commands, SessionCommand{SessionCommand::SwitchTechnician{*out.code}});
    } else if (out.cancel) {
        w.switch_dialog_open = false;
        w.shared->modify([](UiState& u) { u.switch_error.reset(); });
    }
}

void follow_permissions_dialog(CustomerWindow& w, tema::Ui& ui, const UiState& s) {
    const auto out = permissions_dialog(ui, s, w.withdrawn);
    if (out.withdraw) {
        LOG_INFO(kLogTarget, "kunden tar tillbaka ett medgivande",
                 rlog::field("samtycke", std::string(consent_name(*out.withdraw))));
        // Remembered before the answer is sent, so the row is gone from the next frame even if the
        // session is slow to report it.
        w.withdrawn.push_back(*out.withdraw);
        send_window_command(w.commands, SessionCommand{SessionCommand::ConsentAnswer{*out.withdraw, false}});
    }
    if (out.close) w.permissions_open = false;
}

}  // namespace

// One dialog per frame, in priority order: a file offer while in session, then an open switch
// dialog, then the permissions list.
void draw_dialog(CustomerWindow& w, tema::Ui& ui, const UiState& s, bool busy) {
    if (in_session(s) && s.file_offer) {
        file_offer_dialog(w, ui, s);
    } else if (w.switch_dialog_open) {
        follow_switch_dialog(w, ui, s, busy);
    } else if (w.permissions_open && in_session(s) && s.pending_consents.empty()) {
        // A question the technician asks meanwhile is answered first: the
        // list would cover its card.
        follow_permissions_dialog(w, ui, s);
    }
}

}  // namespace ravlon_guest::ui::detail
