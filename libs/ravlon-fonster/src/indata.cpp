#include "ravlon_fonster/indata.hpp"

#include <algorithm>
#include <cfloat>
#include <utility>
#include <set>

#include <GLFW/glfw3.h>

#include "ravlon_grund/besok.hpp"

namespace ravlon_fonster::indata {

using ravlon_grund::Overloaded;

namespace {

// Our codes are the toolkit's own: the shell hands its codes on unchanged.
constexpr std::pair<KeyCode, int> kToolkitCodes[] = {
    {KeyCode::Space, GLFW_KEY_SPACE},
    {KeyCode::Apostrophe, GLFW_KEY_APOSTROPHE},
    {KeyCode::Comma, GLFW_KEY_COMMA},
    {KeyCode::Minus, GLFW_KEY_MINUS},
    {KeyCode::Period, GLFW_KEY_PERIOD},
    {KeyCode::Slash, GLFW_KEY_SLASH},
    {KeyCode::Digit0, GLFW_KEY_0},
    {KeyCode::Digit1, GLFW_KEY_1},
    {KeyCode::Digit2, GLFW_KEY_2},
    {KeyCode::Digit3, GLFW_KEY_3},
    {KeyCode::Digit4, GLFW_KEY_4},
    {KeyCode::Digit5, GLFW_KEY_5},
    {KeyCode::Digit6, GLFW_KEY_6},
    {KeyCode::Digit7, GLFW_KEY_7},
    {KeyCode::Digit8, GLFW_KEY_8},
    {KeyCode::Digit9, GLFW_KEY_9},
    {KeyCode::Semicolon, GLFW_KEY_SEMICOLON},
    {KeyCode::Equal, GLFW_KEY_EQUAL},
    {KeyCode::A, GLFW_KEY_A},
    {KeyCode::B, GLFW_KEY_B},
    {KeyCode::C, GLFW_KEY_C},
    {KeyCode::D, GLFW_KEY_D},
    {KeyCode::E, GLFW_KEY_E},
    {KeyCode::F, GLFW_KEY_F},
    {KeyCode::G, GLFW_KEY_G},
    {KeyCode::H, GLFW_KEY_H},
    {KeyCode::I, GLFW_KEY_I},
    {KeyCode::J, GLFW_KEY_J},
    {KeyCode::K, GLFW_KEY_K},
    {KeyCode::L, GLFW_KEY_L},
    {KeyCode::M, GLFW_KEY_M},
    {KeyCode::N, GLFW_KEY_N},
    {KeyCode::O, GLFW_KEY_O},
    {KeyCode::P, GLFW_KEY_P},
    {KeyCode::Q, GLFW_KEY_Q},
    {KeyCode::R, GLFW_KEY_R},
    {KeyCode::S, GLFW_KEY_S},
    {KeyCode::T, GLFW_KEY_T},
    {KeyCode::U, GLFW_KEY_U},
    {KeyCode::V, GLFW_KEY_V},
    {KeyCode::W, GLFW_KEY_W},
    {KeyCode::X, GLFW_KEY_X},
    {KeyCode::Y, GLFW_KEY_Y},
    {KeyCode::Z, GLFW_KEY_Z},
    {KeyCode::LeftBracket, GLFW_KEY_LEFT_BRACKET},
    {KeyCode::Backslash, GLFW_KEY_BACKSLASH},
    {KeyCode::RightBracket, GLFW_KEY_RIGHT_BRACKET},
    {KeyCode::GraveAccent, GLFW_KEY_GRAVE_ACCENT},
    {KeyCode::Escape, GLFW_KEY_ESCAPE},
    {KeyCode::Enter, GLFW_KEY_ENTER},
    {KeyCode::Tab, GLFW_KEY_TAB},
    {KeyCode::Backspace, GLFW_KEY_BACKSPACE},
    {KeyCode::Insert, GLFW_KEY_INSERT},
    {KeyCode::Delete, GLFW_KEY_DELETE},
    {KeyCode::Right, GLFW_KEY_RIGHT},
    {KeyCode::Left, GLFW_KEY_LEFT},
    {KeyCode::Down, GLFW_KEY_DOWN},
    {KeyCode::Up, GLFW_KEY_UP},
    {KeyCode::PageUp, GLFW_KEY_PAGE_UP},
    {KeyCode::PageDown, GLFW_KEY_PAGE_DOWN},
    {KeyCode::Home, GLFW_KEY_HOME},
    {KeyCode::End, GLFW_KEY_END},
    {KeyCode::F1, GLFW_KEY_F1},
    {KeyCode::F2, GLFW_KEY_F2},
    {KeyCode::F3, GLFW_KEY_F3},
    {KeyCode::F4, GLFW_KEY_F4},
    {KeyCode::F5, GLFW_KEY_F5},
    {KeyCode::F6, GLFW_KEY_F6},
    {KeyCode::F7, GLFW_KEY_F7},
    {KeyCode::F8, GLFW_KEY_F8},
    {KeyCode::F9, GLFW_KEY_F9},
    {KeyCode::F10, GLFW_KEY_F10},
    {KeyCode::F11, GLFW_KEY_F11},
    {KeyCode::F12, GLFW_KEY_F12},
    {KeyCode::F13, GLFW_KEY_F13},
    {KeyCode::Keypad1, GLFW_KEY_KP_1},
    {KeyCode::LeftShift, GLFW_KEY_LEFT_SHIFT},
    {KeyCode::LeftControl, GLFW_KEY_LEFT_CONTROL},
    {KeyCode::LeftAlt, GLFW_KEY_LEFT_ALT},
    {KeyCode::LeftSuper, GLFW_KEY_LEFT_SUPER},
    {KeyCode::RightShift, GLFW_KEY_RIGHT_SHIFT},
    {KeyCode::RightControl, GLFW_KEY_RIGHT_CONTROL},
    {KeyCode::RightAlt, GLFW_KEY_RIGHT_ALT},
};
static_assert(std::ranges::all_of(kToolkitCodes, [](auto p) { return static_cast<int>(p.first) == p.second; }));
static_assert(static_cast<int>(KeyCode::Unknown) == GLFW_KEY_UNKNOWN);

// ImGui 1.86 keeps 512 keys.
constexpr int kImGuiKeys = 512;

bool kept(KeyCode key) { return static_cast<int>(key) >= 0 && static_cast<int>(key) < kImGuiKeys; }

}  // namespace

bool is_down(const ImGuiIO& io, KeyCode key) { return kept(key) && io.KeysDown[static_cast<int>(key)]; }

void map_keys(ImGuiIO& io) {
    const std::pair<ImGuiKey, int> keys[] = {
        {ImGuiKey_Tab, GLFW_KEY_TAB},
        {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
        {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},
        {ImGuiKey_UpArrow, GLFW_KEY_UP},
        {ImGuiKey_DownArrow, GLFW_KEY_DOWN},
        {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
        {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN},
        {ImGuiKey_Home, GLFW_KEY_HOME},
        {ImGuiKey_End, GLFW_KEY_END},
        {ImGuiKey_Insert, GLFW_KEY_INSERT},
        {ImGuiKey_Delete, GLFW_KEY_DELETE},
        {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
        {ImGuiKey_Space, GLFW_KEY_SPACE},
        {ImGuiKey_Enter, GLFW_KEY_ENTER},
        {ImGuiKey_Escape, GLFW_KEY_ESCAPE},
        {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
        {ImGuiKey_A, GLFW_KEY_A},
        {ImGuiKey_C, GLFW_KEY_C},
        {ImGuiKey_V, GLFW_KEY_V},
        {ImGuiKey_X, GLFW_KEY_X},
        {ImGuiKey_Y, GLFW_KEY_Y},
        {ImGuiKey_Z, GLFW_KEY_Z},
    };
    for (auto [imgui_key, code] : keys) io.KeyMap[imgui_key] = code;
}

bool take_frame_events(std::deque<Event>& events, ImGuiIO& io, FrameInput& frame) {
    std::set<int> buttons_changed;
    std::set<KeyCode> keys_changed;
    while (!events.empty()) {
        bool take = true;
        std::visit(
            Overloaded{
                [&](const Button& b) { take = b.button < 0 || b.button >= 5 || !buttons_changed.contains(b.button); },
                [&](const Key& k) { take = !kept(k.key) || !keys_changed.contains(k.key); },
                [](const auto&) {},
            },
            events.front());
        if (!take) return true;
        std::visit(Overloaded{
                       [&](const PointerMoved& m) { io.MousePos = ImVec2(m.x, m.y); },
                       [&](const PointerLeft&) { io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX); },
                       [&](const Button& b) {
                           if (b.button < 0 || b.button >= 5) return;
                           io.MouseDown[b.button] = b.down;
                           buttons_changed.insert(b.button);
                       },
                       [&](const Scroll& s) {
                           io.MouseWheelH += s.dx;
                           io.MouseWheel += s.dy;
                       },
                       [&](const Key& k) {
                           io.KeyCtrl = k.ctrl;
                           io.KeyShift = k.shift;
                           io.KeyAlt = k.alt;
                           io.KeySuper = k.super;
                           if (!kept(k.key)) return;
                           io.KeysDown[static_cast<int>(k.key)] = k.down;
                           keys_changed.insert(k.key);
                       },
                       [&](const Character& c) { io.AddInputCharacter(c.codepoint); },
                       [&](const Focus& f) { io.AddFocusEvent(f.focused); },
                       [&](const FilesDropped& d) {
                           frame.dropped_files.insert(frame.dropped_files.end(), d.paths.begin(), d.paths.end());
                       },
                       [&](const CloseRequested&) { frame.close_requested = true; },
                   },
                   events.front());
        events.pop_front();
    }
    return false;
}

}  // namespace ravlon_fonster::indata
