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

}  // namespace ravlon_plattform::fonsterhantering
