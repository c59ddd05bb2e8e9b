#pragma once
// The return record: what lets a session go on in another process or after a
// restart (endpoint, reconnect key, code, consents, time of the last join),
// its five-line text form, and the files and autostart entry that carry it.
//
// The record holds the reconnect key and the whole code, so it is written only
// to files that the owner alone can read, and never logged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_proto/meddelanden.hpp"

namespace ravlon_guest::reboot {

using ravlon_grund::Result;
using ravlon_proto::proto::ConsentKind;

struct Aterkomst {
    std::string server;
    std::string reconnect_key;
    std::string code;  // eight decimal digits, leading zeros kept
    std::vector<ConsentKind> granted;
    std::optional<std::uint64_t> senast_ansluten;

    bool operator==(const Aterkomst&) const = default;
};

// The key and the code masked.
std::string debug_form(const Aterkomst& record);

inline constexpr std::string_view kReturnFileName = "ravlon-aterkomst";

std::string_view consent_name(ConsentKind kind);
// Exact, case-sensitive, after trimming white space.
std::optional<ConsentKind> parse_consent_name(std::string_view piece);

// The file text: server, key, code, consents joined by ",", and the time when
// present; each line ends with a line feed.
std::string write_aterkomst(const Aterkomst& record);
// None when fewer than three lines or one of them is blank; unknown consent
// names and an unreadable time are skipped.
std::optional<Aterkomst> parse_aterkomst(std::string_view text);

// Whole seconds since 1970 by the system clock; 0 before 1970.
std::uint64_t unix_now();

// Writes `text` as the whole file at `path`, readable and writable by the
// owner only: a fresh temporary file beside it (never following a link) is
// written, synced and renamed over the target.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

Result<void> write_return_record_file(const std::filesystem::path& path, const Aterkomst& record);

// The return file in the protected directory.
std::optional<std::filesystem::path> return_file_path();
// The return file beside the running program file; none when that path is unknown.
std::optional<std::filesystem::path> customer_return_file_path();
// The per-user autostart entry that starts the program once after a restart.
std::optional<std::filesystem::path> autostart_entry_path();

// Where this process keeps its restart traces; tests point them elsewhere.
struct RestartTraces {
    std::optional<std::filesystem::path> return_file;
    std::optional<std::filesystem::path> autostart_entry;
    std::optional<std::filesystem::path> program;  // what the autostart entry starts

    static RestartTraces of_this_program();
};

// The autostart entry's text: the program quoted, then "--efter-omstart".
std::string autostart_entry_text(const std::filesystem::path& program);

// The customer process's preparation: the return file beside the program and
// the autostart entry.
Result<void> prepare_for_restart(const Aterkomst& record, const RestartTraces& traces);
Result<void> prepare_for_restart(const Aterkomst& record);

// Deletes the return file (failures ignored) and the autostart entry (a
// missing one is silent, another failure a debug line).
void clear_restart_markers(const RestartTraces& traces);

}  // namespace ravlon_guest::reboot
