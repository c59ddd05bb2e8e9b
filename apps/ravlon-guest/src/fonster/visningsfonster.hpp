#pragma once
// The technician's-screen window: the status bar, his picture and the
// customer's input over it, beside the customer window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fonster/visningsbild.hpp"
#include "ravlon_fonster/skal.hpp"
#include "ravlon_view/indata.hpp"
#include "ravlon_view/vy.hpp"
#include "ravlon_view/yta.hpp"
#include "ui.hpp"

namespace ravlon_guest::ui {

// The technician's-screen window's own state, for the window's lifetime.
struct ViewWindow {
    std::unique_ptr<ravlon_view::vy::TextureHost> textures;
    ravlon_view::vy::DrawingState drawing;
    ravlon_view::indata::Indatalage input;
};

// What the window knows of this frame besides ImGui's input state.
struct ViewFrame {
    std::string title;  // the screen's title: "Annas skärm"
    bool control_allowed = false;
    bool focused = false;
    bool close_requested = false;  // the window's close button
    // A dialog over the panel takes the customer's mouse and keys.
    bool under_dialog = false;
    // The customer's screen in pixels, when the window can tell.
    std::optional<std::pair<int, int>> screen;
};

// The panel inside the customer window, by what that window asks the
// customer: drawn as it is; drawn under a dialog that takes his input; or
// not drawn, out of the way of a question in the window's own panel.
enum class InsideView : std::uint8_t { Shown, UnderDialog, GivesWay };

// The window's content, once per frame inside ImGui's frame: the status bar,
// the picture, and the customer's input over it sent as ViewInput (a closing
// window sends ViewClosed and stays until the session closes the view).
using ViewCommands = std::function<void(SessionCommand)>;
void view_panel(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
                const ViewCommands& commands);
// The same in the rectangle at `origin` of `size`, drawn into `list`.
void view_panel_in(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
                   const ViewCommands& commands, ImVec2 origin, ImVec2 size, ImDrawList& list);

// "{}s skärm" with the technician's name, or "teknikerns skärm" without one.
std::string screen_title(std::string_view operator_name);

// The technician's-screen window as it opens: "Du ser {} -- Quarvell
// fjärrhjälp" with the screen's title, its size and frame.
ravlon_fonster::skal::WindowAttributes view_window_attributes(std::string_view title);

// The technician's-screen window beside the customer window: open while
// `open` says so (the customer window decides: while the technician presents
// in a session), drawn the way the customer window is; its close button and
// "Stäng visning" ask the session to close the view. When it goes, the input
// it reported held is released. Where the display refuses the window, the
// panel is shown inside the customer window instead, as `place` says.
ravlon_fonster::skal::SecondWindow view_window(std::shared_ptr<SharedUiState> state,
                                               ravlon_guest::visning::ViewState view, WeakCommandSender commands,
                                               std::function<bool()> open, std::function<InsideView()> place);

}  // namespace ravlon_guest::ui
