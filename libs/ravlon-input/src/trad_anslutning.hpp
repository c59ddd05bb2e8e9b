#pragma once
// This thread's own connections to DISPLAY, opened on first use and closed
// with the thread: an X connection serves one thread.

#include "ravlon_plattform/fonstertrad.hpp"
#include "ravlon_plattform/inmatning.hpp"

namespace ravlon_input::input {

// Null when the display cannot be opened (tried again on the next call).
ravlon_plattform::fonstertrad::WindowTree* thread_window_tree();
ravlon_plattform::inmatning::Injector* thread_injector();

}  // namespace ravlon_input::input
