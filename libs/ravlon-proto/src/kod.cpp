/*
 * Parses, formats and hides the eight-digit session code and the five-digit server code. A session
 * code may be typed with dashes and white space, which parse_session_code drops before requiring
 * exactly eight ASCII digits. A program file name carries its code after its last dash:
 * code_from_program_name parses that directly, while program_code_as_written also allows a
 * trailing " (deleted)" and a browser copy number. hide_program_code then uses the written form to
 * replace both it and its canonical eight-digit form in a text with the log's hidden marker.
 */
#include "ravlon_proto/kod.hpp"

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"

namespace ravlon_proto::proto {

namespace {

namespace tecken = ravlon_grund::tecken;

// Fixed lengths in digits: session codes run 00000000 to 99999999 and server codes 00000 to 99999,
// so both fit in a std::uint32_t.
constexpr std::size_t kCodeDigits = 8;
constexpr std::size_t kServerDigits = 5;

// An empty view counts as all digits, so callers check the length separately.
bool ascii_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// No overflow check: callers pass only strings already checked to be eight or five ASCII digits,
// and 99999999 fits in 32 bits.
std::uint32_t digits_value(std::string_view s) {
    std::uint32_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
}

// What the system adds to the name of a running program whose file is gone.
constexpr std::string_view kGoneMark = " (deleted)";

// Where a program file name carries its code: after the last "-" of the name
// without its extension (up to the last "." unless that dot starts the name).
std::optional<std::string_view> code_place(std::string_view file_name) {
    std::string_view stem = file_name;
    // A dot at position 0 is kept, so ".x-1" still yields "1"; for "ravlon-12345678.exe" the stem
    // is "ravlon-12345678".
    if (auto dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
    const auto dash = stem.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // Everything after the last dash, e.g. "12345678" or "12345678 (1)"; a name without a dash has
    // no code.
    return stem.substr(dash + 1);
}

// `place` without the copy number a browser puts after a name it already
// holds: " (1)" in "ravlon-12345678 (1).exe", "(2)" in "ravlon-12345678(2).exe".
std::string_view without_copy_number(std::string_view place) {
    if (!place.ends_with(')')) return place;
    const auto open = place.rfind('(');
    if (open == std::string_view::npos) return place;
    // For "12345678 (1)", open is 9 and the number is the single character between the
    // parentheses.
    const std::string_view number = place.substr(open + 1, place.size() - open - 2);
    // "()" or a non-numeric bracket such as "(a)" is not a copy number, so the place stays as it
    // is.
    if (number.empty() || !ascii_digits(number)) return place;
    std::string_view rest = place.substr(0, open);
    if (rest.ends_with(' ')) rest.remove_suffix(1);
    return rest;
}

// Every `secret` in `text` as "<dold, N byte>".
void replace_all(std::string& text, std::string_view secret) {
    // An empty secret would match at every position and never advance, so it is skipped.
    if (secret.empty()) return;
    const std::string hidden = ravlon_grund::log::hidden(secret.size());
    // The next search starts after the inserted marker, so a secret that occurs inside the marker
    // is not matched again.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + hidden.size()))
        text.replace(at, secret.size(), hidden);
}

}  // namespace

// Length is counted in characters rather than bytes, so "1234-5678" gives eight, and "1234 567Å"
// gives eight characters in nine bytes and fails as not numeric.
tl::expected<SessionCode, SessionCodeError> parse_session_code(std::string_view text) {
    std::string cleaned;
    std::size_t chars = 0;
    tecken::for_each(text, [&](char32_t cp, std::string_view bytes) {
        if (cp == U'-' || tecken::is_white_space(cp)) return;
        cleaned.append(bytes);
        ++chars;
    });
    if (chars != kCodeDigits) return tl::unexpected(SessionCodeError::wrong_length(chars));
    // Eight characters that are all ASCII digits are exactly eight bytes.
    if (cleaned.size() != kCodeDigits || !ascii_digits(cleaned)) return tl::unexpected(SessionCodeError::not_numeric());
    return SessionCode{digits_value(cleaned)};
}

// Nothing is stripped here, and any failure, even five characters that are not all digits, is
// reported as wrong_length with the character count.
tl::expected<ServerKod, SessionCodeError> parse_server_code(std::string_view text) {
    if (text.size() != kServerDigits || !ascii_digits(text)) {
        return tl::unexpected(SessionCodeError::wrong_length(tecken::count(text)));
    }
    return ServerKod{digits_value(text)};
}

tl::expected<ServerKod, SessionCodeError> server_code_from(std::uint32_t value) {
    // 99999 is the largest five-digit value.
    if (value >= 100000) return tl::unexpected(SessionCodeError::out_of_range());
    return ServerKod{value};
}

// Unlike program_code_as_written, no " (deleted)" suffix or copy number is removed, so
// "ravlon-12345678 (1).exe" gives no code.
std::optional<SessionCode> code_from_program_name(std::string_view file_name) {
    const auto place = code_place(file_name);
    if (!place) return std::nullopt;
    auto code = parse_session_code(*place);
    if (!code) return std::nullopt;
    return *code;
}

std::optional<std::string_view> program_code_as_written(std::string_view file_name) {
    if (file_name.ends_with(kGoneMark)) file_name.remove_suffix(kGoneMark.size());
    const auto place = code_place(file_name);
    if (!place) return std::nullopt;
    // The place is tried first as it stands, then without the copy number: "12345678 (1)" has
    // eleven characters once its space is dropped and fails, while "12345678" succeeds. The result
    // views the caller's file_name.
    for (const std::string_view written : {*place, without_copy_number(*place)})
        if (parse_session_code(written)) return written;
    return std::nullopt;
}

std::string hide_program_code(std::string_view text, std::string_view file_name) {
    const auto written = program_code_as_written(file_name);
    if (!written) return std::string(text);
    std::string out(text);
    // As the name writes it, and as the code is written elsewhere.
    replace_all(out, *written);
    // The parse cannot fail here, since written has just parsed. For a name written "1234 5678"
    // this second pass also hides "12345678".
    replace_all(out, format_session_code(*parse_session_code(*written)));
    return out;
}

std::string hide_code_in_path(std::string_view path) {
    const auto slash = path.rfind('/');
    // Only the part after the last '/' is taken as the file name, but the whole path is searched
    // for the code.
    return hide_program_code(path, slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Zero-padded to eight digits, so code 42 prints as "00000042".
std::string format_session_code(SessionCode code) { return fmt::format("{:08}", code.value); }

std::string format_server_code(ServerKod kod) { return fmt::format("{:05}", kod.value); }

std::string debug_form(ServerKod kod) { return fmt::format("ServerKod({:05})", kod.value); }

std::string session_code_error_display(const SessionCodeError& e) {
    switch (e.kind) {
        case SessionCodeError::Kind::WrongLength:
            return fmt::format("koden måste vara {} siffror, fick {}", kCodeDigits, e.got);
        case SessionCodeError::Kind::NotNumeric: return "koden får bara innehålla siffror";
        case SessionCodeError::Kind::OutOfRange: return "koden ligger utanför giltigt intervall";
    }
    // Reached only for a kind outside the enumerators, and gives an empty text.
    return {};
}

std::string debug_form(const SessionCodeError& e) {
    switch (e.kind) {
        case SessionCodeError::Kind::WrongLength: return fmt::format("WrongLength {{ got: {} }}", e.got);
        case SessionCodeError::Kind::NotNumeric: return "NotNumeric";
        case SessionCodeError::Kind::OutOfRange: return "OutOfRange";
    }
    return {};
}

}  // namespace ravlon_proto::proto
