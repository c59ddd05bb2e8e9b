/*
 * Draws the customer's window each frame with ImGui: a title bar, an optional footer and a central
 * panel whose screen is chosen from one snapshot of the shared UiState. Customer actions never
 * change the session directly; they become SessionCommands sent on w.commands. The window keeps
 * its own answered_* fields, so a question or offer that stays on screen for several frames after
 * a click is answered once. After drawing, the input protection is set from whether a question is
 * shown. The free functions below format the texts the screens use: countdown, initials, sizes and
 * the question counter.
 */
#include "kundfonster.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <imgui.h>

#include "program.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_input/skydd.hpp"
#include "ravlon_proto/kod.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_guest::ui {
namespace {

namespace rlog = ravlon_grund::log;
namespace tema = ravlon_tema::tema;
namespace pal = ravlon_tema::tema::palette;
using tema::Face;
using tema::Font;

constexpr std::string_view kLogTarget = "ravlon_guest::ui";
// Fixed heights of the title bar and footer; the central panel fills the space between them, or
// reaches the window bottom when there is no footer.
constexpr float kTitleHeight = 56;
constexpr float kFooterHeight = 46;
constexpr tema::Color kSoftBlue = tema::rgb(0xE8ECF5);
constexpr tema::Color kAmberTile = tema::rgb(0xFCEFD9);
constexpr tema::Color kAmberBar = tema::rgb(0xC2690A);
constexpr tema::Color kVersionText = tema::rgb(0x9AA8CC);
constexpr tema::Color kTitleBadge = tema::rgb(0xD10A1E);
constexpr tema::Color kCloseHover = tema::from_premultiplied(28, 28, 28, 28);

// Strips ASCII whitespace from both ends; an empty or all-blank input gives an empty string, which
// is how callers test for a missing name or organization.
std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// One UTF-8 character from `s` at `i`, advancing `i`.
std::string_view next_char(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: below 0x80 one byte, from 0xC0 two, from 0xE0 three, from
    // 0xF0 four. A stray continuation byte counts as one, so the walk always advances; e.g. Å
    // (0xC3 0x85) gives n = 2.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Clamped so a sequence cut off at the end of the string never reads past it.
    n = std::min(n, s.size() - i);
    auto out = s.substr(i, n);
    i += n;
    return out;
}

// The upper case of one character: ASCII and Latin-1 by rule, ß to "SS"
// (the full mapping gives two letters); others are left as they are.
std::string upper(std::string_view ch) {
    // A single byte is ASCII, and only a..z change.
    if (ch.size() == 1) {
        char c = ch[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return std::string(1, c);
    }
    if (ch == "\xC3\x9F") return "SS";
    // With lead byte 0xC3 the second byte covers U+00C0..U+00FF, and each lower-case letter sits
    // 0x20 above its capital; e.g. ä (0xC3 0xA4) becomes Ä (0xC3 0x84).
    if (ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC3) {
        const auto c = static_cast<unsigned char>(ch[1]);
        // à..þ except ÷ map to À..Þ.
        if (c >= 0xA0 && c <= 0xBE && c != 0xB7) return std::string{ch[0], static_cast<char>(c - 0x20)};
        if (c == 0xBF) return "\xC5\xB8";  // ÿ → Ÿ
    }
    return std::string(ch);
}

// Height of the text at the font's size with `wrap` as the wrap width, where 0 means no wrapping;
// the huge max width leaves only `wrap` to break lines.
float text_height(std::string_view text, Font font, float wrap) {
    ImFont* f = tema::find_font(font);
    return f->CalcTextSizeA(font.size, 1e9f, wrap, text.data(), text.data() + text.size()).y;
}

// A column of items centred in a panel, placed by measuring them first.
struct Column {
    // `y` is the screen y where the next item goes; each placing method moves it down, never up.
    tema::Ui& ui;
    float left;
    float width;
    float y;
    float top = 0;  // the screen's top space

    void space(float h) { y += h; }
    float center() const { return left + width / 2; }
    // Lines split at '\n', each centred.
    void text(std::string_view text, Font font, tema::Color color) {
        // Each line moves y down by one line height (that of "A"), so empty lines between '\n's
        // still take their space.
        std::size_t start = 0;
        while (true) {
            const auto end = text.find('\n', start);
            const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            const float w = tema::text_width(line, font);
            ui.painter.text(ImVec2(std::round(center() - w / 2), std::round(y)), font, color, line);
            y += text_height("A", font, 0);
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    void wrapped(std::string_view text, Font font, tema::Color color, float wrap) {
        // The left edge is the centre minus half the wrap width, so the block is centred as a box
        // while its lines stay left-aligned.
        ui.painter.text(ImVec2(std::round(center() - wrap / 2), std::round(y)), font, color, text, wrap);
        y += text_height(text, font, wrap);
    }
    // Puts the next ImGui item of width `w` centred at the column's y.
    void at(float w) { ImGui::SetCursorScreenPos(ImVec2(std::round(center() - w / 2), std::round(y))); }
    void at_left(float x) { ImGui::SetCursorScreenPos(ImVec2(std::round(x), std::round(y))); }
    // Moves y to the bottom of the last ImGui item, so it belongs right after an item placed with
    // at().
    void after_item() { y = ImGui::GetItemRectMax().y; }
};

// Both reboot kinds share the power icon; the final return is reached only for a value outside the
// enum.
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

// ---------------------------------------------------------------------------
// The frame's pieces.

void draw_title_bar(tema::Ui& ui, FrameResult& result) {
    // A fixed, borderless window across the top. The close control only sets result.close; the
    // caller decides what closing means.
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(size.x, kTitleHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, pal::kNavy.vec4());
    ImGui::Begin("ravlon-rubrik", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    const float cy = kTitleHeight / 2;
    const tema::Rect badge{ImVec2(18, cy - 16), ImVec2(50, cy + 16)};
    ui.painter.rect_filled(badge, 7, kTitleBadge);
    tema::paint_text(ui.painter, badge.center(), tema::Anchor::Center, "TQ", Font{Face::Bold, 14.08f}, pal::kWhite);
    tema::paint_text(ui.painter, ImVec2(badge.max.x + 10, cy), tema::Anchor::LeftCenter, "Quarvell fjärrhjälp",
                     Font{Face::Bold, 15}, pal::kWhite);

    // A 32×32 square, 18 px in from the right edge and centred on the bar's height.
    const tema::Rect close{ImVec2(size.x - 18 - 32, cy - 16), ImVec2(size.x - 18, cy + 16)};
    ImGui::SetCursorScreenPos(close.min);
    // Read from the mouse itself: the code field keeps its editor the active
    // item, which would keep an ImGui button from ever being pressed.
    ImGui::Dummy(ImVec2(32, 32));
    // AllowWhenBlockedByActiveItem lets the hover count while the code field holds the active
    // item.
    const bool over = ImGui::IsMouseHoveringRect(close.min, close.max) &&
                      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    if (over && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) result.close = true;
    if (over) {
        ui.painter.rect_filled(close, 6, kCloseHover);
        ImGui::SetTooltip("%s", "Stäng");
    }
    const ImVec2 c = close.center();
    // Two 12 px diagonals crossing at the centre draw the X.
    const ImVec2 a[2] = {ImVec2(c.x - 6, c.y - 6), ImVec2(c.x + 6, c.y + 6)};
    const ImVec2 b[2] = {ImVec2(c.x - 6, c.y + 6), ImVec2(c.x + 6, c.y - 6)};
    ui.painter.polyline(a, false, tema::Stroke{2, pal::kWhite});
    ui.painter.polyline(b, false, tema::Stroke{2, pal::kWhite});
    const Font vf{Face::SemiBold, 12};
    const std::string version(main::kProgramVersion);
    // The version text ends 10 px left of the close square.
    tema::paint_text(ui.painter, ImVec2(close.min.x - 10 - tema::text_width(version, vf), cy),
                     tema::Anchor::LeftCenter, version, vf, kVersionText);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

void draw_footer(tema::Ui& ui) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, size.y - kFooterHeight));
    ImGui::SetNextWindowSize(ImVec2(size.x, kFooterHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, pal::kPaper.vec4());
    ImGui::Begin("ravlon-fotrad", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    tema::centered_caption(ui, tema::Icon::Lock, "Teknikern ser ingenting förrän du har godkänt det.");
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

// A left click on the last item, whoever holds the active item.
bool clicked_on_item() {
    return ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
           ImGui::IsMouseHoveringRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()) &&
           ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
}

// A tenth of the panel height, capped at 28 px: a 200 px panel gives 20, a 500 px panel gives 28.
float top_space(float available) { return std::min(0.1f * available, 28.0f); }

// Clears the acknowledgement, so a new failure shows the field in its error look again, and marks
// the customer as joined before the code is sent.
void send_code(CustomerWindow& w, std::uint32_t code) {
    w.error_acknowledged = false;
    w.shared->modify([](UiState& s) { s.joined = true; });
    send_window_command(w.commands, SessionCommand{SessionCommand::Code{code}});
}

void code_entry_screen(CustomerWindow& w, Column& col, const std::optional<std::string>& error) {
    col.space(col.top);
    col.text("Skriv in koden från supporten", Font{Face::Bold, 22}, pal::kInk);
    col.space(2);
    col.text("Supporten läser upp åtta siffror i telefonen.", Font{Face::Regular, 14}, pal::kCaption);
    col.space(20);
    col.at(tema::code_field_geometry(false).width());
    // The field has its error look only until the customer edits it after a failure.
    const auto field = tema::code_field(col.ui, w.code_text, false, error && !w.error_acknowledged);
    col.after_item();
    // Any typed digit marks the customer as joined. The first edit after a failure acknowledges
    // the error: the field loses its error look while the error box stays.
    if (field.changed) {
        if (!w.code_text.empty()) w.shared->modify([](UiState& s) { s.joined = true; });
        if (error) w.error_acknowledged = true;
    }
    if (error) {
        col.space(14);
        col.at(410);
        tema::error_box(col.ui, 410, *error);
        col.after_item();
    }
    col.space(18);
    col.at(410);
    // The button is enabled only when the field holds a complete code; Enter in the field
    // (submitted) sends the code too.
    const auto button = tema::button(col.ui, error ? "Försök igen" : "Anslut", tema::ButtonKind::Primary, 410, 48,
                                     field.code.has_value());
    if (field.code && (button.clicked || field.submitted)) send_code(w, *field.code);
}

void progress_screen(Column& col, int step) {
    col.space(col.top);
    col.text("Ansluter …", Font{Face::Bold, 22}, pal::kInk);
    col.space(16);
    const float left = col.center() - 160;
    static constexpr std::string_view rows[] = {"Kopplar upp", "Teknikern presenterar sig",
                                                "Du godkänner vad teknikern får göra"};
    for (int i = 0; i < 3; ++i) {
        const tema::Rect marker{ImVec2(left, col.y), ImVec2(left + 28, col.y + 28)};
        const ImVec2 c = marker.center();
        // Rows before `step` show a check, the row at `step` spins, and later rows show their
        // number; step 1 gives a check, a spinner and a "3".
        if (i == step) {
            col.at_left(left);
            tema::spinner(col.ui, 28, pal::kNavy, pal::kSelection);
        } else if (i < step) {
            col.ui.painter.disc(c, 14, pal::kNavy);
            tema::paint_icon(col.ui.painter, tema::Rect{ImVec2(c.x - 8, c.y - 8), ImVec2(c.x + 8, c.y + 8)},
                             tema::Icon::Check, pal::kWhite);
        } else {
            col.ui.painter.circle(c, 13, tema::Stroke{2, pal::kBorder});
            tema::paint_text(col.ui.painter, c, tema::Anchor::Center, std::to_string(i + 1),
                             Font{Face::SemiBold, 13}, pal::kDisabledText);
        }
        const Font f{i == step ? Face::Bold : Face::Regular, 16};
        tema::paint_text(col.ui.painter, ImVec2(marker.max.x + 14, c.y), tema::Anchor::LeftCenter, rows[i], f,
                         i > step ? pal::kCaption : pal::kInk);
        col.y = marker.max.y;
        // An 18 px connector joins each marker to the next; the third row has none.
        if (i < 2) {
            col.ui.painter.rect_filled(tema::Rect{ImVec2(left + 13, col.y), ImVec2(left + 15, col.y + 18)}, 0,
                                       pal::kSeparator);
            col.y += 18;
        }
    }
}

void reconnecting_screen(CustomerWindow& w, Column& col, Instant deadline) {
    // Clamped at zero, so a passed deadline shows 0:00 rather than a negative count.
    const auto remaining = std::max(deadline - w.now(), Instant::duration::zero());
    const double seconds = std::chrono::duration<double>(remaining).count();
    // A repaint every second keeps the countdown moving.
    tema::request_repaint(1.0);
    col.space(col.top);
    col.at(56);
    tema::icon_tile(col.ui, tema::Icon::Retry, 56, kAmberTile, pal::kWarningText);
    col.after_item();
    col.space(12);
    col.text("Förbindelsen till teknikern bröts", Font{Face::Bold, 21}, pal::kInk);
    col.space(4);
    col.text("Vi försöker återansluta automatiskt.\nDu behöver inte göra något.", Font{Face::Regular, 15},
             pal::kCaption);
    col.space(10);
    const std::string count = countdown_text(static_cast<std::int64_t>(seconds));
    const Font big{Face::Bold, 40}, small{Face::Regular, 15};
    const float cw = tema::text_width(count, big), kw = tema::text_width("kvar", small);
    // The count and "kvar" are centred as one group, with 8 px between them.
    const float x = col.center() - (cw + 8 + kw) / 2;
    const float h = text_height("0", big, 0);
    col.ui.painter.text(ImVec2(std::round(x), col.y), big, pal::kInk, count);
    // Places "kvar" so its bottom sits 6 px above the bottom of the big count's line.
    col.ui.painter.text(ImVec2(std::round(x + cw + 8), col.y + h - text_height("k", small, 0) - 6), small,
                        pal::kCaption, "kvar");
    col.space(h + 6);
    col.at(260);
    // The fill is the seconds left over 1800, so 30 minutes fills the bar; 900 s left gives 0.5.
    tema::progress_bar(col.ui, 260, 6, static_cast<float>(seconds / 1800.0), kAmberBar, pal::kSeparator);
    col.after_item();
    col.space(18);
    const float bw = tema::text_width("Avbryt", tema::button_font(tema::ButtonKind::Secondary, 44)) + 56;
    col.at(bw);
    if (tema::text_button(col.ui, "Avbryt", tema::ButtonKind::Secondary, 44, 28).clicked)
        send_window_command(w.commands, SessionCommand{SessionCommand::Cancel{}});
}

void updating_screen(Column& col, const std::string& version) {
    col.space(col.top);
    col.at(56);
    tema::spinner(col.ui, 56, pal::kNavy, pal::kSeparator);
    col.after_item();
    col.space(16);
    col.text("Hämtar senaste versionen", Font{Face::Bold, 21}, pal::kInk);
    col.space(4);
    col.text("Programmet startar om av sig självt om en stund.\nDu behöver inte göra något.",
             Font{Face::Regular, 15}, pal::kCaption);
    col.space(14);
    const std::string chip = "Version " + version;
    // The chip is as wide as its text at 13 px plus 24 px of margin.
    col.at(tema::text_width(chip, Font{Face::Regular, 13}) + 24);
    tema::chip(col.ui, tema::kNoIcon, chip, pal::kNavy, kSoftBlue, false);
}

void too_old_screen(Column& col) {
    col.space(col.top);
    col.at(64);
    tema::icon_tile(col.ui, tema::Icon::Download, 64, kSoftBlue, pal::kNavy);
    col.after_item();
    col.space(16);
    col.text("Ladda ner RAVLON på nytt", Font{Face::Bold, 21}, pal::kInk);
    col.space(6);
    col.wrapped("Den här versionen av RAVLON är för gammal och kan inte användas längre. Ladda ner programmet på "
                "nytt, starta det och skriv in koden från supporten.",
                Font{Face::Regular, 15}, pal::kCaption, 360);
    col.space(20);
    col.at(260);
    tema::button(col.ui, "Ladda ner RAVLON", tema::ButtonKind::Primary, 260, 48, true);
}

// A white card's frame behind content of known height.
void card(tema::Ui& ui, float left, float top, float width, float height) {
    const tema::Rect r{ImVec2(left, top), ImVec2(left + width, top + height)};
    ui.painter.rect_filled(r, 14, pal::kWhite);
    ui.painter.rect_stroke(r, 14, tema::Stroke{1, pal::kSeparator});
}

void consent_card(CustomerWindow& w, Column& col, const UiState& s, float left, float width) {
    const PendingConsent& q = s.pending_consents.front();
    std::vector<ConsentKind> pending;
    for (const auto& p : s.pending_consents) pending.push_back(p.kind);
    const auto counter = question_counter(pending, w.answered_kinds);
    const Font qf{Face::Bold, 18}, ef{Face::Regular, 14}, cf{Face::Bold, 12};
    // The inner width leaves 20 px of padding on each side; the text column also leaves room for
    // the 44 px icon and a 14 px gap.
    const float inner = width - 40;
    const float text_w = inner - 44 - 14;
    const std::string_view expl = consent_explanation(q.kind);
    const float qh = text_height(q.question, qf, text_w), eh = text_height(expl, ef, text_w);
    const float counter_h = counter ? text_height("F", cf, 0) + 8 : 0;
    // The row is at least as tall as the icon tile.
    const float row_h = std::max(44.0f, qh + 4 + eh);
    // Sums top padding 20, the optional counter line, the row, an 18 px gap, the 46 px buttons and
    // bottom padding 20; with no counter and a 44 px row that is 148.
    const float height = 20 + counter_h + row_h + 18 + 46 + 20;
    card(col.ui, left, col.y, width, height);
    float y = col.y + 20;
    const float x = left + 20;
    if (counter) {
        col.ui.painter.text(ImVec2(x, y), cf, pal::kCaption,
                            "FRÅGA " + std::to_string(counter->number) + " AV " + std::to_string(counter->total));
        y += counter_h;
    }
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    tema::icon_tile(col.ui, consent_icon(q.kind), 44, kSoftBlue, pal::kNavy);
    col.ui.painter.text(ImVec2(x + 58, y), qf, pal::kInk, q.question, text_w);
    col.ui.painter.text(ImVec2(x + 58, y + qh + 4), ef, pal::kCaption, expl, text_w);
    y += row_h + 18;
    // Two equal buttons with 10 px between them fill the inner width.
    const float bw = (inner - 10) / 2;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const bool yes = tema::button(col.ui, "Tillåt", tema::ButtonKind::Primary, bw, 46, true).clicked;
    ImGui::SetCursorScreenPos(ImVec2(x + bw + 10, y));
    const bool no = tema::button(col.ui, "Nej", tema::ButtonKind::Secondary, bw, 46, true).clicked;
    col.y += height;
    // A click is sent only when the pending list differs from the one already answered, so clicks
    // in the frames before the session removes the question do not answer it twice.
    if ((yes || no) && w.answered_questions != s.pending_consents) {
        w.answered_questions = s.pending_consents;
        // answered_kinds feeds question_counter, so the numbering carries on past questions
        // already answered.
        w.answered_kinds.push_back(q.kind);
        send_window_command(w.commands, SessionCommand{SessionCommand::ConsentAnswer{q.kind, yes}});
    }
}

void granted_list(Column& col, const std::vector<ConsentKind>& granted, float left, float width) {
    const Font f{Face::Regular, 13};
    col.ui.painter.text(ImVec2(left, col.y), f, pal::kCaption, "Du har godkänt:");
    col.y += text_height("D", f, 0) + 6;
    float x = left;
    for (auto kind : granted) {
        const std::string_view name = consent_name(kind);
        // The chip is its text, an icon and margins wide.
        const float cw = tema::text_width(name, f) + 40;
        // A chip that would overflow starts a new 30 px row unless it is first in its row, so a
        // chip wider than the panel still gets drawn.
        if (x > left && x + cw > left + width) {
            x = left;
            col.y += 30;
        }
        ImGui::SetCursorScreenPos(ImVec2(x, col.y));
        tema::chip(col.ui, static_cast<std::uint8_t>(tema::Icon::Check), name, pal::kNavy, kSoftBlue, false);
        // The next chip starts 6 px after the one just drawn.
        x = ImGui::GetItemRectMax().x + 6;
    }
    col.y += 30;
}

void session_screen(CustomerWindow& w, Column& col, const UiState& s) {
    const float left = col.left, width = col.width;
    col.space(12);
    // Header card.
    const std::string name = technician_name(s.operator_name);
    const std::string second = header_line(s.organization, s.case_reference);
    const Font nf{Face::Bold, 17}, sf{Face::Regular, 13};
    const float height = 16 + 48 + 16;
    card(col.ui, left, col.y, width, height);
    const ImVec2 disc(left + 16 + 24, col.y + 16 + 24);
    col.ui.painter.disc(disc, 24, pal::kNavy);
    tema::paint_text(col.ui.painter, disc, tema::Anchor::Center, initials(s.operator_name), Font{Face::Bold, 17.28f},
                     pal::kWhite);
    const float tx = left + 16 + 48 + 12;
    // The name line and the optional second line are centred as a pair on the disc's centre.
    const float nh = text_height("A", nf, 0), sh = second.empty() ? 0 : text_height("A", sf, 0) + 2;
    const float ty = disc.y - (nh + sh) / 2;
    col.ui.painter.text(ImVec2(tx, ty), nf, pal::kInk, name + " vill hjälpa dig", width - (tx - left) - 16);
    if (!second.empty()) col.ui.painter.text(ImVec2(tx, ty + nh + 2), sf, pal::kCaption, second);
    col.y += height + 12;

    // While questions are pending, the consent card takes the place of the waiting or presenting
    // status, with granted kinds listed under it.
    if (!s.pending_consents.empty()) {
        consent_card(w, col, s, left, width);
        if (!s.granted_consents.empty()) {
            col.space(12);
            granted_list(col, s.granted_consents, left, width);
        }
        return;
    }
    col.space(36);
    if (s.presenting) {
        col.at(32);
        tema::icon(col.ui, tema::Icon::Monitor, 32, pal::kNavy);
        col.after_item();
        col.space(10);
        col.text(name + " visar sin skärm för dig", Font{Face::Regular, 15}, pal::kCaption);
    } else {
        col.at(32);
        tema::spinner(col.ui, 32, pal::kNavy, pal::kSelection);
        col.after_item();
        col.space(10);
        col.text("Väntar på teknikern …", Font{Face::Regular, 15}, pal::kCaption);
    }
    if (!s.granted_consents.empty()) {
        col.space(24);
        granted_list(col, s.granted_consents, left, width);
    }
}

void ended_screen(CustomerWindow& w, Column& col, const std::string& reason, FrameResult& result) {
    col.space(col.top);
    const ImVec2 c(col.center(), col.y + 28);
    col.ui.painter.disc(c, 28, kSoftBlue);
    tema::paint_icon(col.ui.painter, tema::Rect{ImVec2(c.x - 14, c.y - 14), ImVec2(c.x + 14, c.y + 14)},
                     tema::Icon::Check, pal::kNavy);
    col.space(56 + 12);
    col.text("Sessionen är avslutad", Font{Face::Bold, 21}, pal::kInk);
    col.space(4);
    col.text(reason + "\nIngen ser längre din skärm.", Font{Face::Regular, 15}, pal::kCaption);
    col.space(16);
    col.at(col.width);
    const bool stang = tema::button(col.ui, "Stäng", tema::ButtonKind::Primary, col.width, 46, true).clicked;
    // The new-code field below keeps its editor the active item, so the
    // button's own press may never register: the mouse is read as well.
    if (stang || clicked_on_item()) result.close = true;
    col.after_item();
    // The new-code card appears only when the window offers one.
    if (!w.new_code_offer) return;
    col.space(16);
    const auto g = tema::code_field_geometry(true);
    // The card's height is 16 px of padding, the heading line, an 8 px gap, the taller of the code
    // box and the 40 px button, and 16 px of padding.
    const float height = 16 + text_height("H", Font{Face::SemiBold, 14}, 0) + 8 + std::max(g.box_height, 40.0f) + 16;
    card(col.ui, col.left, col.y, col.width, height);
    col.ui.painter.text(ImVec2(col.left + 16, col.y + 16), Font{Face::SemiBold, 14}, pal::kInk,
                        "Har du fått en ny kod?");
    const float row_y = col.y + 16 + text_height("H", Font{Face::SemiBold, 14}, 0) + 8;
    ImGui::SetCursorScreenPos(ImVec2(col.left + 16, row_y));
    const auto field = tema::code_field(col.ui, w.code_text, true, false);
    // Anslut sits 16 px in from the card's right edge and is 90 px wide.
    ImGui::SetCursorScreenPos(ImVec2(col.left + col.width - 16 - 90, row_y));
    const bool complete = field.code.has_value();
    const bool clicked = tema::button(col.ui, "Anslut", complete ? tema::ButtonKind::Primary : tema::ButtonKind::Secondary,
                                      90, 40, complete)
                             .clicked;
    col.y += height;
    if (field.code && (clicked || field.submitted)) send_code(w, *field.code);
}

void file_offer_dialog(CustomerWindow& w, tema::Ui& ui, const UiState& s) {
    const FileOffer& offer = *s.file_offer;
    ImGui::OpenPopup("ravlon-filfraga");
    const auto modal = tema::modal("ravlon-filfraga");
    if (!modal.begin()) return;
    const ImVec2 o = ImGui::GetCursorScreenPos();
    const Font tf{Face::Bold, 18};
    tema::icon_tile(ui, tema::Icon::Download, 44, kSoftBlue, pal::kNavy);
    ui.painter.text(ImVec2(o.x + 56, o.y + 2), tf, pal::kInk, technician_name(s.operator_name) + " vill skicka en fil till dig",
                    340 - 56);
    // The file box starts 14 px below the taller of the 44 px icon tile and the wrapped title.
    float y = o.y + std::max(44.0f, text_height(technician_name(s.operator_name) + " vill skicka en fil till dig", tf, 284)) + 14;
    const Font nf{Face::SemiBold, 15}, zf{Face::Regular, 13};
    const float nh = text_height(offer.name, nf, 340 - 28 - 34);
    const float ch = 12 + std::max(22.0f, nh + 2 + text_height("1", zf, 0)) + 12;
    const tema::Rect box{ImVec2(o.x, y), ImVec2(o.x + 340, y + ch)};
    ui.painter.rect_filled(box, 10, pal::kPaper);
    ui.painter.rect_stroke(box, 10, tema::Stroke{1, pal::kSeparator});
    tema::paint_icon(ui.painter, tema::Rect{ImVec2(o.x + 14, y + 12), ImVec2(o.x + 36, y + 34)}, tema::Icon::Document,
                     pal::kCaption);
    ui.painter.text(ImVec2(o.x + 48, y + 12), nf, pal::kInk, offer.name, 340 - 28 - 34);
    ui.painter.text(ImVec2(o.x + 48, y + 12 + nh + 2), zf, pal::kCaption, size_text(offer.size_bytes));
    y += ch + 18;
    const float bw = (340 - 10) / 2.0f;
    ImGui::SetCursorScreenPos(ImVec2(o.x, y));
    const bool accept = tema::button(ui, "Ta emot", tema::ButtonKind::Primary, bw, 46, true).clicked;
    ImGui::SetCursorScreenPos(ImVec2(o.x + bw + 10, y));
    const bool refuse = tema::button(ui, "Nej tack", tema::ButtonKind::Secondary, bw, 46, true).clicked;
    // answered_offer holds the offer already answered, and draw_window clears it once no offer
    // remains, so each offer is answered once.
    if ((accept || refuse) && w.answered_offer != s.file_offer) {
        w.answered_offer = s.file_offer;
        send_window_command(w.commands, SessionCommand{SessionCommand::FileAnswer{accept}});
    }
    ImGui::EndPopup();
}

void central_panel(CustomerWindow& w, tema::Ui& ui, const UiState& s, bool footer, FrameResult& result) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const float bottom = footer ? size.y - kFooterHeight : size.y;
    ImGui::SetNextWindowPos(ImVec2(0, kTitleHeight));
    ImGui::SetNextWindowSize(ImVec2(size.x, bottom - kTitleHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, pal::kPaper.vec4());
    ImGui::Begin("ravlon-mitt", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    const float margin = 20;
    // The column spans the width less 20 px margins on each side and starts right under the title
    // bar; its top space comes from the panel height.
    Column col{ui, margin, size.x - 2 * margin, kTitleHeight, top_space(bottom - kTitleHeight)};
    switch (screen_for(s)) {
    case Screen::CodeEntry: {
        std::optional<std::string> error;
        // A failed state's message becomes the error shown with the code field.
        if (auto* f = std::get_if<WindowState::Failed>(&s.window_state.kind)) error = f->message;
        code_entry_screen(w, col, error);
        break;
    }
    case Screen::Connecting: progress_screen(col, 0); break;
    case Screen::Introducing: progress_screen(col, 1); break;
    case Screen::Reconnecting: reconnecting_screen(w, col, *s.reconnect_deadline); break;
    case Screen::Updating: updating_screen(col, std::get<WindowState::Updating>(s.window_state.kind).version); break;
    case Screen::TooOld: too_old_screen(col); break;
    case Screen::Session: session_screen(w, col, s); break;
    case Screen::Ended: ended_screen(w, col, std::get<WindowState::Ended>(s.window_state.kind).reason, result); break;
    }
    // The file-offer modal is drawn over whichever screen is shown, but only in session.
    if (std::holds_alternative<WindowState::InSession>(s.window_state.kind) && s.file_offer)
        file_offer_dialog(w, ui, s);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

// The protection: while the customer's own answer is on screen no injected
// click or key reaches the window; otherwise clicks anywhere in it do.
void refresh_protection(CustomerWindow& w, const UiState& s) {
    // Does nothing when no setter is given.
    if (!w.protection.set) return;
    const bool asking = question_shown(s, w.switch_dialog_open);
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    // Turns a size into whole pixels: 0 for non-positive or NaN values, at most 65535.
    auto whole = [](float v) {
        if (!(v > 0)) return 0;
        return v >= 65535.0f ? 65535 : static_cast<int>(v);
    };
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    std::optional<std::pair<int, int>> area;
    // While no question is shown, clicks are let through on the whole window, in framebuffer
    // pixels; while one is shown, no area is given.
    if (!asking) area = std::pair{whole(size.x * scale.x), whole(size.y * scale.y)};
    const bool changed = w.keys_allowed != !asking;
    w.keys_allowed = !asking;
    w.protection.set(!asking, area);
    const Instant now = w.now();
    // The own windows are marked again when the key setting flips, on the first call, and
    // otherwise at most once a second.
    if (changed || !w.last_marked || now - *w.last_marked >= std::chrono::seconds(1)) {
        w.last_marked = now;
        if (w.protection.mark) w.protection.mark();
    }
}

void take_dropped(CustomerWindow& w, const UiState& s, const std::vector<std::string>& dropped) {
    // Dropped paths are used only once file transfer has been granted. Each non-empty absolute
    // path becomes a SendFile command, and others are skipped with a debug log.
    if (dropped.empty()) return;
    const bool granted = std::find(s.granted_consents.begin(), s.granted_consents.end(), ConsentKind::FileTransfer) !=
                         s.granted_consents.end();
    if (!granted) {
        LOG_INFO(kLogTarget, "kunden släppte filer utan att filöverföring godkänts");
        return;
    }
    for (const auto& path : dropped) {
        if (!path.empty() && std::filesystem::path(path).is_absolute()) {
            LOG_INFO(kLogTarget, "kunden skickar en fil", rlog::field("fil", path));
            send_window_command(w.commands, SessionCommand{SessionCommand::SendFile{path}});
        } else {
            LOG_DEBUG(kLogTarget, "släppt objekt utan sökväg, hoppas över", rlog::field("path", path));
        }
    }
}

}  // namespace

// Connecting with a reconnect deadline is Reconnecting. Failed shows TooOld when the client is too
// old, and otherwise the code entry with its error. InSession stays on the introduction step until
// the operator name is non-blank.
Screen screen_for(const UiState& s) {
    return std::visit(
        [&](const auto& v) -> Screen {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, WindowState::CodeEntry>) return Screen::CodeEntry;
            if constexpr (std::is_same_v<T, WindowState::Updating>) return Screen::Updating;
            if constexpr (std::is_same_v<T, WindowState::Connecting>)
                return s.reconnect_deadline ? Screen::Reconnecting : Screen::Connecting;
            if constexpr (std::is_same_v<T, WindowState::Failed>)
                return s.client_too_old ? Screen::TooOld : Screen::CodeEntry;
            if constexpr (std::is_same_v<T, WindowState::InSession>)
                return trimmed(s.operator_name).empty() ? Screen::Introducing : Screen::Session;
            if constexpr (std::is_same_v<T, WindowState::Ended>) return Screen::Ended;
        },
        s.window_state.kind);
}

// The footer is shown on code entry, after a failure and on a first connection, but not while
// reconnecting or later.
bool footer_shown(const UiState& s) {
    const auto& k = s.window_state.kind;
    return std::holds_alternative<WindowState::CodeEntry>(k) || std::holds_alternative<WindowState::Failed>(k) ||
           (std::holds_alternative<WindowState::Connecting>(k) && !s.reconnect_deadline);
}

// Minutes and two-digit seconds, with negatives shown as 0:00; 125 gives "2:05" and 3600 gives
// "60:00".
std::string countdown_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return buf;
}

// Upper-cased first characters of the first two words, split on ASCII whitespace: "ab cd ef" gives
// "AB", "ärla" gives "Ä" and a blank name gives "?".
std::string initials(std::string_view name) {
    std::string out;
    int words = 0;
    std::size_t i = 0;
    bool in_word = false;
    while (i < name.size() && words < 2) {
        const std::size_t at = i;
        const auto ch = next_char(name, i);
        const bool space = ch.size() == 1 && std::string_view(" \t\r\n\f\v").find(ch[0]) != std::string_view::npos;
        if (space) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
            out += upper(name.substr(at, ch.size()));
        }
    }
    return out.empty() ? "?" : out;
}

// done counts the answered kinds other than the front question's kind. total adds each pending
// kind that is the front kind or not yet answered. With answered {View} and pending {Control,
// Clipboard}, done is 1 and total is 3, giving "FRÅGA 2 AV 3"; a total below 2 gives no counter.
std::optional<QuestionCounter> question_counter(const std::vector<ConsentKind>& pending,
                                                const std::vector<ConsentKind>& answered) {
    if (pending.empty()) return std::nullopt;
    const ConsentKind k = pending.front();
    const int done = static_cast<int>(std::count_if(answered.begin(), answered.end(), [&](auto a) { return a != k; }));
    int total = done;
    for (auto p : pending)
        if (p == k || std::find(answered.begin(), answered.end(), p) == answered.end()) ++total;
    if (total < 2) return std::nullopt;
    return QuestionCounter{done + 1, total};
}

// The organization is used only when it is not blank, followed by "Ärende <ref>" joined with " ·
// ". With both missing the result is empty, which hides the header's second line.
std::string header_line(std::string_view organization, const std::optional<std::string>& case_reference) {
    std::string out;
    if (!trimmed(organization).empty()) out = std::string(organization);
    if (case_reference) {
        if (!out.empty()) out += " · ";
        out += "Ärende " + *case_reference;
    }
    return out;
}

std::string size_text(std::uint64_t bytes) {
    char buf[48];
    // Below 1024 the count is in bytes; below 1048576 it is in whole KB, truncated, so 2047 gives
    // "1 KB".
    if (bytes < 1024) return std::to_string(bytes) + " byte";
    if (bytes < 1048576) return std::to_string(bytes / 1024) + " KB";
    // Formatted by hand so that no locale puts a comma in.
    auto one_decimal = [&](std::uint64_t unit, const char* suffix) {
        // Rounds to the nearest tenth: 1624064 bytes gives (16240640 + 524288) / 1048576 = 15,
        // printed as "1.5 MB".
        const std::uint64_t tenths = (bytes * 10 + unit / 2) / unit;
        std::snprintf(buf, sizeof buf, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10), suffix);
        return std::string(buf);
    };
    if (bytes < 1073741824ull) return one_decimal(1048576ull, "MB");
    return one_decimal(1073741824ull, "GB");
}

std::string technician_name(std::string_view name) {
    // A blank name falls back to "Teknikern"; a non-blank one is returned untrimmed.
    return trimmed(name).empty() ? std::string("Teknikern") : std::string(name);
}

// One customer-facing line per kind; the empty return is only for values outside the enum.
std::string_view consent_explanation(ConsentKind kind) {
    switch (kind) {
    case ConsentKind::View:
        return "Du ser hela tiden en röd markering när skärmen delas, och kan avbryta med ett klick.";
    case ConsentKind::Control: return "Du kan avsluta när som helst med Avbryt.";
    case ConsentKind::Clipboard: return "Det du kopierar kan klistras in hos teknikern, och tvärtom.";
    case ConsentKind::FileTransfer:
        return "Du får frågan innan en fil tas emot, och kan själv dra hit filer för att skicka.";
    case ConsentKind::SurviveReboot:
        return "Programmet kopplar då upp mot samma tekniker igen när datorn startat. Det gäller en omstart, sedan "
               "tas det bort.";
    case ConsentKind::AllowRestart:
        return "Du behöver då inte svara på något mer om teknikern måste starta om datorn. Programmet kopplar upp "
               "mot samma tekniker igen när datorn startat.";
    }
    return {};
}

std::string_view consent_name(ConsentKind kind) {
    switch (kind) {
    case ConsentKind::View: return "Se skärmen";
    case ConsentKind::Control: return "Styra";
    case ConsentKind::Clipboard: return "Urklipp";
    case ConsentKind::FileTransfer: return "Filer";
    case ConsentKind::SurviveReboot: return "Efter omstart";
    case ConsentKind::AllowRestart: return "Får starta om";
    }
    return {};
}

// A question counts as shown when consents are pending, when a file offer exists in session, or
// when the switch dialog is open; this is what turns the protection on.
bool question_shown(const UiState& s, bool switch_dialog_open) {
    const bool in_session = std::holds_alternative<WindowState::InSession>(s.window_state.kind);
    return !s.pending_consents.empty() || (in_session && s.file_offer.has_value()) || switch_dialog_open;
}

// set replaces the allowed areas under the settings mutex, with one rectangle from (0,0) of the
// given size or none, and stores keys_allowed apart from them. mark tags this process's windows by
// its pid.
Protection system_protection() {
    Protection p;
    p.set = [](bool keys_allowed, std::optional<std::pair<int, int>> area) {
        auto& settings = ravlon_input::input::protection_settings();
        {
            std::lock_guard lock(settings.mutex);
            settings.areas.clear();
            if (area) settings.areas.push_back({0, 0, area->first, area->second});
        }
        settings.keys_allowed.store(keys_allowed);
    };
    p.mark = [] { ravlon_input::input::mark_own_windows(static_cast<std::int32_t>(::getpid())); };
    return p;
}

FrameResult draw_window(CustomerWindow& w, const std::vector<std::string>& dropped) {
    // The clock and animations want a frame at least every 100 ms.
    tema::request_repaint(0.1);
    // One snapshot serves the whole frame, so every screen and the protection see the same state.
    const UiState s = w.shared->snapshot();
    // With no questions pending, the answered state is cleared, so a later round counts from one.
    // When the pending list differs from the one answered, the guard is dropped so the new front
    // question can be answered.
    if (s.pending_consents.empty()) {
        w.answered_kinds.clear();
        w.answered_questions.reset();
    } else if (w.answered_questions && *w.answered_questions != s.pending_consents) {
        w.answered_questions.reset();
    }
    if (!s.file_offer) w.answered_offer.reset();
    // The typed code is cleared once in session, so the new-code field starts empty after the
    // session ends.
    if (std::holds_alternative<WindowState::InSession>(s.window_state.kind)) w.code_text.clear();
    take_dropped(w, s, dropped);

    FrameResult result;
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    // The title bar, footer and panel are drawn in that order, and the protection is refreshed
    // last from the same snapshot.
    const bool footer = footer_shown(s);
    draw_title_bar(ui, result);
    if (footer) draw_footer(ui);
    central_panel(w, ui, s, footer, result);
    refresh_protection(w, s);
    return result;
}

}  // namespace ravlon_guest::ui
