#pragma once
// What the customer window asks of the window manager beyond what GLFW has:
// moving a borderless window the way a title bar does, and taking back a
// request for the user's attention.

struct GLFWwindow;

namespace ravlon_plattform::fonsterhantering {

// Hands a move of `window` to the window manager, started at the pointer's
// position on the root window, while the left button is held. False when no
// window manager that can do it runs: the caller then moves the window itself.
bool start_move(GLFWwindow* window, int root_x, int root_y);

// Takes back a request for the user's attention (the urgency mark).
void clear_attention(GLFWwindow* window);

// Calls `on_lost(data)` on the thread that finds the window's connection to
// the display broken, instead of the X library ending the process there. The
// connection is of no more use; `on_lost` must not return into the window
// library (the caller ends the process).
void on_connection_lost(void (*on_lost)(void* data), void* data);

}  // namespace ravlon_plattform::fonsterhantering
