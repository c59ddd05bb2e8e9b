#pragma once
// Namespace ravlon_tema::tema. The theme (fonts, colours, spacing) and the
// hand-drawn widgets the customer window's screens are built from. Everything
// here runs on the window's thread inside an ImGui frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "ravlon_tema/farger.hpp"
#include "ravlon_tema/malare.hpp"
#include "ravlon_tema/typsnitt.hpp"

namespace ravlon_tema::tema {

enum class ButtonKind : std::uint8_t { Primary, Secondary, Danger, OnDark };

enum class Icon : std::uint8_t {
    Lock,
    Eye,
    Mouse,
    Folder,
    Clipboard,
    Shield,
    Power,
    Download,
    Upload,
    Document,
    Check,
    Alert,
    Retry,
    Monitor,
    Pause,
    Play,
    Stop,
    Plus,
    Copy,
    Keyboard,
    ShieldCross,
    ChevronDown,
};
inline constexpr std::uint8_t kNoIcon = 255;
inline constexpr int kIconCount = 22;

// Text styles.
inline constexpr Font kHeading{Face::Bold, 22};
inline constexpr Font kBody{Face::Regular, 15};
inline constexpr Font kButtonText{Face::SemiBold, 15};
inline constexpr Font kSmall{Face::Regular, 13};
inline constexpr Font kMonospace{Face::Monospace, 14};

inline constexpr float kMinInteractiveHeight = 36;

// What a widget reports for this frame.
struct Response {
    bool clicked = false;
    bool hovered = false;
    bool pressed = false;  // held down on it
};

// Installs fonts, colours and spacing into `ctx`; call once, when the window is
// created and before the font atlas is built.
void apply_theme(ImGuiContext* ctx);

Font button_font(ButtonKind kind, float height);

// The colours a button paints with, by kind and state; exposed for the tests.
struct ButtonLook {
    Color fill;
    std::optional<Stroke> border;
    Color text;
    float radius = 8;
};
ButtonLook button_look(ButtonKind kind, float height, bool enabled, bool hovered, bool pressed);

Response button(Ui& ui, std::string_view text, ButtonKind kind, float width, float height, bool enabled);
Response text_button(Ui& ui, std::string_view text, ButtonKind kind, float height, float padding);

void icon(Ui& ui, Icon which, float size, Color color);
void paint_icon(Painter& painter, const Rect& rect, Icon which, Color color);
void icon_tile(Ui& ui, Icon which, float size, Color background, Color foreground);
// `which` is an Icon's value or kNoIcon.
Response chip(Ui& ui, std::uint8_t which, std::string_view text, Color foreground, Color background, bool bold);
void spinner(Ui& ui, float size, Color arc, Color track);
void progress_bar(Ui& ui, float width, float height, float fraction, Color fill, Color track);
void error_box(Ui& ui, float width, std::string_view message);
void centered_caption(Ui& ui, Icon which, std::string_view caption);

// The modal dialog's frame: open it with ImGui::OpenPopup(name) and show it
// between begin() and ImGui::EndPopup() when begin() is true.
struct Modal {
    std::string name;
    bool begin() const;
};
Modal modal(std::string_view name);

// Where on the text an anchor point sits.
enum class Anchor : std::uint8_t { LeftTop, LeftCenter, Center };
void paint_text(Painter& painter, ImVec2 pos, Anchor anchor, std::string_view text, Font font, Color color);

// The eight-digit code field.
struct CodeFieldResult {
    std::optional<std::uint32_t> code;
    bool submitted = false;
    bool changed = false;
};

struct CodeFieldGeometry {
    float box_width, box_height, gap, group_gap, digit_size;
    float width() const { return 8 * box_width + 6 * gap + group_gap; }
    // Left edge of box i, from the field's left edge.
    float box_left(int i) const { return i * (box_width + gap) + (i >= 4 ? group_gap - gap : 0); }
    // The box a pointer dx points from the field's left edge at.
    int box_at(float dx) const;
};
CodeFieldGeometry code_field_geometry(bool compact);

// Digits only, at most eight.
std::string normalise_code(std::string_view text);

CodeFieldResult code_field(Ui& ui, std::string& text, bool compact, bool error);

}  // namespace ravlon_tema::tema
