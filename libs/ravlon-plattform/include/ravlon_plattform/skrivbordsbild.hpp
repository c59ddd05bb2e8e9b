#pragma once
// The desktop's wallpaper. On X11 it is two things:
// - the root window's background picture that a wallpaper setter leaves
//   behind: a pixmap kept by the server, named by the root properties
//   _XROOTPMAP_ID (and ESETROOT_PMAP_ID). Hiding gives the root window a
//   plain colour and removes the properties. A background set without those
//   properties (a plain colour, a bitmap of xsetroot) cannot be read back and
//   counts as none;
// - the background setting of a desktop that draws its own (GNOME, Cinnamon
//   and MATE through gsettings, Xfce through xfconf-query), when the session
//   runs one of them. Hiding sets its picture style to none; the picture
//   itself stays chosen.
// Both are named by one text, so that the per-user record can bring them back
// after the process that hid them is gone: parts separated by ';', the root
// picture as "x11-rotbild:0x…" (with ":esetroot" when that property named it
// too), a desktop setting as "skrivbord:<tool>:<store>:<key>=<value>" with
// its fields percent-encoded. A record of an older run, the root part alone,
// reads the same.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::skrivbordsbild {

using ravlon_grund::Result;

// A desktop's settings tool: values in its own text form, given back to
// set() unchanged. The system's run the tool; tests bring a fake.
class SettingsTool {
public:
    virtual ~SettingsTool() = default;
    virtual Result<std::string> get(const std::string& store, const std::string& key) = 0;
    virtual Result<void> set(const std::string& store, const std::string& key, const std::string& value) = 0;
    virtual Result<std::vector<std::string>> keys(const std::string& store) = 0;
};

// The tools installed (null when missing) and the desktop the session runs
// (XDG_CURRENT_DESKTOP: names separated by ':').
struct Desktops {
    std::string current;
    std::shared_ptr<SettingsTool> gsettings;
    std::shared_ptr<SettingsTool> xfconf;

    static Desktops of_this_session();
};

// The current wallpaper's name; "" when the desktop shows none.
Result<std::string> current();
// Sets the wallpaper: "" for none (the plain colour), else a name that
// current() gave; an error when a part could not be put back (the other parts
// are put back all the same). Hiding that fails half way puts back what it
// had hidden.
Result<void> set(const std::string& name);
// As above, with the desktops given.
Result<std::string> current(const Desktops& desktops);
Result<void> set(const std::string& name, const Desktops& desktops);
// The file behind the current wallpaper, where the desktop records one; X11 does not.
std::optional<std::string> history_path();

// The running desktops' settings alone, for the parts above.
Result<std::vector<std::string>> shown_settings(const Desktops& desktops);  // record parts
Result<void> hide_settings(const Desktops& desktops);
Result<void> restore_setting(std::string_view part, const Desktops& desktops);
bool is_setting(std::string_view part);

}  // namespace ravlon_plattform::skrivbordsbild
