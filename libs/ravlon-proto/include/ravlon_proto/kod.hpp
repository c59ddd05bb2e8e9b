#pragma once
// The customer's eight-digit session code: reading it from typed text or from
// the program's file name, its text forms, and its two halves (the server part
// that the signalling server knows, the pairing part that never leaves us).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace ravlon_proto::proto {

// The first five digits of a session code (code / 1000), 0..99,999.
struct ServerKod {
    std::uint32_t value = 0;
    bool operator==(const ServerKod&) const = default;
};

// An eight-digit session code, 0..99,999,999.
struct SessionCode {
    std::uint32_t value = 0;

    ServerKod server() const { return ServerKod{value / 1000}; }
    // The last three digits: only the pairing proof uses them.
    std::uint16_t pairing() const { return static_cast<std::uint16_t>(value % 1000); }

    bool operator==(const SessionCode&) const = default;
};

struct SessionCodeError {
    enum class Kind : std::uint8_t { WrongLength, NotNumeric, OutOfRange };
    Kind kind = Kind::WrongLength;
    std::size_t got = 0;  // characters counted, for WrongLength

    static SessionCodeError wrong_length(std::size_t got) { return {Kind::WrongLength, got}; }
    static SessionCodeError not_numeric() { return {Kind::NotNumeric, 0}; }
    static SessionCodeError out_of_range() { return {Kind::OutOfRange, 0}; }

    bool operator==(const SessionCodeError&) const = default;
};

// Drops Unicode white space and "-", then requires exactly eight ASCII digits.
// Lengths count characters, not bytes.
tl::expected<SessionCode, SessionCodeError> parse_session_code(std::string_view text);

// A server code as the signalling server writes it: exactly five ASCII digits.
tl::expected<ServerKod, SessionCodeError> parse_server_code(std::string_view text);

// A server code from its number: OutOfRange at 100,000 and above.
tl::expected<ServerKod, SessionCodeError> server_code_from(std::uint32_t value);

// The code carried in the program's own file name, after the last "-" of its
// name without extension ("ravlon-12345678.exe"); none when there is no "-" or
// the text after it does not parse.
std::optional<SessionCode> code_from_program_name(std::string_view file_name);

// The code that the program file name `file_name` carries, as the name writes
// it: where code_from_program_name reads it, or there before the copy number
// a browser adds to a download it already has ("ravlon-12345678 (1).exe",
// "ravlon-12345678(2).exe"; such a name is not read as a code, but it shows
// the code all the same). None when the name carries no code. The name may
// end as the system names a running program whose file is gone.
std::optional<std::string_view> program_code_as_written(std::string_view file_name);

// `text` with the code that the program file name `file_name` carries (see
// program_code_as_written) shown as "<dold, N byte>" wherever it stands, as
// the name writes it and in its eight-digit form; unchanged when the name
// carries no code.
std::string hide_program_code(std::string_view text, std::string_view file_name);

// A program file's path with the code its file name carries hidden: the form
// in which a log line or a shown text may name the program's file.
std::string hide_code_in_path(std::string_view path);

std::string format_session_code(SessionCode code);  // "00001234"
std::string format_server_code(ServerKod kod);      // "00042"
std::string debug_form(ServerKod kod);              // "ServerKod(00042)"

std::string session_code_error_display(const SessionCodeError& e);
std::string debug_form(const SessionCodeError& e);  // "WrongLength { got: 5 }"

}  // namespace ravlon_proto::proto

template <>
struct fmt::formatter<ravlon_proto::proto::ServerKod> : fmt::formatter<std::string_view> {
    auto format(ravlon_proto::proto::ServerKod k, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_proto::proto::format_server_code(k), ctx);
    }
};

template <>
struct fmt::formatter<ravlon_proto::proto::SessionCode> : fmt::formatter<std::string_view> {
    auto format(ravlon_proto::proto::SessionCode c, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_proto::proto::format_session_code(c), ctx);
    }
};

template <>
struct fmt::formatter<ravlon_proto::proto::SessionCodeError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_proto::proto::SessionCodeError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_proto::proto::session_code_error_display(e), ctx);
    }
};
