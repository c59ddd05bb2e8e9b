#pragma once
// Namespace ravlon_plattform::avslut. Being told from outside to end: the
// termination signals (SIGTERM, SIGINT, SIGHUP), which would otherwise end
// the process at once, with nothing logged and nothing left.

#include <functional>
#include <string_view>

namespace ravlon_plattform::avslut {

// From now on the termination signals no longer end the process: each one
// calls `on_signal` with the signal's name ("SIGTERM", "SIGINT", "SIGHUP"),
// on a thread of its own, one call after the other. Once per process; a
// second call changes nothing and returns false.
bool watch_termination_signals(std::function<void(std::string_view name)> on_signal);

}  // namespace ravlon_plattform::avslut
