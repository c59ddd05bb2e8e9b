// The screens of the large window's central panel, one per state of the
// session, each a centred column that starts with the same head: a picture,
// a title and the line under it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "fonster/ritdelar.hpp"
#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"

namespace ravlon_guest::ui {
namespace detail {
namespace {

// The amber pair of the reconnecting screen: the retry tile's background and the countdown bar's
// fill.
constexpr tema::Color kAmberTile = tema::rgb(0xFCEFD9);
constexpr tema::Color kAmberBar = tema::rgb(0xC2690A);

// What a picture at the head of a screen draws at the column's y; it leaves
// the y under itself.
using Picture = std::function<void(Column&)>;

// The lambda captures its arguments by value, so the Picture can be kept and called later; it
// centres a tile `size` wide and leaves y at the tile's bottom edge.
Picture tile(tema::Icon icon, float size, tema::Color background, tema::Color foreground) {
    return [=](Column& col) {
        col.at(size);
        tema::icon_tile(col.ui, icon, size, background, foreground);
        col.after_item();
    };
}

// Like tile, but a navy spinner over `track`.
Picture spinner(float size, tema::Color track) {
    return [=](Column& col) {
        col.at(size);
        tema::spinner(col.ui, size, pal::kNavy, track);
        col.after_item();
    };
}

// The check on a soft disc that ends a session.
void done_disc(Column& col) {
    // The disc has radius 28 and its centre 28 below y, so it spans y to y + 56; as no ImGui item
    // is drawn, y moves by a fixed 56 instead of after_item.
    const ImVec2 c(col.center(), col.y + 28);
    col.ui.painter.disc(c, 28, kSoftBlue);
    tema::paint_icon(col.ui.painter, tema::Rect{ImVec2(c.x - 14, c.y - 14), ImVec2(c.x + 14, c.y + 14)},
                     tema::Icon::Check, pal::kNavy);
    col.space(56);
}

// The head of a screen below its top space: a picture when there is one, the
// title, and the line under it when there is one.
struct ScreenHead {
    // An empty Picture means no picture and no after_picture space.
    Picture picture = {};
    float after_picture = 0;
    std::string_view title = {};
    float title_size = 21;
    float after_title = 4;
    std::string_view caption = {};
    float caption_size = 15;
    float wrap = 0;  // the caption's wrap width; 0 keeps its lines as they are
};

// The order is fixed: the column's top space, the picture and its space, the title, then, only
// with a caption, after_title and the caption. An empty title still takes one line, as
// Column::text advances per line.
void screen_head(Column& col, const ScreenHead& head) {
    col.space(col.top);
    if (head.picture) {
        head.picture(col);
        col.space(head.after_picture);
    }
    col.text(head.title, Font{Face::Bold, head.title_size}, pal::kInk);
    if (head.caption.empty()) return;
    col.space(head.after_title);
    const Font font{Face::Regular, head.caption_size};
    // A positive wrap centres the caption as one wrapped block; otherwise each '\n' line is
    // centred by itself.
    if (head.wrap > 0)
        col.wrapped(head.caption, font, pal::kCaption, head.wrap);
    else
        col.text(head.caption, font, pal::kCaption);
}

// A white card's frame behind content of known height.
void card(tema::Ui& ui, float left, float top, float width, float height) {
    // Draws only: a white rectangle with corner radius 14 and a 1-pixel separator outline. The
    // callers move y past it themselves.
    const tema::Rect r{ImVec2(left, top), ImVec2(left + width, top + height)};
    ui.painter.rect_filled(r, 14, pal::kWhite);
    ui.painter.rect_stroke(r, 14, tema::Stroke{1, pal::kSeparator});
}

// Clearing error_acknowledged makes the next failure's error show on the field again; joined is
// set in the shared state before the Code command goes out.
void send_code(CustomerWindow& w, std::uint32_t code) {
    w.error_acknowledged = false;
    w.shared->modify([](UiState& s) { s.joined = true; });
    send_window_command(w.commands, SessionCommand{SessionCommand::Code{code}});
}

// The Failed message drives three things: the field's error look (only until acknowledged), the
// error box and the button's second label. The button is enabled only when the field yields a
// complete code.
void code_entry_screen(CustomerWindow& w, Column& col, const std::optional<std::string>& error) {
    screen_head(col, {.title = "Skriv in koden från supporten",
                      .title_size = 22,
                      .after_title = 2,
                      .caption = "Supporten läser upp åtta siffror i telefonen.",
                      .caption_size = 14});
    col.space(20);
    col.at(tema::code_field_geometry(false).width());
    const auto field = tema::code_field(col.ui, w.code_text, false, error && !w.error_acknowledged);
    col.after_item();
    if (field.changed) {
        // An edit that leaves text sets joined; emptying the field neither sets nor clears it.
        if (!w.code_text.empty()) w.shared->modify([](UiState& s) { s.joined = true; });
        // The first edit after a failure acknowledges it, so the field drops its error look while
        // the error box stays.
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
    // Sends on a click or on the field's own submit, and only with a complete code.
    if (field.code && (button.clicked || field.submitted)) send_code(w, *field.code);
}

// One row of the progress steps: done, current or to come.
void progress_row(Column& col, float left, int row, int step, std::string_view text) {
    // The current row (row == step) gets a spinner, earlier rows a navy disc with a check, later
    // rows an outlined circle numbered row + 1. For step 1: row 0 checked, row 1 spinning, row 2
    // shows "3". y ends at the 28-pixel marker's bottom.
    const tema::Rect marker{ImVec2(left, col.y), ImVec2(left + 28, col.y + 28)};
    const ImVec2 c = marker.center();
    if (row == step) {
        col.at_left(left);
        tema::spinner(col.ui, 28, pal::kNavy, pal::kSelection);
    } else if (row < step) {
        col.ui.painter.disc(c, 14, pal::kNavy);
        tema::paint_icon(col.ui.painter, tema::Rect{ImVec2(c.x - 8, c.y - 8), ImVec2(c.x + 8, c.y + 8)},
                         tema::Icon::Check, pal::kWhite);
    } else {
        col.ui.painter.circle(c, 13, tema::Stroke{2, pal::kBorder});
        tema::paint_text(col.ui.painter, c, tema::Anchor::Center, std::to_string(row + 1), Font{Face::SemiBold, 13},
                         pal::kDisabledText);
    }
    const Font f{row == step ? Face::Bold : Face::Regular, 16};
    tema::paint_text(col.ui.painter, ImVec2(marker.max.x + 14, c.y), tema::Anchor::LeftCenter, text, f,
                     row > step ? pal::kCaption : pal::kInk);
    col.y = marker.max.y;
}

void progress_screen(Column& col, int step) {
    screen_head(col, {.title = "Ansluter …", .title_size = 22});
    col.space(16);
    // Markers start 160 pixels left of the centre; the 2-pixel connector at left + 13 to left + 15
    // runs through the middle of each 28-wide marker.
    const float left = col.center() - 160;
    static constexpr std::string_view rows[] = {"Kopplar upp", "Teknikern presenterar sig",
                                                "Du godkänner vad teknikern får göra"};
    // draw_screen passes only steps 0 and 1, so the third row always shows as to come. Connectors
    // follow only the first two rows.
    for (int i = 0; i < 3; ++i) {
        progress_row(col, left, i, step, rows[i]);
        if (i < 2) {
            col.ui.painter.rect_filled(tema::Rect{ImVec2(left + 13, col.y), ImVec2(left + 15, col.y + 18)}, 0,
                                       pal::kSeparator);
            col.y += 18;
        }
    }
}

void reconnecting_screen(CustomerWindow& w, Column& col, Instant deadline, std::chrono::seconds window) {
    // Once the deadline has passed, the remaining time is clamped at zero, so the countdown and
    // the bar never go negative.
    const auto remaining = std::max(deadline - w.now(), Instant::duration::zero());
    const double seconds = std::chrono::duration<double>(remaining).count();
    tema::request_repaint(1.0);
    screen_head(col, {.picture = tile(tema::Icon::Retry, 56, kAmberTile, pal::kWarningText),
                      .after_picture = 12,
                      .title = "Förbindelsen till teknikern bröts",
                      .caption = "Vi försöker återansluta automatiskt.\nDu behöver inte göra något."});
    col.space(10);
    // The count is truncated to whole seconds: 12.7 seconds left gives countdown_text(12).
    const std::string count = countdown_text(static_cast<std::int64_t>(seconds));
    const Font big{Face::Bold, 40}, small{Face::Regular, 15};
    const float cw = tema::text_width(count, big), kw = tema::text_width("kvar", small);
    // The count and "kvar" are centred as one group with an 8-pixel gap; "kvar" is placed so its
    // line ends 6 pixels above the end of the big line.
    const float x = col.center() - (cw + 8 + kw) / 2;
    const float h = text_height("0", big, 0);
    col.ui.painter.text(ImVec2(std::round(x), col.y), big, pal::kInk, count);
    col.ui.painter.text(ImVec2(std::round(x + cw + 8), col.y + h - text_height("k", small, 0) - 6), small,
                        pal::kCaption, "kvar");
    col.space(h + 6);
    col.at(260);
    // The bar's fraction is the remaining seconds over the window, with the window at least 1 so a
    // zero window cannot divide by zero: 15 seconds left of 30 gives 0.5.
    tema::progress_bar(col.ui, 260, 6, static_cast<float>(seconds / std::max(1.0, static_cast<double>(window.count()))),
                       kAmberBar, pal::kSeparator);
    col.after_item();
    col.space(18);
    // The button is centred on its label's width plus 56; clicking it sends Cancel.
    const float bw = tema::text_width("Avbryt", tema::button_font(tema::ButtonKind::Secondary, 44)) + 56;
    col.at(bw);
    if (tema::text_button(col.ui, "Avbryt", tema::ButtonKind::Secondary, 44, 28).clicked)
        send_window_command(w.commands, SessionCommand{SessionCommand::Cancel{}});
}

void updating_screen(Column& col, const std::string& version) {
    screen_head(col, {.picture = spinner(56, pal::kSeparator),
                      .after_picture = 16,
                      .title = "Hämtar senaste versionen",
                      .caption = "Programmet startar om av sig självt om en stund.\nDu behöver inte göra något."});
    col.space(14);
    const std::string chip = "Version " + version;
    // The chip's width, its text at 13 plus 24, is used only to centre it; y does not move past
    // the chip.
    col.at(tema::text_width(chip, Font{Face::Regular, 13}) + 24);
    tema::chip(col.ui, tema::kNoIcon, chip, pal::kNavy, kSoftBlue, false);
}

void too_old_screen(CustomerWindow& w, Column& col) {
    screen_head(col, {.picture = tile(tema::Icon::Download, 64, kSoftBlue, pal::kNavy),
                      .after_picture = 16,
                      .title = "Ladda ner RAVLON på nytt",
                      .after_title = 6,
                      .caption = "Den här versionen av RAVLON är för gammal och kan inte användas längre. Ladda ner "
                                 "programmet på nytt, starta det och skriv in koden från supporten.",
                      .wrap = 360});
    col.space(20);
    col.at(260);
    // The click does nothing without an open_download callback; the address is still shown as text
    // below.
    if (tema::button(col.ui, "Ladda ner RAVLON", tema::ButtonKind::Primary, 260, 48, true).clicked && w.open_download)
        w.open_download(w.download_address);
    col.after_item();
    col.space(10);
    // The address itself, so that the customer can type it elsewhere.
    col.text(w.download_address, Font{Face::Regular, 12}, pal::kCaption);
}

// ---------------------------------------------------------------------------
// The session screen: who helps, then his question or what he may do.

void technician_card(Column& col, const UiState& s, const std::string& name) {
    // The card is a fixed 80 high: 16 margin, a 48-pixel disc, 16 margin. The disc's centre is 40
    // in from the left and top. The name line and the optional second line are centred together on
    // the disc; with no second line, sh is 0 and the name alone is centred.
    const float left = col.left, width = col.width;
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
    // The name line wraps at the card width less the 76 to the text and 16 on the right.
    col.ui.painter.text(ImVec2(tx, ty), nf, pal::kInk, name + " vill hjälpa dig", width - (tx - left) - 16);
    if (!second.empty()) col.ui.painter.text(ImVec2(tx, ty + nh + 2), sf, pal::kCaption, second);
    col.y += height + 12;
}

// Only the first pending question is shown. Its height is worked out before drawing so the card
// can be painted behind it. Text is width - 98 wide: 20 margins, a 44 tile and a 14 gap. For
// example, with no counter, qh 24 and eh 36: row_h = max(44, 64) = 64 and height = 20 + 64 + 18 +
// 46 + 20 = 168.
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
    // The two buttons share the inner width, less a 10-pixel gap between them.
    const float bw = (inner - 10) / 2;
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    const bool yes = tema::button(col.ui, "Tillåt", tema::ButtonKind::Primary, bw, 46, true).clicked;
    ImGui::SetCursorScreenPos(ImVec2(x + bw + 10, y));
    const bool no = tema::button(col.ui, "Nej", tema::ButtonKind::Secondary, bw, 46, true).clicked;
    col.y += height;
    // One answer per list of pending questions: while the shared state still shows the list
    // already answered, further clicks send nothing. answered_kinds feeds the next
    // question_counter.
    if ((yes || no) && w.answered_questions != s.pending_consents) {
        w.answered_questions = s.pending_consents;
        w.answered_kinds.push_back(q.kind);
        send_window_command(w.commands, SessionCommand{SessionCommand::ConsentAnswer{q.kind, yes}});
    }
}

// "Ändra" is right-aligned, 6 pixels above the label's row, and sets permissions_open.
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
        // A chip that would pass the right edge starts a new row 30 lower, but never on an empty
        // row, so one chip wider than the column still goes at `left`.
        if (x > left && x + cw > left + width) {
            x = left;
            col.y += 30;
        }
        ImGui::SetCursorScreenPos(ImVec2(x, col.y));
        tema::chip(col.ui, static_cast<std::uint8_t>(tema::Icon::Check), name, pal::kNavy, kSoftBlue, false);
        // x follows the chip's actual right edge, as drawn, plus a 6-pixel gap.
        x = ImGui::GetItemRectMax().x + 6;
    }
    col.y += 30;
}

// `name` cut at a character boundary, with an ellipsis, until it fits `room`.
std::string shortened(std::string name, Font font, float room) {
    // Each pass drops one byte, or, once the name ends in the 3-byte UTF-8 ellipsis, that ellipsis
    // plus one byte, then appends the ellipsis again. "abcdef" becomes "abcde…", then "abcd…". The
    // loop stops at one byte, so the result can still be wider than `room`.
    while (name.size() > 1 && tema::text_width(name, font) > room) {
        const std::size_t cut = name.size() - (name.ends_with("…") ? 4 : 1);
        name = std::string(ravlon_grund::tecken::first_bytes(name, cut)) + "…";
    }
    return name;
}

// The last files received in this session, newest last, each with "Öppna".
void received_list(CustomerWindow& w, Column& col, const UiState& s, float left, float width) {
    // Only indexes present in both lists are shown, and at most the last three: with 5 files,
    // indexes 2, 3 and 4.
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
        // The name gets the width left after the 26-pixel icon column, the button and a 10-pixel
        // gap.
        const std::string name = shortened(s.received_files[i], nf, width - 26 - bw - 10);
        tema::paint_text(col.ui.painter, ImVec2(left + 26, cy), tema::Anchor::LeftCenter, name, nf, pal::kInk);
        // The ID keeps the equally labelled "Öppna" buttons apart.
        ImGui::PushID(static_cast<int>(i));
        ImGui::SetCursorScreenPos(ImVec2(left + width - bw, col.y));
        // The same index picks the path in received_paths that received_files names.
        if (tema::text_button(col.ui, "Öppna", tema::ButtonKind::Secondary, 32, 12).clicked) open_received(w, s, i);
        ImGui::PopID();
        col.y += 36;
    }
}

// Under the card while nothing is asked: what the technician is doing.
void waiting_or_presenting(Column& col, const UiState& s, const std::string& name) {
    col.space(36);
    col.at(32);
    if (s.presenting)
        tema::icon(col.ui, tema::Icon::Monitor, 32, pal::kNavy);
    else
        tema::spinner(col.ui, 32, pal::kNavy, pal::kSelection);
    col.after_item();
    col.space(10);
    col.text(s.presenting ? name + " visar sin skärm för dig" : std::string("Väntar på teknikern …"),
             Font{Face::Regular, 15}, pal::kCaption);
}

// The technician card always comes first. While a question is pending, only the consent card and
// the granted list follow, so received files are hidden. Otherwise the waiting line, the granted
// list and the received files follow.
void session_screen(CustomerWindow& w, Column& col, const UiState& s) {
    const float left = col.left, width = col.width;
    col.space(12);
    const std::string name = technician_name(s.operator_name);
    technician_card(col, s, name);
    if (!s.pending_consents.empty()) {
        consent_card(w, col, s, left, width);
        if (!s.granted_consents.empty()) {
            col.space(12);
            granted_list(w, col, s.granted_consents, left, width);
        }
        return;
    }
    waiting_or_presenting(col, s, name);
    if (!s.granted_consents.empty()) {
        col.space(24);
        granted_list(w, col, s.granted_consents, left, width);
    }
    received_list(w, col, s, left, width);
}

// ---------------------------------------------------------------------------
// The ended screen.

// "Har du fått en ny kod?": a new session from the ended one.
void new_code_card(CustomerWindow& w, Column& col, bool entered) {
    const auto g = tema::code_field_geometry(true);
    // The height is 16, the heading line, 8, the taller of the field box and the 40-pixel button,
    // and 16.
    const float height = 16 + text_height("H", Font{Face::SemiBold, 14}, 0) + 8 + std::max(g.box_height, 40.0f) + 16;
    card(col.ui, col.left, col.y, col.width, height);
    col.ui.painter.text(ImVec2(col.left + 16, col.y + 16), Font{Face::SemiBold, 14}, pal::kInk,
                        "Har du fått en ny kod?");
    const float row_y = col.y + 16 + text_height("H", Font{Face::SemiBold, 14}, 0) + 8;
    ImGui::SetCursorScreenPos(ImVec2(col.left + 16, row_y));
    // The field edits w.code_text, the same text the code entry screen uses.
    const auto field = tema::code_field(col.ui, w.code_text, true, false);
    ImGui::SetCursorScreenPos(ImVec2(col.left + col.width - 16 - 90, row_y));
    const bool complete = field.code.has_value();
    const bool clicked =
        tema::button(col.ui, "Anslut", complete ? tema::ButtonKind::Primary : tema::ButtonKind::Secondary, 90, 40,
                     complete)
            .clicked;
    col.y += height;
    // Says when the field takes a new code: before this frame the customer's
    // typing went to the session's screen.
    if (entered) LOG_INFO(kLogTarget, "slutskärmen visas och tar emot en ny kod");
    // Sends through send_code, as the code entry screen does.
    if (field.code && (clicked || field.submitted)) send_code(w, *field.code);
}

void ended_screen(CustomerWindow& w, Column& col, const std::string& reason, bool entered, FrameResult& result) {
    const std::string caption = reason + "\nIngen ser längre din skärm.";
    screen_head(col, {.picture = done_disc, .after_picture = 12, .title = "Sessionen är avslutad", .caption = caption});
    col.space(16);
    col.at(col.width);
    const bool stang = tema::button(col.ui, "Stäng", tema::ButtonKind::Primary, col.width, 46, true).clicked;
    // The new-code field below keeps its editor the active item, so the
    // button's own press may never register: the mouse is read as well.
    if (stang || clicked_on_item()) result.close = true;
    col.after_item();
    // Without new_code_offer the screen ends at the button.
    if (!w.new_code_offer) return;
    col.space(16);
    new_code_card(w, col, entered);
}

}  // namespace

void draw_screen(CustomerWindow& w, Column& col, const UiState& s, FrameResult& result) {
    const Screen screen = screen_for(s);
    // entered is true only on the first frame a screen differs from the one drawn last;
    // shown_screen is set before drawing.
    const bool entered = screen != w.shown_screen;
    w.shown_screen = screen;
    switch (screen) {
        case Screen::CodeEntry: {
            std::optional<std::string> error;
            // Only the Failed state carries an error; plain CodeEntry has none.
            if (auto* f = std::get_if<WindowState::Failed>(&s.window_state.kind)) error = f->message;
            code_entry_screen(w, col, error);
            break;
        }
        case Screen::Connecting: progress_screen(col, 0); break;
        case Screen::Introducing: progress_screen(col, 1); break;
        // screen_for returns Reconnecting only with reconnect_deadline set, so the dereference has
        // a value.
        case Screen::Reconnecting: reconnecting_screen(w, col, *s.reconnect_deadline, s.reconnect_window); break;
        case Screen::Updating:
            // screen_for returns Updating and Ended only for those alternatives, so these std::get
            // calls match.
            updating_screen(col, std::get<WindowState::Updating>(s.window_state.kind).version);
            break;
        case Screen::TooOld: too_old_screen(w, col); break;
        case Screen::Session: session_screen(w, col, s); break;
        case Screen::Ended:
            ended_screen(w, col, std::get<WindowState::Ended>(s.window_state.kind).reason, entered, result);
            break;
    }
}

}  // namespace detail

// Connecting splits on reconnect_deadline and Failed on client_too_old. InSession stays
// Introducing until operator_name has a non-blank character: a name of only spaces gives
// Introducing.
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
                return ravlon_grund::blanksteg::trim(s.operator_name).empty() ? Screen::Introducing : Screen::Session;
            if constexpr (std::is_same_v<T, WindowState::Ended>) return Screen::Ended;
        },
        s.window_state.kind);
}

// The footer shows on code entry, on every failure and on a first connect, but not while
// reconnecting.
bool footer_shown(const UiState& s) {
    const auto& k = s.window_state.kind;
    return std::holds_alternative<WindowState::CodeEntry>(k) || std::holds_alternative<WindowState::Failed>(k) ||
           (std::holds_alternative<WindowState::Connecting>(k) && !s.reconnect_deadline);
}

}  // namespace ravlon_guest::ui
