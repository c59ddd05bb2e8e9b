#include "fonster/kundfonster.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <thread>

#include <imgui.h>

#include "program.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_input/skydd.hpp"
#include "ravlon_plattform/oppna.hpp"
#include "ravlon_proto/kod.hpp"
#include "ravlon_tema/renderarval.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_guest::ui {
namespace {

namespace rlog = ravlon_grund::log;
namespace tema = ravlon_tema::tema;
namespace pal = ravlon_tema::tema::palette;
using tema::Face;
using tema::Font;

constexpr std::string_view kLogTarget = "ravlon_guest::ui";
constexpr float kTitleHeight = 56;
constexpr float kFooterHeight = 46;
constexpr tema::Color kSoftBlue = tema::rgb(0xE8ECF5);
constexpr tema::Color kAmberTile = tema::rgb(0xFCEFD9);
constexpr tema::Color kAmberBar = tema::rgb(0xC2690A);
constexpr tema::Color kVersionText = tema::rgb(0x9AA8CC);
constexpr tema::Color kTitleBadge = tema::rgb(0xD10A1E);
constexpr tema::Color kCloseHover = tema::from_premultiplied(28, 28, 28, 28);
constexpr tema::Color kStripFill = tema::rgb(0x13234B);
constexpr tema::Color kStripDimmed = tema::rgb(0x2A2E37);
constexpr tema::Color kNoteColor = tema::rgb(0x9AA8CC);
constexpr tema::Color kNoteDimmed = tema::rgb(0xB7BCC6);
constexpr tema::Color kPresentBlue = tema::rgb(0x8FB0FF);
constexpr tema::Color kRecordRed = tema::rgb(0xFF3B4E);
constexpr tema::Color kAmber = tema::rgb(0xF4B740);
constexpr tema::Color kOnDarkChip = tema::from_premultiplied(26, 26, 26, 26);
constexpr tema::Color kOnDarkTrack = tema::from_premultiplied(38, 38, 38, 38);
namespace skal = ravlon_fonster::skal;
using namespace std::chrono_literals;

std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// One UTF-8 character from `s` at `i`, advancing `i`.
std::string_view next_char(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    n = std::min(n, s.size() - i);
    auto out = s.substr(i, n);
    i += n;
    return out;
}

// The upper case of one character: ASCII and Latin-1 by rule, ß to "SS"
// (the full mapping gives two letters); others are left as they are.
std::string upper(std::string_view ch) {
    if (ch.size() == 1) {
        char c = ch[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return std::string(1, c);
    }
    if (ch == "\xC3\x9F") return "SS";
    if (ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC3) {
        const auto c = static_cast<unsigned char>(ch[1]);
        // à..þ except ÷ map to À..Þ.
        if (c >= 0xA0 && c <= 0xBE && c != 0xB7) return std::string{ch[0], static_cast<char>(c - 0x20)};
        if (c == 0xBF) return "\xC5\xB8";  // ÿ → Ÿ
    }
    return std::string(ch);
}

float text_height(std::string_view text, Font font, float wrap) {
    ImFont* f = tema::find_font(font);
    return f->CalcTextSizeA(font.size, 1e9f, wrap, text.data(), text.data() + text.size()).y;
}

// A column of items centred in a panel, placed by measuring them first.
struct Column {
    tema::Ui& ui;
    float left;
    float width;
    float y;
    float top = 0;  // the screen's top space

    void space(float h) { y += h; }
    float center() const { return left + width / 2; }
    // Lines split at '\n', each centred.
    void text(std::string_view text, Font font, tema::Color color) {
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
        ui.painter.text(ImVec2(std::round(center() - wrap / 2), std::round(y)), font, color, text, wrap);
        y += text_height(text, font, wrap);
    }
    // Puts the next ImGui item of width `w` centred at the column's y.
    void at(float w) { ImGui::SetCursorScreenPos(ImVec2(std::round(center() - w / 2), std::round(y))); }
    void at_left(float x) { ImGui::SetCursorScreenPos(ImVec2(std::round(x), std::round(y))); }
    void after_item() { y = ImGui::GetItemRectMax().y; }
};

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

bool granted(const UiState& s, ConsentKind kind) {
    return std::find(s.granted_consents.begin(), s.granted_consents.end(), kind) != s.granted_consents.end();
}

bool in_session(const UiState& s) { return std::holds_alternative<WindowState::InSession>(s.window_state.kind); }

// An area the window is moved by: a press on it (not on `besides`) that
// starts to drag hands the move to the native window.
void drag_area(CustomerWindow& w, skal::NativeWindow& native, const tema::Rect& area,
               std::initializer_list<tema::Rect> besides) {
    const ImVec2 m = ImGui::GetIO().MousePos;
    auto inside = [&](const tema::Rect& r) { return m.x >= r.min.x && m.x < r.max.x && m.y >= r.min.y && m.y < r.max.y; };
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && inside(area) && !ImGui::IsAnyItemHovered() &&
        std::none_of(besides.begin(), besides.end(), inside) && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
        w.drag_armed = true;
    if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) w.drag_armed = false;
    if (w.drag_armed && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 3.0f)) {
        w.drag_armed = false;
        native.start_drag();
    }
}

void draw_title_bar(CustomerWindow& w, skal::NativeWindow& native, tema::Ui& ui, FrameResult& result) {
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

    const tema::Rect close{ImVec2(size.x - 18 - 32, cy - 16), ImVec2(size.x - 18, cy + 16)};
    ImGui::SetCursorScreenPos(close.min);
    // Read from the mouse itself: the code field keeps its editor the active
    // item, which would keep an ImGui button from ever being pressed.
    ImGui::Dummy(ImVec2(32, 32));
    const bool over = ImGui::IsMouseHoveringRect(close.min, close.max) &&
                      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    if (over && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) result.close = true;
    if (over) {
        ui.painter.rect_filled(close, 6, kCloseHover);
        ImGui::SetTooltip("%s", "Stäng");
    }
    const ImVec2 c = close.center();
    const ImVec2 a[2] = {ImVec2(c.x - 6, c.y - 6), ImVec2(c.x + 6, c.y + 6)};
    const ImVec2 b[2] = {ImVec2(c.x - 6, c.y + 6), ImVec2(c.x + 6, c.y - 6)};
    ui.painter.polyline(a, false, tema::Stroke{2, pal::kWhite});
    ui.painter.polyline(b, false, tema::Stroke{2, pal::kWhite});
    const Font vf{Face::SemiBold, 12};
    const std::string version(main::kProgramVersion);
    tema::paint_text(ui.painter, ImVec2(close.min.x - 10 - tema::text_width(version, vf), cy),
                     tema::Anchor::LeftCenter, version, vf, kVersionText);
    drag_area(w, native, tema::Rect{ImVec2(0, 0), ImVec2(size.x, kTitleHeight)}, {close});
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

float top_space(float available) { return std::min(0.1f * available, 28.0f); }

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
    const auto field = tema::code_field(col.ui, w.code_text, false, error && !w.error_acknowledged);
    col.after_item();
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
        if (i < 2) {
            col.ui.painter.rect_filled(tema::Rect{ImVec2(left + 13, col.y), ImVec2(left + 15, col.y + 18)}, 0,
                                       pal::kSeparator);
            col.y += 18;
        }
    }
}

void reconnecting_screen(CustomerWindow& w, Column& col, Instant deadline, std::chrono::seconds window) {
    const auto remaining = std::max(deadline - w.now(), Instant::duration::zero());
    const double seconds = std::chrono::duration<double>(remaining).count();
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
    const float x = col.center() - (cw + 8 + kw) / 2;
    const float h = text_height("0", big, 0);
    col.ui.painter.text(ImVec2(std::round(x), col.y), big, pal::kInk, count);
    col.ui.painter.text(ImVec2(std::round(x + cw + 8), col.y + h - text_height("k", small, 0) - 6), small,
                        pal::kCaption, "kvar");
    col.space(h + 6);
    col.at(260);
    tema::progress_bar(col.ui, 260, 6, static_cast<float>(seconds / std::max(1.0, static_cast<double>(window.count()))), kAmberBar, pal::kSeparator);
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
    col.at(tema::text_width(chip, Font{Face::Regular, 13}) + 24);
    tema::chip(col.ui, tema::kNoIcon, chip, pal::kNavy, kSoftBlue, false);
}

void too_old_screen(CustomerWindow& w, Column& col) {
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
    if (tema::button(col.ui, "Ladda ner RAVLON", tema::ButtonKind::Primary, 260, 48, true).clicked && w.open_download)
        w.open_download(w.download_address);
    col.after_item();
    col.space(10);
    // The address itself, so that the customer can type it elsewhere.
    col.text(w.download_address, Font{Face::Regular, 12}, pal::kCaption);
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
    const float inner = width - 40;
    const float text_w = inner - 44 - 14;
    const std::string_view expl = consent_explanation(q.kind);
    const float qh = text_height(q.question, qf, text_w), eh = text_height(expl, ef, text_w);
    const float counter_h = counter ? text_height("F", cf, 0) + 8 : 0;
    const float row_h = std::max(44.0f, qh + 4 + eh);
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
    const float bw = (inner - 10) / 2;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const bool yes = tema::button(col.ui, "Tillåt", tema::ButtonKind::Primary, bw, 46, true).clicked;
    ImGui::SetCursorScreenPos(ImVec2(x + bw + 10, y));
    const bool no = tema::button(col.ui, "Nej", tema::ButtonKind::Secondary, bw, 46, true).clicked;
    col.y += height;
    if ((yes || no) && w.answered_questions != s.pending_consents) {
        w.answered_questions = s.pending_consents;
        w.answered_kinds.push_back(q.kind);
        send_window_command(w.commands, SessionCommand{SessionCommand::ConsentAnswer{q.kind, yes}});
    }
}

void granted_list(CustomerWindow& w, Column& col, const std::vector<ConsentKind>& granted, float left, float width) {
    const Font f{Face::Regular, 13};
    col.ui.painter.text(ImVec2(left, col.y), f, pal::kCaption, "Du har godkänt:");
    // The customer can take back what he gave; the list opens from here.
    const float bw = tema::text_width("Ändra", tema::button_font(tema::ButtonKind::Secondary, 28)) + 24;
    ImGui::SetCursorScreenPos(ImVec2(left + width - bw, col.y - 6));
    if (tema::text_button(col.ui, "Ändra", tema::ButtonKind::Secondary, 28, 12).clicked) w.permissions_open = true;
    col.y += text_height("D", f, 0) + 10;
    float x = left;
    for (auto kind : granted) {
        const std::string_view name = consent_name(kind);
        // The chip is its text, an icon and margins wide.
        const float cw = tema::text_width(name, f) + 40;
        if (x > left && x + cw > left + width) {
            x = left;
            col.y += 30;
        }
        ImGui::SetCursorScreenPos(ImVec2(x, col.y));
        tema::chip(col.ui, static_cast<std::uint8_t>(tema::Icon::Check), name, pal::kNavy, kSoftBlue, false);
        x = ImGui::GetItemRectMax().x + 6;
    }
    col.y += 30;
}

// Opens received file `index` once per click, and only one the file task
// reported with its path.
void open_received(CustomerWindow& w, const UiState& s, std::size_t index) {
    if (index >= s.received_paths.size() || !w.open_file) return;
    const Instant now = w.now();
    if (w.last_opened && w.last_opened->first == index && now - w.last_opened->second < 2s) return;
    w.last_opened = std::pair{index, now};
    const auto& path = s.received_paths[index];
    LOG_INFO(kLogTarget, "kunden öppnar en mottagen fil", rlog::field("fil", path.string()));
    if (!w.open_file(path)) LOG_WARN(kLogTarget, "kunde inte öppna filen", rlog::field("fil", path.string()));
}

// The last files received in this session, newest last, each with "Öppna".
void received_list(CustomerWindow& w, Column& col, const UiState& s, float left, float width) {
    const std::size_t count = std::min(s.received_files.size(), s.received_paths.size());
    if (count == 0) return;
    constexpr std::size_t kShown = 3;
    const std::size_t first = count > kShown ? count - kShown : 0;
    col.space(10);
    const Font cf{Face::Regular, 13}, nf{Face::SemiBold, 14};
    col.ui.painter.text(ImVec2(left, col.y), cf, pal::kCaption, "Mottagna filer:");
    col.y += text_height("M", cf, 0) + 6;
    for (std::size_t i = first; i < count; ++i) {
        const float cy = col.y + 16;
        tema::paint_icon(col.ui.painter, tema::Rect{ImVec2(left, cy - 9), ImVec2(left + 18, cy + 9)},
                         tema::Icon::Document, pal::kCaption);
        const float bw = tema::text_width("Öppna", tema::button_font(tema::ButtonKind::Secondary, 32)) + 24;
        const float room = width - 26 - bw - 10;
        std::string name = s.received_files[i];
        while (name.size() > 1 && tema::text_width(name, nf) > room) {
            // Shortened at a character boundary, with an ellipsis.
            const std::size_t cut = name.size() - (name.ends_with("…") ? 4 : 1);
            name = std::string(ravlon_grund::tecken::first_bytes(name, cut)) + "…";
        }
        tema::paint_text(col.ui.painter, ImVec2(left + 26, cy), tema::Anchor::LeftCenter, name, nf, pal::kInk);
        ImGui::PushID(static_cast<int>(i));
        ImGui::SetCursorScreenPos(ImVec2(left + width - bw, col.y));
        if (tema::text_button(col.ui, "Öppna", tema::ButtonKind::Secondary, 32, 12).clicked) open_received(w, s, i);
        ImGui::PopID();
        col.y += 36;
    }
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
    const float nh = text_height("A", nf, 0), sh = second.empty() ? 0 : text_height("A", sf, 0) + 2;
    const float ty = disc.y - (nh + sh) / 2;
    col.ui.painter.text(ImVec2(tx, ty), nf, pal::kInk, name + " vill hjälpa dig", width - (tx - left) - 16);
    if (!second.empty()) col.ui.painter.text(ImVec2(tx, ty + nh + 2), sf, pal::kCaption, second);
    col.y += height + 12;

    if (!s.pending_consents.empty()) {
        consent_card(w, col, s, left, width);
        if (!s.granted_consents.empty()) {
            col.space(12);
            granted_list(w, col, s.granted_consents, left, width);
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
        granted_list(w, col, s.granted_consents, left, width);
    }
    received_list(w, col, s, left, width);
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
    if (!w.new_code_offer) return;
    col.space(16);
    const auto g = tema::code_field_geometry(true);
    const float height = 16 + text_height("H", Font{Face::SemiBold, 14}, 0) + 8 + std::max(g.box_height, 40.0f) + 16;
    card(col.ui, col.left, col.y, col.width, height);
    col.ui.painter.text(ImVec2(col.left + 16, col.y + 16), Font{Face::SemiBold, 14}, pal::kInk,
                        "Har du fått en ny kod?");
    const float row_y = col.y + 16 + text_height("H", Font{Face::SemiBold, 14}, 0) + 8;
    ImGui::SetCursorScreenPos(ImVec2(col.left + 16, row_y));
    const auto field = tema::code_field(col.ui, w.code_text, true, false);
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
    if ((accept || refuse) && w.answered_offer != s.file_offer) {
        w.answered_offer = s.file_offer;
        send_window_command(w.commands, SessionCommand{SessionCommand::FileAnswer{accept}});
    }
    ImGui::EndPopup();
}

// ---------------------------------------------------------------------------
// The strip: who sees the screen, what is allowed, a transfer in progress.

struct StripActions {
    bool minimise = false;
    bool cancel = false;
    bool switch_technician = false;
    bool permissions = false;
};

bool hovering(const tema::Rect& r) {
    return ImGui::IsMouseHoveringRect(r.min, r.max) &&
           ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
}

void strip_second_row(CustomerWindow& w, tema::Ui& ui, const UiState& s, float left, float top, float width,
                      StripActions& actions) {
    const bool dimmed = s.view_paused && !s.presenting;
    const tema::Color note = dimmed ? kNoteDimmed : kNoteColor;
    // The newer of the two notes, each for 8 s.
    const bool show_failure = !s.file_failures.empty() && w.last_failure_at && w.now() - *w.last_failure_at < 8s &&
                              (!w.last_received_at || *w.last_failure_at >= *w.last_received_at);
    const bool show_received = !show_failure && !s.received_files.empty() && w.last_received_at &&
                               w.now() - *w.last_received_at < 8s;
    if (show_received || show_failure) tema::request_repaint(8.0);
    if (s.transfer) {
        const auto& t = *s.transfer;
        const std::string pct = percent_text(t.done_bytes, t.total_bytes);
        const Font pf{Face::Bold, 12}, lf{Face::Regular, 12};
        const float pw = tema::text_width(pct, pf);
        ui.painter.text(ImVec2(left + width - pw, top), pf, pal::kWhite, pct);
        tema::paint_icon(ui.painter, tema::Rect{ImVec2(left, top + 2), ImVec2(left + 12, top + 14)},
                         t.direction == 0 ? tema::Icon::Download : tema::Icon::Upload, pal::kOnDarkText);
        const std::string line = std::string(t.direction == 0 ? "Tar emot " : "Skickar ") + t.name;
        ImGui::PushClipRect(ImVec2(left, top), ImVec2(left + width - pw - 8, top + 16), true);
        ui.painter.text(ImVec2(left + 18, top), lf, pal::kOnDarkText, line);
        ImGui::PopClipRect();
        const double fraction = t.total_bytes == 0 ? 0.0 : std::min(1.0, static_cast<double>(t.done_bytes) / t.total_bytes);
        ImGui::SetCursorScreenPos(ImVec2(left, top + 16 + 5));
        tema::progress_bar(ui, width, 4, static_cast<float>(fraction), pal::kWhite, kOnDarkTrack);
        return;
    }
    if (show_failure) {
        tema::paint_icon(ui.painter, tema::Rect{ImVec2(left, top + 2), ImVec2(left + 12, top + 14)}, tema::Icon::Alert,
                         pal::kOnDarkText);
        ImGui::PushClipRect(ImVec2(left, top), ImVec2(left + width, top + 16), true);
        ui.painter.text(ImVec2(left + 18, top), Font{Face::Regular, 12}, pal::kOnDarkText, s.file_failures.back());
        ImGui::PopClipRect();
        return;
    }
    if (show_received) {
        tema::paint_icon(ui.painter, tema::Rect{ImVec2(left, top + 2), ImVec2(left + 12, top + 14)}, tema::Icon::Check,
                         pal::kOnDarkText);
        const std::string line = "Tog emot " + s.received_files.back();
        const Font f{Face::Regular, 12};
        ui.painter.text(ImVec2(left + 18, top), f, pal::kOnDarkText, line);
        // The line opens the file it names.
        const tema::Rect area{ImVec2(left, top - 2), ImVec2(left + 18 + tema::text_width(line, f), top + 16)};
        if (hovering(area) && s.received_paths.size() == s.received_files.size()) {
            ImGui::SetTooltip("%s", "Öppna filen");
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) open_received(w, s, s.received_files.size() - 1);
        }
        return;
    }
    if (s.presenting) {
        std::string text = "Din skärm delas inte just nu";
        if (s.presentation_control) text += " · Du kan styra teknikerns dator";
        ui.painter.text(ImVec2(left, top), Font{Face::Regular, 13}, note, text);
        return;
    }
    if (dimmed) {
        ui.painter.text(ImVec2(left, top), Font{Face::Regular, 13}, note, "Din skärm delas inte just nu.");
        return;
    }
    // The permission chips, then a way to change them and the case reference.
    float x = left;
    auto chip = [&](tema::Icon icon, std::string_view text, tema::Color fg, tema::Color bg, bool bold,
                    const char* tip) {
        ImGui::SetCursorScreenPos(ImVec2(x, top - 3));
        if (tema::chip(ui, static_cast<std::uint8_t>(icon), text, fg, bg, bold).hovered && tip)
            ImGui::SetTooltip("%s", tip);
        x = ImGui::GetItemRectMax().x + 6;
    };
    if (granted(s, ConsentKind::Control)) chip(tema::Icon::Mouse, "Styr datorn", pal::kOnDarkText, kOnDarkChip, false, nullptr);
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
    float right = left + width;
    const Font bf = tema::button_font(tema::ButtonKind::OnDark, 22);
    const float bw = tema::text_width("Ändra", bf) + 16;
    if (right - bw >= x) {
        ImGui::SetCursorScreenPos(ImVec2(right - bw, top - 3));
        const auto r = tema::text_button(ui, "Ändra", tema::ButtonKind::OnDark, 22, 8);
        if (r.hovered) ImGui::SetTooltip("%s", "Ta tillbaka något du har godkänt");
        if (r.clicked) actions.permissions = true;
        right -= bw + 8;
    }
    if (s.case_reference) {
        const Font cf{Face::Regular, 12};
        const float cw = tema::text_width(*s.case_reference, cf);
        if (right - x >= cw + 8) ui.painter.text(ImVec2(right - cw, top), cf, note, *s.case_reference);
    }
}

StripActions draw_strip(CustomerWindow& w, skal::NativeWindow& native, tema::Ui& ui, const UiState& s) {
    StripActions actions;
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    const bool dimmed = s.view_paused && !s.presenting;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, (dimmed ? kStripDimmed : kStripFill).vec4());
    ImGui::Begin("ravlon-remsa", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    const float left = 16, right = size.x - 12, top = 10;
    const float cy = top + 18;
    // Controls from the right: minimise, "Avbryt", "Byt tekniker".
    const tema::Rect minimise{ImVec2(right - 32, cy - 16), ImVec2(right, cy + 16)};
    ImGui::SetCursorScreenPos(minimise.min);
    ImGui::Dummy(ImVec2(32, 32));
    if (hovering(minimise)) {
        ui.painter.rect_filled(minimise, 6, kCloseHover);
        ImGui::SetTooltip("%s", "Minimera");
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) actions.minimise = true;
    }
    const ImVec2 mc = minimise.center();
    const ImVec2 bar[2] = {ImVec2(mc.x - 6, mc.y + 5), ImVec2(mc.x + 6, mc.y + 5)};
    ui.painter.polyline(bar, false, tema::Stroke{2, pal::kWhite});
    float x = minimise.min.x - 6;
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

    // The status item: the marker and who sees the screen.
    const ImVec2 c(left + 7, cy);
    if (s.presenting) {
        tema::paint_icon(ui.painter, tema::Rect{ImVec2(left, cy - 7), ImVec2(left + 14, cy + 7)}, tema::Icon::Monitor,
                         kPresentBlue);
    } else if (dimmed) {
        for (float dx : {-3.5f, 3.5f})
            ui.painter.rect_filled(tema::Rect{ImVec2(c.x + dx - 2, cy - 6), ImVec2(c.x + dx + 2, cy + 6)}, 1, kNoteDimmed);
    } else {
        const double d = std::sin(2.2 * ImGui::GetTime()) * 0.5 + 0.5;
        tema::Color halo = kRecordRed;
        halo.a = static_cast<std::uint8_t>(std::clamp(50.0 * d + 40.0, 0.0, 255.0));
        ui.painter.disc(c, static_cast<float>(7 + 2 * d), halo);
        ui.painter.disc(c, 6, kRecordRed);
        tema::request_repaint(0.05);
    }
    ImGui::PushClipRect(ImVec2(left, top), ImVec2(x - 6, top + 36), true);
    tema::paint_text(ui.painter, ImVec2(left + 24, cy), tema::Anchor::LeftCenter, strip_status(s), Font{Face::Bold, 15},
                     pal::kWhite);
    ImGui::PopClipRect();
    strip_second_row(w, ui, s, left, top + 36 + 4 + 3, right - left, actions);
    drag_area(w, native, tema::Rect{ImVec2(0, 0), size}, {minimise});
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return actions;
}

// ---------------------------------------------------------------------------
// The switch-technician dialog: a new code; the session does the switch.

struct SwitchOutcome {
    std::optional<std::uint32_t> code;
    bool cancel = false;
};

SwitchOutcome switch_dialog(CustomerWindow& w, tema::Ui& ui, bool busy, const std::optional<std::string>& error,
                            const std::string& name) {
    SwitchOutcome out;
    ImGui::OpenPopup("ravlon-byt-tekniker");
    const auto modal = tema::modal("ravlon-byt-tekniker");
    if (!modal.begin()) return out;
    constexpr float kWidth = 320;
    const ImVec2 o = ImGui::GetCursorScreenPos();
    float y = o.y;
    const Font tf{Face::Bold, 18};
    ui.painter.text(ImVec2(o.x, y), tf, pal::kInk, "Byt till en annan tekniker");
    y += text_height("B", tf, 0) + 10;
    if (busy) {
        ImGui::SetCursorScreenPos(ImVec2(o.x, y));
        tema::spinner(ui, 20, pal::kNavy, pal::kSelection);
        tema::paint_text(ui.painter, ImVec2(o.x + 30, y + 10), tema::Anchor::LeftCenter,
                         "Kopplar till den nya teknikern …", Font{Face::Regular, 15}, pal::kInk);
        y += 20;
    } else {
        const Font hf{Face::Regular, 14};
        ui.painter.text(ImVec2(o.x, y), hf, pal::kCaption, "Skriv in koden du fått av den nya teknikern:", kWidth);
        y += text_height("Skriv in koden du fått av den nya teknikern:", hf, kWidth) + 10;
        const auto g = tema::code_field_geometry(true);
        ImGui::SetCursorScreenPos(ImVec2(o.x + (kWidth - g.width()) / 2, y));
        const auto field = tema::code_field(ui, w.switch_code_text, true, false);
        y = ImGui::GetItemRectMax().y;
        if (error) {
            y += 10;
            ImGui::SetCursorScreenPos(ImVec2(o.x, y));
            tema::error_box(ui, kWidth, *error);
            y = ImGui::GetItemRectMax().y;
        }
        y += 16;
        const float bw = (kWidth - 10) / 2;
        const bool complete = field.code.has_value();
        ImGui::SetCursorScreenPos(ImVec2(o.x, y));
        auto byt = tema::button(ui, "Byt", tema::ButtonKind::Primary, bw, 44, complete).clicked;
        // The code field keeps its editor the active item: the mouse is read too.
        byt = byt || (complete && clicked_on_item());
        ImGui::SetCursorScreenPos(ImVec2(o.x + bw + 10, y));
        const bool avbryt = tema::button(ui, "Avbryt", tema::ButtonKind::Secondary, bw, 44, true).clicked || clicked_on_item();
        if (field.code && (byt || field.submitted)) out.code = *field.code;
        else if (avbryt) out.cancel = true;
        y += 44;
    }
    y += 12;
    const Font nf{Face::Regular, 13};
    const std::string note = name + " kopplas ner. Det du har godkänt gäller också för den nya teknikern.";
    ui.painter.text(ImVec2(o.x, y), nf, pal::kCaption, note, kWidth);
    y += text_height(note, nf, kWidth);
    ImGui::SetCursorScreenPos(ImVec2(o.x, y));
    ImGui::Dummy(ImVec2(kWidth, 0));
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
    for (auto k : s.granted_consents)
        if (std::find(withdrawn.begin(), withdrawn.end(), k) == withdrawn.end()) shown.push_back(k);
    if (shown.empty()) {
        ui.painter.text(ImVec2(o.x, y), Font{Face::Regular, 15}, pal::kCaption, "Ingenting just nu.");
        y += text_height("I", Font{Face::Regular, 15}, 0) + 8;
    }
    const float bw = tema::text_width("Ta tillbaka", tema::button_font(tema::ButtonKind::Secondary, 34)) + 28;
    for (auto kind : shown) {
        ImGui::SetCursorScreenPos(ImVec2(o.x, y + 1));
        tema::icon_tile(ui, consent_icon(kind), 32, kSoftBlue, pal::kNavy);
        tema::paint_text(ui.painter, ImVec2(o.x + 44, y + 17), tema::Anchor::LeftCenter, consent_name(kind), nf, pal::kInk);
        ImGui::PushID(static_cast<int>(kind));
        ImGui::SetCursorScreenPos(ImVec2(o.x + kWidth - bw, y));
        if (tema::button(ui, "Ta tillbaka", tema::ButtonKind::Secondary, bw, 34, true).clicked) out.withdraw = kind;
        ImGui::PopID();
        y += 34;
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

void central_panel(CustomerWindow& w, tema::Ui& ui, const UiState& s, bool footer, bool busy, FrameResult& result) {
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
    Column col{ui, margin, size.x - 2 * margin, kTitleHeight, top_space(bottom - kTitleHeight)};
    switch (screen_for(s)) {
    case Screen::CodeEntry: {
        std::optional<std::string> error;
        if (auto* f = std::get_if<WindowState::Failed>(&s.window_state.kind)) error = f->message;
        code_entry_screen(w, col, error);
        break;
    }
    case Screen::Connecting: progress_screen(col, 0); break;
    case Screen::Introducing: progress_screen(col, 1); break;
    case Screen::Reconnecting: reconnecting_screen(w, col, *s.reconnect_deadline, s.reconnect_window); break;
    case Screen::Updating: updating_screen(col, std::get<WindowState::Updating>(s.window_state.kind).version); break;
    case Screen::TooOld: too_old_screen(w, col); break;
    case Screen::Session: session_screen(w, col, s); break;
    case Screen::Ended: ended_screen(w, col, std::get<WindowState::Ended>(s.window_state.kind).reason, result); break;
    }
    // The dialogs, over the panels. One at a time: the session's question
    // first, then the customer's own.
    if (in_session(s) && s.file_offer) {
        file_offer_dialog(w, ui, s);
    } else if (w.switch_dialog_open) {
        auto error = w.shared->read([](const UiState& u) { return u.switch_error; });
        const auto out = switch_dialog(w, ui, busy, error, technician_name(s.operator_name));
        if (out.code) {
            LOG_INFO(kLogTarget, "kunden vill byta tekniker");
            w.switch_requested_at = w.now();
            w.switch_seen_busy = false;
            w.shared->modify([](UiState& u) { u.switch_error.reset(); });
            send_window_command(w.commands, SessionCommand{SessionCommand::SwitchTechnician{*out.code}});
        } else if (out.cancel) {
            w.switch_dialog_open = false;
            w.shared->modify([](UiState& u) { u.switch_error.reset(); });
        }
    } else if (w.permissions_open && in_session(s) && s.pending_consents.empty()) {
        // A question the technician asks meanwhile is answered first: the
        // list would cover its card.
        const auto out = permissions_dialog(ui, s, w.withdrawn);
        if (out.withdraw) {
            LOG_INFO(kLogTarget, "kunden tar tillbaka ett medgivande",
                     rlog::field("samtycke", std::string(consent_name(*out.withdraw))));
            w.withdrawn.push_back(*out.withdraw);
            send_window_command(w.commands, SessionCommand{SessionCommand::ConsentAnswer{*out.withdraw, false}});
        }
        if (out.close) w.permissions_open = false;
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

// The protection: while the customer's own answer is on screen no injected
// click or key reaches the window; otherwise clicks anywhere in it do.
void refresh_protection(CustomerWindow& w, const UiState& s) {
    if (!w.protection.set) return;
    const bool asking = question_shown(s, w.switch_dialog_open || w.permissions_open);
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    auto whole = [](float v) {
        if (!(v > 0)) return 0;
        return v >= 65535.0f ? 65535 : static_cast<int>(v);
    };
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    std::optional<std::pair<int, int>> area;
    if (!asking) area = std::pair{whole(size.x * scale.x), whole(size.y * scale.y)};
    const bool changed = w.keys_allowed != !asking;
    w.keys_allowed = !asking;
    w.protection.set(!asking, area);
    const Instant now = w.now();
    if (changed || !w.last_marked || now - *w.last_marked >= std::chrono::seconds(1)) {
        w.last_marked = now;
        if (w.protection.mark) w.protection.mark();
    }
}

void take_dropped(CustomerWindow& w, const UiState& s, const std::vector<std::string>& dropped) {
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

bool footer_shown(const UiState& s) {
    const auto& k = s.window_state.kind;
    return std::holds_alternative<WindowState::CodeEntry>(k) || std::holds_alternative<WindowState::Failed>(k) ||
           (std::holds_alternative<WindowState::Connecting>(k) && !s.reconnect_deadline);
}

std::string countdown_text(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return buf;
}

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
    if (bytes < 1024) return std::to_string(bytes) + " byte";
    if (bytes < 1048576) return std::to_string(bytes / 1024) + " KB";
    // Formatted by hand so that no locale puts a comma in.
    auto one_decimal = [&](std::uint64_t unit, const char* suffix) {
        const std::uint64_t tenths = (bytes * 10 + unit / 2) / unit;
        std::snprintf(buf, sizeof buf, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10), suffix);
        return std::string(buf);
    };
    if (bytes < 1073741824ull) return one_decimal(1048576ull, "MB");
    return one_decimal(1073741824ull, "GB");
}

std::string technician_name(std::string_view name) {
    return trimmed(name).empty() ? std::string("Teknikern") : std::string(name);
}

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

bool question_shown(const UiState& s, bool dialog_open) {
    return !s.pending_consents.empty() || (in_session(s) && s.file_offer.has_value()) || dialog_open;
}

bool compact_wanted(const UiState& s, bool dialog_open) {
    return s.pending_consents.empty() && in_session(s) && !s.file_offer && granted(s, ConsentKind::View) &&
           !dialog_open;
}

std::string strip_status(const UiState& s) {
    const std::string name = technician_name(s.operator_name);
    if (s.presenting) return name + " visar sin skärm";
    if (s.view_paused) return name + " har pausat";
    return name + " ser din skärm";
}

std::string percent_text(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return "0 %";
    const double f = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    return std::to_string(static_cast<int>(f * 100)) + " %";
}

void restore_minimised(skal::NativeWindow& native, std::string_view reason) {
    if (!native.minimised()) return;
    LOG_INFO(kLogTarget, "tar fram det minimerade fönstret", rlog::field("varfor", std::string(reason)));
    native.set_minimised(false);
    native.focus();
}

FileOpener system_file_opener() {
    return [](const std::filesystem::path& path) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return false;
        const std::string file = path.string();
        return ravlon_plattform::oppna::open_with_desktop(file, [file](int code) {
            if (code == 0)
                LOG_INFO(kLogTarget, "öppnade filen", rlog::field("fil", file));
            else
                LOG_WARN(kLogTarget, "kunde inte öppna filen", rlog::field("fil", file),
                         rlog::field("kod", static_cast<std::int64_t>(code)));
        });
    };
}

DownloadOpener system_download_opener() {
    return [](const std::string& address) {
        auto refused = [](int code) {
            LOG_WARN(kLogTarget, "kunde inte öppna nedladdningen", rlog::field("kod", static_cast<std::int64_t>(code)));
        };
        const bool started = ravlon_plattform::oppna::open_with_desktop(address, [refused](int code) {
            if (code == 0) LOG_INFO(kLogTarget, "öppnade nedladdningen i webbläsaren");
            else refused(code);
        });
        if (!started) refused(-1);
    };
}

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

namespace {

// Switch supervision: whether the switch the customer asked for still runs.
bool switch_busy(CustomerWindow& w) {
    if (!w.switch_requested_at) return false;
    const auto [switching, error] =
        w.shared->read([](const UiState& u) { return std::pair{u.switching_technician, u.switch_error}; });
    if (switching) {
        w.switch_seen_busy = true;
        return true;
    }
    if (w.switch_seen_busy) {
        // The session has finished it: the dialog stays only to show the error.
        if (!error) {
            w.switch_dialog_open = false;
            w.switch_code_text.clear();
        }
        w.switch_requested_at.reset();
        w.switch_seen_busy = false;
        return false;
    }
    if (w.now() - *w.switch_requested_at > 20s) {
        w.switch_requested_at.reset();
        return false;
    }
    return true;
}

std::string window_title() { return "Quarvell fjärrhjälp " + std::string(main::kProgramVersion); }

// The native window kept in step with the mode: size, level, attention, the
// customer's own minimising of the strip, and the size it was asked for.
void keep_native_window(CustomerWindow& w, skal::NativeWindow& native, const UiState& s, bool dialog_open) {
    const bool compact = compact_wanted(s, dialog_open);
    if (compact != w.compact) {
        LOG_INFO(kLogTarget, "fönsterläget ändras", rlog::field("kompakt", compact),
                 rlog::field("fraga", !s.pending_consents.empty()), rlog::field("fil", s.file_offer.has_value()));
        w.compact = compact;
        const auto size = compact ? kStripSize : s.file_offer ? kOfferSize : kLargeSize;
        native.set_inner_size(size.first, size.second);
        w.pending_size = CustomerWindow::PendingSize{size, 10};
        w.size_retry_at.reset();
        if (!compact) restore_minimised(native, "fönstret byter till en stor vy");
        w.window_level = 2;
    }
    const bool attention = !s.pending_consents.empty() || s.file_offer.has_value() || w.switch_dialog_open;
    const std::uint8_t level = w.compact || attention ? 1 : 0;
    if (level != w.window_level) {
        native.set_always_on_top(level == 1);
        w.window_level = level;
    }
    if (attention && !w.attention) {
        native.request_attention(true);
        restore_minimised(native, "en fråga eller fil väntar");
    } else if (!attention && w.attention) {
        native.request_attention(false);
    }
    w.attention = attention;

    if (w.strip_minimised != 0) {
        const bool minimised = native.minimised();
        bool restore = false;
        if (!attention && w.compact) {
            if (w.strip_minimised == 1 && minimised) w.strip_minimised = 2;
            else if (w.strip_minimised == 2 && !minimised) restore = true;
        } else {
            if (minimised) {
                native.set_minimised(false);
                native.focus();
            }
            restore = true;
        }
        if (restore) {
            native.set_title(window_title());
            LOG_INFO(kLogTarget, "remsan är framme igen");
            w.strip_minimised = 0;
        }
    }

    if (w.pending_size && (!w.size_retry_at || w.now() >= *w.size_retry_at)) {
        auto& p = *w.pending_size;
        const auto inner = native.inner_size();
        const auto fmt_size = [](std::pair<int, int> v) { return std::to_string(v.first) + "x" + std::to_string(v.second); };
        if (inner && std::max(std::abs(inner->first - p.size.first), std::abs(inner->second - p.size.second)) < 2) {
            LOG_DEBUG(kLogTarget, "fönstret fick sin storlek", rlog::field("onskad", fmt_size(p.size)),
                      rlog::field("forsok", static_cast<std::int64_t>(10 - p.retries_left)));
            w.pending_size.reset();
        } else if (native.minimised()) {
            w.size_retry_at = w.now() + 250ms;
            tema::request_repaint(0.25);
        } else if (p.retries_left > 0) {
            native.set_inner_size(p.size.first, p.size.second);
            --p.retries_left;
            w.size_retry_at = w.now() + 50ms;
            tema::request_repaint(0.05);
        } else {
            LOG_WARN(kLogTarget, "fönstret fick inte sin storlek", rlog::field("onskad", fmt_size(p.size)),
                     rlog::field("faktisk", inner ? fmt_size(*inner) : std::string("inget")));
            w.pending_size.reset();
        }
    }
}

// The technician's-screen window: wanted while he presents in a session. A
// minimised customer window comes back first; the view opens a frame later.
void follow_presentation(CustomerWindow& w, skal::NativeWindow& native, const UiState& s) {
    const bool show = s.presenting && in_session(s);
    if (show && !w.viewport_open && native.minimised()) {
        restore_minimised(native, "teknikern visar sin skärm");
        tema::request_repaint(0.25);
        return;
    }
    w.viewport_open = show;
}

}  // namespace

FrameResult draw_window(CustomerWindow& w, skal::NativeWindow& native, const std::vector<std::string>& dropped) {
    // The clock and animations want a frame at least every 100 ms.
    tema::request_repaint(0.1);
    const UiState s = w.shared->snapshot();
    if (s.pending_consents.empty()) {
        w.answered_kinds.clear();
        w.answered_questions.reset();
    } else if (w.answered_questions && *w.answered_questions != s.pending_consents) {
        w.answered_questions.reset();
    }
    if (!s.file_offer) w.answered_offer.reset();
    // A kind taken back is offered again only once the session has removed it.
    std::erase_if(w.withdrawn, [&](ConsentKind k) { return !granted(s, k); });
    if (s.received_files.size() != w.received_seen) {
        if (s.received_files.size() > w.received_seen) w.last_received_at = w.now();
        w.received_seen = s.received_files.size();
    }
    if (s.file_failures.size() != w.failures_seen) {
        if (s.file_failures.size() > w.failures_seen) w.last_failure_at = w.now();
        w.failures_seen = s.file_failures.size();
    }
    take_dropped(w, s, dropped);
    const bool busy = switch_busy(w);
    if (!in_session(s)) {
        if (!busy) w.switch_dialog_open = false;
        w.permissions_open = false;
    } else {
        w.code_text.clear();
    }
    keep_native_window(w, native, s, w.switch_dialog_open || w.permissions_open);

    FrameResult result;
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    if (w.compact) {
        const auto actions = draw_strip(w, native, ui, s);
        if (actions.cancel) send_window_command(w.commands, SessionCommand{SessionCommand::Cancel{}});
        if (actions.switch_technician) {
            w.switch_dialog_open = true;
            w.switch_code_text.clear();
            w.shared->modify([](UiState& u) { u.switch_error.reset(); });
        }
        if (actions.permissions) w.permissions_open = true;
        if (actions.minimise && w.strip_minimised == 0) {
            native.set_title(strip_status(s) + " -- Quarvell fjärrhjälp");
            native.set_minimised(true);
            w.strip_minimised = 1;
            LOG_INFO(kLogTarget, "kunden minimerade remsan");
        }
    } else {
        const bool footer = footer_shown(s);
        draw_title_bar(w, native, ui, result);
        if (footer) draw_footer(ui);
        central_panel(w, ui, s, footer, busy, result);
    }
    follow_presentation(w, native, s);
    refresh_protection(w, s);
    return result;
}

void close_customer_window_from_any_thread() { ravlon_fonster::skal::request_close_from_any_thread(); }

ravlon_grund::Result<void> show_customer_window(std::shared_ptr<SharedUiState> state, CommandSender sender,
                                                std::optional<ravlon_guest::visning::ViewState> view,
                                                bool new_code_offer, std::function<void()> display_lost) {
    namespace skal = ravlon_fonster::skal;
    namespace renderarval = ravlon_tema::renderarval;
    const auto renderer = renderarval::choose_renderer(renderarval::system_probes());
    const bool cpu = renderarval::drawn_with(renderer) == renderarval::Renderer::Cpu;
    auto alive = std::make_shared<std::atomic<bool>>(false);
    state->set_repaint([alive] {
        if (alive->load()) skal::request_repaint_from_any_thread();
    });
    // OpenGL frames come only when asked for; a slow tick keeps timers moving.
    std::atomic<bool> stop_waker{false};
    std::thread waker;
    if (!cpu)
        waker = ravlon_grund::spawn_named("fonster-vackare", [&stop_waker, alive] {
            while (!stop_waker.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (alive->load()) skal::request_repaint_from_any_thread();
            }
        });

    auto window = std::make_unique<CustomerWindow>(state, std::move(sender));
    window->protection = system_protection();
    window->open_file = system_file_opener();
    window->open_download = system_download_opener();
    window->new_code_offer = new_code_offer;
    ImGuiContext* ctx = ImGui::CreateContext();
    ravlon_tema::tema::apply_theme(ctx);
    skal::WindowAttributes attrs;
    attrs.title = "Quarvell fjärrhjälp " + std::string(ravlon_guest::main::kProgramVersion);
    attrs.icon = skal::window_icon();
    // The window's state outlives the shell's run; the frames borrow it.
    auto creator = [w = window.get(), alive](ImGuiContext*) -> skal::App {
        alive->store(true);
        return [w, alive](skal::Frame& frame) {
            const auto r = draw_window(*w, frame.native, frame.input.dropped_files);
            if (r.close || frame.input.close_requested) {
                alive->store(false);
                frame.close = true;
            }
        };
    };
    skal::RunOptions options;
    options.display_lost = std::move(display_lost);
    if (view)
        options.second = view_window(state, *view, window->commands.downgrade(),
                                     [w = window.get()] { return w->viewport_open; });
    auto result = skal::run(attrs, cpu ? skal::Drawing::Cpu : skal::Drawing::OpenGl, ctx, creator, options);
    alive->store(false);
    stop_waker.store(true);
    if (waker.joinable()) waker.join();
    ImGui::DestroyContext(ctx);
    return result;
}

}  // namespace ravlon_guest::ui
