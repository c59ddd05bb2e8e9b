#pragma once
// The process's own command line as other users see it (ps, /proc/<pid>/cmdline
// and the process name). The customer's copy of the program may carry the
// session code in its file name; once the code has been read, nothing that
// any local user can list should still show it.

#include <string_view>

namespace ravlon_plattform::kommandorad {

// Remembers where the arguments lie, so that hide() can overwrite them. The
// program entry calls it first thing, with main's own arguments.
void keep(int argc, char** argv);

// Overwrites the remembered arguments with `shown` (cut to their room) and
// names the process and every thread that still carries the program's file
// name `shown` as well. Nothing happens without keep().
void hide(std::string_view shown);

}  // namespace ravlon_plattform::kommandorad
