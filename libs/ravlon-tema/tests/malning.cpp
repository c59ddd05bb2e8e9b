/*
 * Runs the harness's own ImGui context. The constructor makes that context current and remembers
 * the previous one, which the destructor restores. frame makes it current again before each frame,
 * so a different context selected between frames does not receive the widgets.
 */
#include "malning.hpp"

namespace ravlon_tema::testing {

Harness::Harness() : previous_(ImGui::GetCurrentContext()), ctx_(ImGui::CreateContext()) {
    ImGui::SetCurrentContext(ctx_);
    tema::apply_theme(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(480, 460);
    unsigned char* pixels;
    int w, h;
    // The font atlas has to be built before NewFrame can run; its pixels are not used here.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.KeyMap[ImGuiKey_Enter] = kKeyEnter;
    io.KeyMap[ImGuiKey_V] = kKeyV;
    io.KeyMap[ImGuiKey_Backspace] = kKeyBackspace;
    io.ClipboardUserData = this;
    // ClipboardUserData is this harness, so Ctrl+V reads clipboard and copying writes it.
    io.GetClipboardTextFn = [](void* self) { return static_cast<Harness*>(self)->clipboard.c_str(); };
    io.SetClipboardTextFn = [](void* self, const char* text) { static_cast<Harness*>(self)->clipboard = text; };
}

Harness::~Harness() {
    ImGui::DestroyContext(ctx_);
    ImGui::SetCurrentContext(previous_);
}

void Harness::frame(const std::function<void(tema::Ui&)>& body) {
    ImGui::SetCurrentContext(ctx_);
    time += 1.0 / 60;
    io().DeltaTime = 1.0f / 60;
    painter.ops.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io().DisplaySize);
    ImGui::Begin("prov", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::SetCursorScreenPos(origin);
    tema::Ui ui{painter};
    body(ui);
    ImGui::End();
    ImGui::Render();
}

}  // namespace ravlon_tema::testing
