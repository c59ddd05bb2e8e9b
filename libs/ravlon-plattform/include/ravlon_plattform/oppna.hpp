#pragma once
// Opening a file or a web address with the desktop's own handler (the
// shell's "open" on the system the program was made for; xdg-open here).

#include <functional>
#include <string>

namespace ravlon_plattform::oppna {

// What the handler's end reported: its exit code, or -1 when it was killed.
using Outcome = std::function<void(int exit_code)>;

// Hands `target` to the handler as one argument, never through a shell, and
// returns without waiting for it; false when it could not be started. `done`
// runs on a helper thread when the handler has ended, and not at all when it
// is still running after 30 s (some handlers stay with the program they
// started).
bool open_with_desktop(const std::string& target, Outcome done);

}  // namespace ravlon_plattform::oppna
