#include "ravlon_fonster/indata.hpp"

#include <cfloat>
#include <set>

#include <GLFW/glfw3.h>

#include "ravlon_grund/besok.hpp"

namespace ravlon_fonster::indata {

using ravlon_grund::Overloaded;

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
    std::set<int> buttons_changed, keys_changed;
    while (!events.empty()) {
        bool take = true;
        std::visit(
            Overloaded{
                [&](const Button& b) { take = b.button < 0 || b.button >= 5 || !buttons_changed.contains(b.button); },
                [&](const Key& k) { take = k.key < 0 || k.key >= 512 || !keys_changed.contains(k.key); },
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
                           if (k.key < 0 || k.key >= 512) return;
                           io.KeysDown[k.key] = k.down;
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
