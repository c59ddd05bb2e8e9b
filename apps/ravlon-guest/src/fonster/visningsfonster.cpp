#include "fonster/visningsfonster.hpp"

#include <algorithm>
#include <cfloat>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_guest::ui {

namespace {

namespace in = ravlon_view::indata;
constexpr float kBarHeight = 52;
constexpr float kMargin = 12;
constexpr int kButtons = 5;  // left, right, middle, back, forward

// Shift, Ctrl and Alt as the keys themselves stand after this frame's events.
// (X11 reports a key event's modifiers as they were before it, so releasing
// Alt would still say Alt.)
in::Modifiers modifier_keys(const ImGuiIO& io) {
    auto down = [&io](int a, int b) { return io.KeysDown[a] || io.KeysDown[b]; };
    return {down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT), down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL),
            down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT), false};
}

// This frame's button, wheel and key changes from ImGui's state (1.86 keeps
// no event list; the shell feeds at most one change per key or button a frame).
std::vector<in::Event> frame_events(const ImGuiIO& io) {
    std::vector<in::Event> events;
    const in::Modifiers mods = modifier_keys(io);
    for (int b = 0; b < kButtons; ++b) {
        const auto button = static_cast<ravlon_proto::proto::PointerButton>(b);
        if (io.MouseClicked[b]) events.push_back(in::ButtonPress{button, true, mods});
        if (io.MouseReleased[b]) events.push_back(in::ButtonPress{button, false, mods});
    }
    if (io.MouseWheel != 0 || io.MouseWheelH != 0)
        // The window library reports a scroll to the left as positive; the
        // technician's side takes positive as to the right.
        events.push_back(in::Wheel{in::WheelUnit::Lines, -io.MouseWheelH, io.MouseWheel, mods});
    for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) {
        if (io.KeysDownDuration[k] == 0.0F)
            events.push_back(in::KeyPress{k, true, mods});
        else if (io.KeysDownDuration[k] < 0.0F && io.KeysDownDurationPrev[k] >= 0.0F)
            events.push_back(in::KeyPress{k, false, mods});
    }
    return events;
}

// The bar over the picture: who the customer sees, whether he may steer, and
// the way to close the view.
void view_bar(const ViewFrame& frame, const ViewCommands& commands, float width) {
    namespace tema = ravlon_tema::tema;
    using tema::Face;
    using tema::Font;
    constexpr tema::Color kNavy = tema::rgb(0x13234B);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, kBarHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kNavy.vec4());
    ImGui::Begin("visning-status", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    const float cy = kBarHeight / 2;
    const float close_w = tema::text_width("Stäng visning", tema::button_font(tema::ButtonKind::OnDark, 36)) + 32;
    const float close_x = width - 12 - close_w;
    ImGui::SetCursorScreenPos(ImVec2(close_x, cy - 18));
    if (tema::text_button(ui, "Stäng visning", tema::ButtonKind::OnDark, 36, 16).clicked)
        commands(SessionCommand{SessionCommand::ViewClosed{}});
    ImGui::PushClipRect(ImVec2(0, 0), ImVec2(std::max(0.0f, close_x - 10), kBarHeight), true);
    float x = 16;
    tema::paint_icon(painter, tema::Rect{ImVec2(x, cy - 9), ImVec2(x + 18, cy + 9)}, tema::Icon::Monitor,
                     tema::rgb(0x8FB0FF));
    x += 18 + 10;
    const std::string seen = "Du ser " + frame.title;
    const Font bold{Face::Bold, 15};
    tema::paint_text(painter, ImVec2(x, cy), tema::Anchor::LeftCenter, seen, bold, tema::rgb(0xFFFFFF));
    x += tema::text_width(seen, bold) + 10;
    ImGui::SetCursorScreenPos(ImVec2(x, cy - 11));
    if (frame.control_allowed)
        tema::chip(ui, static_cast<std::uint8_t>(tema::Icon::Mouse), "Du kan styra med mus och tangentbord", kNavy,
                   tema::rgb(0xF4B740), true);
    else
        tema::chip(ui, static_cast<std::uint8_t>(tema::Icon::Eye), "Endast visning", tema::rgb(0xDCE3F5),
                   tema::from_premultiplied(26, 26, 26, 26), false);
    ImGui::PopClipRect();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

}  // namespace

std::string screen_title(std::string_view operator_name) {
    if (ravlon_grund::blanksteg::trim(operator_name).empty()) return "teknikerns skärm";
    return std::string(operator_name) + "s skärm";
}

void view_panel(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
                const ViewCommands& commands) {
    if (frame.close_requested) commands(SessionCommand{SessionCommand::ViewClosed{}});
    const ImGuiIO& io = ImGui::GetIO();
    ImDrawList& list = *ImGui::GetBackgroundDrawList();
    const float w = io.DisplaySize.x, h = io.DisplaySize.y;
    list.AddRectFilled(ImVec2(0, kBarHeight), ImVec2(w, h), IM_COL32(0x0B, 0x11, 0x22, 255));
    view_bar(frame, commands, w);
    ravlon_view::vy::FrameSettings settings;
    settings.area = {kMargin, kBarHeight + kMargin, std::max(kMargin, w - kMargin),
                     std::max(kBarHeight + kMargin, h - kMargin)};
    settings.pixels_per_point = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0F;
    settings.control_allowed = frame.control_allowed;
    settings.time = ImGui::GetTime();
    const auto out = ravlon_view::vy::draw_remote_screen(view, window.drawing, *window.textures, list, settings);

    in::FrameInput input;
    input.control_allowed = frame.control_allowed;
    input.image = out.image;
    input.width = out.width;
    input.height = out.height;
    input.focused = frame.focused;
    // The right Alt as this frame's events left it: the window library's own
    // key state may already be ahead of the events the frame takes.
    input.right_alt_down = io.KeysDown[GLFW_KEY_RIGHT_ALT];
    if (io.MousePos.x > -FLT_MAX / 2 && io.MousePos.y > -FLT_MAX / 2)
        input.pointer = std::pair{io.MousePos.x, io.MousePos.y};
    input.events = frame_events(io);
    input.current = modifier_keys(io);
    in::run_frame(window.input, input, [&commands](const ravlon_proto::proto::InputEvent& e) {
        commands(SessionCommand{SessionCommand::ViewInput{e}});
    });
}

ravlon_fonster::skal::WindowAttributes view_window_attributes(std::string_view title) {
    ravlon_fonster::skal::WindowAttributes a;
    a.title = "Du ser " + std::string(title) + " -- Quarvell fjärrhjälp";
    a.width = 1280;
    a.height = 800;
    a.decorated = true;
    a.resizable = true;
    return a;
}

ravlon_fonster::skal::SecondWindow view_window(std::shared_ptr<SharedUiState> state,
                                               ravlon_guest::visning::ViewState view, WeakCommandSender commands,
                                               std::function<bool()> open) {
    namespace skal = ravlon_fonster::skal;
    auto panel = std::make_shared<ViewWindow>();
    auto send = [commands](SessionCommand c) { (void)send_weak(commands, std::move(c)); };
    {
        auto guard = view->lock();
        view->picture().repaint_target = [] { skal::request_repaint_from_any_thread(); };
    }
    skal::SecondWindow second;
    second.wanted = [state, panel, send, open]() -> std::optional<skal::WindowAttributes> {
        if (!open()) {
            if (ravlon_view::indata::is_active(panel->input))
                ravlon_view::indata::release_all(panel->input, [&send](const ravlon_proto::proto::InputEvent& e) {
                    send(SessionCommand{SessionCommand::ViewInput{e}});
                });
            return std::nullopt;
        }
        return view_window_attributes(screen_title(state->read([](const UiState& s) { return s.operator_name; })));
    };
    second.make_context = [] {
        ImGuiContext* ctx = ImGui::CreateContext();
        ravlon_tema::tema::apply_theme(ctx);
        return ctx;
    };
    second.creator = [state, view, panel, send](ImGuiContext*) -> skal::App {
        // A new window has new textures; the drawing starts over with them.
        panel->textures.reset();
        panel->drawing = {};
        {
            auto guard = view->lock();
            view->picture().full_upload = true;
            ++view->picture().generation;
        }
        return [state, view, panel, send](skal::Frame& frame) {
            if (!panel->textures)
                panel->textures = frame.cpu_textures ? ravlon_view::vy::cpu_texture_host(*frame.cpu_textures)
                                                     : ravlon_view::vy::gl_texture_host();
            ViewFrame f;
            const auto [name, control] = state->read([](const UiState& s) {
                return std::pair{s.operator_name, s.presentation_control};
            });
            f.title = screen_title(name);
            f.control_allowed = control;
            f.focused = frame.focused;
            f.close_requested = frame.input.close_requested;
            frame.cancel_close = true;
            view_panel(*panel, *view, f, send);
        };
    };
    return second;
}

}  // namespace ravlon_guest::ui
