/*
 * Builds, writes and removes a desktop autostart entry that starts a given program with one
 * argument at login. entry_path picks the autostart folder under XDG_CONFIG_HOME or under the home
 * directory's .config. entry_text renders the entry with the program quoted for its Exec line.
 * write_entry creates the folder and writes that text as a private file.
 */
#include "ravlon_plattform/engangsstart.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "ravlon_plattform/fil.hpp"
#include "ravlon_plattform/sokvag.hpp"

namespace ravlon_plattform::engangsstart {

std::optional<std::filesystem::path> entry_path() {
    std::filesystem::path config;
    // Only an absolute XDG_CONFIG_HOME is used; an unset, empty or relative one falls back to the
    // home directory.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
        config = x;
    } else {
        auto home = sokvag::home_dir();
        // Without a home directory no path can be built, so the caller gets an empty optional.
        if (!home) return std::nullopt;
        config = *home / ".config";
    }
    return config / "autostart" / entry_file_name;
}

std::string entry_text(const std::filesystem::path& program, std::string_view argument) {
    // A quoted argument of an Exec line escapes ", `, $ and \ with a backslash;
    // a literal % is written twice. A line break would end the line: dropped.
    std::string quoted = "\"";
    for (char c : program.string()) {
        if (c == '\n' || c == '\r') continue;
        // For example /opt/a$b%c becomes "/opt/a\$b%%c".
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The argument follows the quoted program as given, with no quoting or escaping of its own.
    return fmt::format("[Desktop Entry]\nType=Application\nName=RAVLON\nExec={} {}\nX-GNOME-Autostart-enabled=true\n",
                       quoted, argument);
}

Result<void> write_entry(const std::filesystem::path& entry, const std::filesystem::path& program,
                         std::string_view argument) {
    std::error_code ec;
    // The autostart folder may not exist yet; an existing one is not an error.
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return ravlon_grund::fail("kunde inte skapa {}: {}", entry.parent_path().string(), ec.message());
    return fil::write_private_file(entry, entry_text(program, argument));
}

Result<void> remove_entry(const std::filesystem::path& entry) {
    std::error_code ec;
    // A file that is already gone is not an error here, since remove reports that by returning
    // false and leaves ec clear.
    std::filesystem::remove(entry, ec);
    if (ec) return ravlon_grund::fail("kunde inte ta bort {}: {}", entry.string(), ec.message());
    return {};
}

}  // namespace ravlon_plattform::engangsstart
