#include "fonster/visningsfonster.hpp"

#include <algorithm>
#include <cfloat>

#include "fonster/ritdelar.hpp"
#include "ravlon_fonster/indata.hpp"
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
    using ravlon_fonster::indata::is_down;
    auto down = [&io](in::KeyCode a, in::KeyCode b) { return is_down(io, a) || is_down(io, b); };
    return {down(in::KeyCode::LeftShift, in::KeyCode::RightShift),
            down(in::KeyCode::LeftControl, in::KeyCode::RightControl),
            down(in::KeyCode::LeftAlt, in::KeyCode::RightAlt), false};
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
    // ImGui keeps its keys by the window library's codes.
    for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) {
        const auto key = static_cast<in::KeyCode>(k);
        if (io.KeysDownDuration[k] == 0.0F)
            events.push_back(in::KeyPress{key, true, mods});
        else if (io.KeysDownDuration[k] < 0.0F && io.KeysDownDurationPrev[k] >= 0.0F)
            events.push_back(in::KeyPress{key, false, mods});
    }
    return events;
}

// The bar over the picture: who the customer sees, whether he may steer, and
// the way to close the view.
constexpr ravlon_tema::tema::Color kNavy = ravlon_tema::tema::rgb(0x13234B);

// The bar's content in the current ImGui window, over a navy ground.
void bar_content(const ViewFrame& frame, const ViewCommands& commands, ImVec2 origin, float width) {
    namespace tema = ravlon_tema::tema;
    using tema::Face;
    using tema::Font;
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    const float cy = origin.y + kBarHeight / 2;
    const float close_w = tema::text_width("Stäng visning", tema::button_font(tema::ButtonKind::OnDark, 36)) + 32;
    const float close_x = origin.x + width - 12 - close_w;
    ImGui::SetCursorScreenPos(ImVec2(close_x, cy - 18));
    if (tema::text_button(ui, "Stäng visning", tema::ButtonKind::OnDark, 36, 16).clicked)
        commands(SessionCommand{SessionCommand::ViewClosed{}});
    ImGui::PushClipRect(origin, ImVec2(std::max(origin.x, close_x - 10), origin.y + kBarHeight), true);
    float x = origin.x + 16;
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
}

// The bar as a window of its own at the top of the view's window.
void view_bar(const ViewFrame& frame, const ViewCommands& commands, ImVec2 origin, float width) {
    ImGui::SetNextWindowPos(origin);
    ImGui::SetNextWindowSize(ImVec2(width, kBarHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kNavy.vec4());
    ImGui::Begin("visning-status", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    bar_content(frame, commands, origin, width);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

// A new window (or the panel inside the customer window) has new textures;
// the drawing starts over with them.
void start_over(ViewWindow& panel, ravlon_view::yta::SharedYta& view) {
    panel.textures.reset();
    panel.drawing = {};
    auto guard = view.lock();
    view.picture().full_upload = true;
    ++view.picture().generation;
}

// What the panel reported held is let go, so that nothing stays down on his side.
void release_held(ViewWindow& panel, const ViewCommands& send) {
    if (!ravlon_view::indata::is_active(panel.input)) return;
    ravlon_view::indata::release_all(panel.input, [&send](const ravlon_proto::proto::InputEvent& e) {
        send(SessionCommand{SessionCommand::ViewInput{e}});
    });
}

// This frame's view state, the panel's textures made on its first frame.
ViewFrame view_frame(ViewWindow& panel, const SharedUiState& state, const ravlon_fonster::skal::Frame& frame) {
    if (!panel.textures)
        panel.textures = frame.cpu_textures ? ravlon_view::vy::cpu_texture_host(*frame.cpu_textures)
                                            : ravlon_view::vy::gl_texture_host();
    ViewFrame f;
    const auto [name, control] = state.read([](const UiState& s) {
        return std::pair{s.operator_name, s.presentation_control};
    });
    f.title = screen_title(name);
    f.control_allowed = control;
    f.focused = frame.focused;
    f.screen = frame.screen;
    return f;
}

// The view in the rectangle at `origin` of `size`: its bar as a window of
// its own (`bar_window`) or drawn into the current window.
void draw_view(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
               const ViewCommands& commands, ImVec2 origin, ImVec2 size, ImDrawList& list, bool bar_window);

}  // namespace

std::string screen_title(std::string_view operator_name) {
    if (ravlon_grund::blanksteg::trim(operator_name).empty()) return "teknikerns skärm";
    return std::string(operator_name) + "s skärm";
}

void view_panel(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
                const ViewCommands& commands) {
    draw_view(window, view, frame, commands, ImVec2(0, 0), ImGui::GetIO().DisplaySize, *ImGui::GetBackgroundDrawList(),
              true);
}

void view_panel_in(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
                   const ViewCommands& commands, ImVec2 origin, ImVec2 size, ImDrawList& list) {
    // Inside another window the bar is part of it: a window of its own would
    // stay behind that window's neighbours.
    draw_view(window, view, frame, commands, origin, size, list, false);
}

namespace {

void draw_view(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
               const ViewCommands& commands, ImVec2 origin, ImVec2 size, ImDrawList& list, bool bar_window) {
    if (frame.close_requested) commands(SessionCommand{SessionCommand::ViewClosed{}});
    const ImGuiIO& io = ImGui::GetIO();
    const float left = origin.x, top = origin.y, right = origin.x + size.x, bottom = origin.y + size.y;
    list.AddRectFilled(ImVec2(left, top + kBarHeight), ImVec2(right, bottom), IM_COL32(0x0B, 0x11, 0x22, 255));
    if (bar_window) {
        view_bar(frame, commands, origin, size.x);
    } else {
        list.AddRectFilled(origin, ImVec2(right, top + kBarHeight), kNavy.packed());
        bar_content(frame, commands, origin, size.x);
    }
    ravlon_view::vy::FrameSettings settings;
    settings.area = {left + kMargin, top + kBarHeight + kMargin, std::max(left + kMargin, right - kMargin),
                     std::max(top + kBarHeight + kMargin, bottom - kMargin)};
    settings.pixels_per_point = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0F;
    settings.control_allowed = frame.control_allowed;
    settings.time = ImGui::GetTime();
    if (frame.screen)
        settings.screen = ravlon_view::yta::ViewSize{static_cast<std::uint32_t>(std::max(frame.screen->first, 0)),
                                                     static_cast<std::uint32_t>(std::max(frame.screen->second, 0))};
    const auto out = ravlon_view::vy::draw_remote_screen(view, window.drawing, *window.textures, list, settings);
    if (frame.under_dialog) {
        release_held(window, commands);
        return;
    }

    in::FrameInput input;
    input.control_allowed = frame.control_allowed;
    input.image = out.image;
    input.width = out.width;
    input.height = out.height;
    input.focused = frame.focused;
    // The right Alt as this frame's events left it: the window library's own
    // key state may already be ahead of the events the frame takes.
    input.right_alt_down = ravlon_fonster::indata::is_down(io, in::KeyCode::RightAlt);
    if (io.MousePos.x > -FLT_MAX / 2 && io.MousePos.y > -FLT_MAX / 2)
        input.pointer = std::pair{io.MousePos.x, io.MousePos.y};
    input.events = frame_events(io);
    input.current = modifier_keys(io);
    in::run_frame(window.input, input, [&commands](const ravlon_proto::proto::InputEvent& e) {
        commands(SessionCommand{SessionCommand::ViewInput{e}});
    });
}

}  // namespace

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
                                               std::function<bool()> open, std::function<InsideView()> place) {
    namespace skal = ravlon_fonster::skal;
    auto panel = std::make_shared<ViewWindow>();
    auto send = [commands](SessionCommand c) { (void)send_weak(commands, std::move(c)); };
    {
        auto guard = view->lock();
        // A picture redraws the window that shows it, not the customer window too.
        view->picture().repaint_target = [] { skal::request_view_repaint_from_any_thread(); };
    }
    auto inside = std::make_shared<ViewWindow>();
    skal::SecondWindow second;
    second.wanted = [state, panel, inside, send, open]() -> std::optional<skal::WindowAttributes> {
        if (!open()) {
            release_held(*panel, send);
            release_held(*inside, send);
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
        start_over(*panel, *view);
        return [state, view, panel, send](skal::Frame& frame) {
            ViewFrame f = view_frame(*panel, *state, frame);
            f.close_requested = frame.input.close_requested;
            frame.cancel_close = true;
            view_panel(*panel, *view, f, send);
        };
    };
    // Where the display refuses the window, the same panel fills the customer
    // window below its title bar; closing that window is the customer's own close.
    second.inside = [state, view, inside, send, place](ImGuiContext*) -> skal::App {
        start_over(*inside, *view);
        return [state, view, inside, send, place](skal::Frame& frame) {
            const InsideView where = place ? place() : InsideView::Shown;
            if (where == InsideView::GivesWay) {
                release_held(*inside, send);
                return;
            }
            ViewFrame f = view_frame(*inside, *state, frame);
            f.under_dialog = where == InsideView::UnderDialog;
            const ImVec2 display = ImGui::GetIO().DisplaySize;
            const ImVec2 origin(0, detail::kTitleHeight);
            const ImVec2 size(display.x, std::max(0.0F, display.y - detail::kTitleHeight));
            ImGui::SetNextWindowPos(origin);
            ImGui::SetNextWindowSize(size);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0F);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0F);
            // Brought to the front when it comes, over the customer window's panels.
            ImGui::Begin("ravlon-teknikerns-skarm", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoScrollWithMouse);
            view_panel_in(*inside, *view, f, send, origin, size, *ImGui::GetWindowDrawList());
            ImGui::End();
            ImGui::PopStyleVar(3);
        };
    };
    return second;
}

}  // namespace ravlon_guest::ui
