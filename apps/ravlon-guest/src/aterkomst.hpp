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
#include <span>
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

    // The compact form that goes to the installer: three texts, the consents
    // as one-byte indexes, the time as an optional varint. The key and the code
    // never show in a debug form.
    RAVLON_RECORD(Aterkomst, ravlon_proto::proto::field("server", &Aterkomst::server),
                  ravlon_proto::proto::secret("reconnect_key", &Aterkomst::reconnect_key),
                  ravlon_proto::proto::secret("code", &Aterkomst::code),
                  ravlon_proto::proto::field("granted", &Aterkomst::granted),
                  ravlon_proto::proto::field("senast_ansluten", &Aterkomst::senast_ansluten));
};

// The key and the code masked.
std::string debug_form(const Aterkomst& record);

// The compact form, and back; trailing bytes are ignored.
ravlon_proto::proto::Bytes encode_aterkomst(const Aterkomst& record);
ravlon_proto::proto::Decoded<Aterkomst> decode_aterkomst(std::span<const std::uint8_t> bytes);

// The largest return file read; a bigger one is no record of ours.
inline constexpr std::size_t kMaxRecordBytes = 65536;

inline constexpr std::string_view kReturnFileName = "ravlon-aterkomst";

std::string_view consent_name(ConsentKind kind);
// Exact, case-sensitive, after trimming white space.
std::optional<ConsentKind> parse_consent_name(std::string_view piece);

// Whether the record can be written as its lines and read back the same:
// server and code each one line with no control character and no white space
// at its ends, the key a token as the signalling server must send it. Every
// writer of a record file asks first, so that no field, whoever supplied it
// (the server, the install pipe), can add lines of its own.
Result<void> check_storable(const Aterkomst& record);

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

// Writes the record as the whole file at `path` (root roles: in the protected
// directory), 0600: written beside it, synced and renamed over it, so that a
// crash around the restart the file exists for leaves the old record or the
// new one, never a torn one.
Result<void> write_return_record_file(const std::filesystem::path& path, const Aterkomst& record);

// The record in the file at `path`, read through one descriptor that is
// checked before it is read: a regular file with one name, owned by this
// process's user, at most kMaxRecordBytes. Anything else, or no file, warns
// "kunde inte läsa återkomstfilen" (`fil`, `err`); a text that does not parse
// warns "återkomstfilen gick inte att tolka" (`fil`, `langd`). Both give none.
std::optional<Aterkomst> read_return_record(const std::filesystem::path& path);

// The customer's start-up read of the return file beside the program (the
// caller holds the single-customer lock). What is there is opened once,
// without following a link: unless it is a regular file of the customer's
// own, it is deleted unread with the warning "återkomstfilen ägs inte av
// kunden, kastas" (`agare`: the owner, or why it could not be had). The
// customer's file is read, then deleted, then parsed, so one that does not
// parse is used up too; a failed read leaves it for the next start.
std::optional<Aterkomst> read_customer_return_file(const std::filesystem::path& path);
std::optional<Aterkomst> read_customer_return_file();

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

// A start after a restart removes the run-once entry first, so that the entry
// starts the program once, as the system's run-once list does (which deletes
// its value before it starts the program). A failure is a debug line.
void consume_run_once(const RestartTraces& traces);

// Deletes the return file (failures ignored) and the autostart entry (a
// missing one is silent, another failure a debug line).
void clear_restart_markers(const RestartTraces& traces);

}  // namespace ravlon_guest::reboot
