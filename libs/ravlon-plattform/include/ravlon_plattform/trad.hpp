#pragma once
// What the system knows about the calling thread. (Threads are named where
// they start, in ravlon_grund's spawn_named.)

#include <string>

namespace ravlon_plattform::trad {

// The calling thread's name as the system keeps it (at most 15 bytes of the
// full name); "?" when it cannot be read.
std::string current_thread_name();

}  // namespace ravlon_plattform::trad
