#pragma once
// The process's own command line as other users see it (ps, /proc/<pid>/cmdline
// and the process name). The customer's copy of the program may carry the
// session code in its file name, and the kernel shows that name as the
// command line and the process name from the moment the program starts.

#include <string>
#include <string_view>

namespace ravlon_plattform::kommandorad {

// What other users see in place of the program's file name: the command line
// after the wipe, and the name of every process of a copy whose file name
// carries a code.
inline constexpr std::string_view kShownName = "ravlon-guest";

// The last part of the path of the file this process runs; empty when it
// cannot be read. Uses the system call alone, so that it works before the
// shared libraries are set up.
std::string own_file_name();

// For the executable's earliest initializer, before any shared library's
// constructor runs and before any other thread exists; `secret` is what must
// not be shown, empty when nothing is secret. With a secret, or when the
// process was started through a descriptor and so is named after its number,
// the process takes kShownName as its name. When an argument shows `secret`,
// the arguments move to memory of their own (argv then points there, so main
// reads them unchanged) and the area the kernel shows as the command line is
// overwritten with kShownName.
void hide_early(int argc, char** argv, std::string_view secret);

}  // namespace ravlon_plattform::kommandorad
