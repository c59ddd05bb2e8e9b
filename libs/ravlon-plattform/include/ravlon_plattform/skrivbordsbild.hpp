#pragma once
// The desktop's wallpaper. On X11 it is the root window's background picture
// that a wallpaper setter leaves behind: a pixmap kept by the server, named
// by the root properties _XROOTPMAP_ID (and ESETROOT_PMAP_ID). The wallpaper
// is named by a text ("x11-rotbild:0x…", with ":esetroot" when that property
// named it too), so that the per-user record can bring it back after the
// process that hid it is gone. Hiding gives the root window a plain colour
// and removes the properties. A background set without those properties
// (a plain colour, a bitmap of xsetroot) cannot be read back and counts as
// none; a desktop environment's own background setting is not touched.

#include <optional>
#include <string>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::skrivbordsbild {

using ravlon_grund::Result;

// The current wallpaper's name; "" when the desktop shows none.
Result<std::string> current();
// Sets the wallpaper: "" for none (the plain colour), else a name that
// current() gave; an error when that picture no longer exists.
Result<void> set(const std::string& name);
// The file behind the current wallpaper, where the desktop records one; X11 does not.
std::optional<std::string> history_path();

}  // namespace ravlon_plattform::skrivbordsbild
