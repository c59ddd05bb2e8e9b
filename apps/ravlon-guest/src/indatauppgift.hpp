#pragma once
// namespace ravlon_guest::main: the customer process's input task. It takes
// the technician's events off "ravlon.input", drops what the consent rule
// holds back, and hands the rest to one injecting thread, which gives each to
// the elevated helper while one takes them and injects locally otherwise.
// Ending the task, also by abort, releases every key and button it holds.

#include <functional>

#include "elevated.hpp"
#include "ravlon_input/input.hpp"
#include "styrloop_skrivbord.hpp"

namespace ravlon_guest::main {

// `make_filter` runs on the injecting thread (X connections are per thread).
styrloop::TaskPtr start_input_task(const styrloop::InputFeed& feed, elevated::HelperSlot& slot,
                                   std::function<ravlon_input::input::InputFilter()> make_filter);

}  // namespace ravlon_guest::main
