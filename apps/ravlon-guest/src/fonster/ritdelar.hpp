#pragma once
// namespace ravlon_guest::ui::detail: what the customer window's files share:
// the measures and colours of more than one piece, the column the screens are
// laid out in, the fixed panels, the mouse helpers, and the pieces that one
// file draws and another places (the large window, the strip, the dialogs).

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "fonster/kundfonster.hpp"
#include "ravlon_fonster/skal.hpp"
#include "ravlon_tema/tema.hpp"
#include "ui.hpp"

namespace ravlon_guest::ui::detail {

namespace tema = ravlon_tema::tema;
namespace pal = ravlon_tema::tema::palette;
namespace skal = ravlon_fonster::skal;
using tema::Face;
using tema::Font;

inline constexpr std::string_view kLogTarget = "ravlon_guest::ui";
inline constexpr float kTitleHeight = 56;
inline constexpr float kFooterHeight = 46;
inline constexpr tema::Color kSoftBlue = tema::rgb(0xE8ECF5);
inline constexpr tema::Color kCloseHover = tema::from_premultiplied(28, 28, 28, 28);

// The height of `text` in `font`, wrapped at `wrap` (0: not wrapped).
float text_height(std::string_view text, Font font, float wrap);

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
    void text(std::string_view text, Font font, tema::Color color);
    void wrapped(std::string_view text, Font font, tema::Color color, float wrap);
    // Puts the next ImGui item of width `w` centred at the column's y.
    void at(float w) { ImGui::SetCursorScreenPos(ImVec2(std::round(center() - w / 2), std::round(y))); }
    void at_left(float x) { ImGui::SetCursorScreenPos(ImVec2(std::round(x), std::round(y))); }
    void after_item() { y = ImGui::GetItemRectMax().y; }
};

// A fixed, borderless ImGui window without padding, filled with `fill`, for
// as long as the value lives: the title bar, the footer, the central panel
// and the strip are each one.
class Panel {
public:
    Panel(const char* id, ImVec2 pos, ImVec2 size, tema::Color fill);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;
};

tema::Icon consent_icon(ConsentKind kind);
bool granted(const UiState& s, ConsentKind kind);
bool in_session(const UiState& s);

// The mouse over `r` in the current window, whoever holds the active item.
bool hovering(const tema::Rect& r);
// A left click on the last item, whoever holds the active item.
bool clicked_on_item();
// An area the window is moved by: a press on it (not on `besides`) that
// starts to drag hands the move to the native window.
void drag_area(CustomerWindow& w, skal::NativeWindow& native, const tema::Rect& area,
               std::initializer_list<tema::Rect> besides);

// Opens received file `index` once per click, and only one the file task
// reported with its path.
void open_received(CustomerWindow& w, const UiState& s, std::size_t index);

// ---------------------------------------------------------------------------
// The large window (storfonster.cpp) and its screens (skarmar.cpp).

void draw_title_bar(CustomerWindow& w, skal::NativeWindow& native, tema::Ui& ui, FrameResult& result);
void draw_footer(tema::Ui& ui);
// The screen the state selects and, over it, the one dialog that is due.
void central_panel(CustomerWindow& w, tema::Ui& ui, const UiState& s, bool footer, bool busy, FrameResult& result);
void draw_screen(CustomerWindow& w, Column& col, const UiState& s, FrameResult& result);

// ---------------------------------------------------------------------------
// The strip (remsa.cpp).

struct StripActions {
    bool minimise = false;
    bool cancel = false;
    bool switch_technician = false;
    bool permissions = false;
};

StripActions draw_strip(CustomerWindow& w, skal::NativeWindow& native, tema::Ui& ui, const UiState& s);

// ---------------------------------------------------------------------------
// The dialogs (dialoger.cpp): one at a time, the session's question first,
// then the customer's own; each acts on what the customer chose.

void draw_dialog(CustomerWindow& w, tema::Ui& ui, const UiState& s, bool busy);

}  // namespace ravlon_guest::ui::detail
