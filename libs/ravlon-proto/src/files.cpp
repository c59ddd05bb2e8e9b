/*
 * Turns a peer-supplied name into a single file name component, or into nothing. It keeps only the
 * text after the last slash or backslash and trims white space and trailing dots. It replaces
 * controls, forbidden punctuation and broken UTF-8 with underscores, and drops invisible format
 * characters. It prefixes device names with an underscore and cuts over-long names by bytes while
 * keeping a short extension. The helpers step through UTF-8 with tecken::next, which returns a
 * code point, its byte length and its validity.
 */
#include "ravlon_proto/files.hpp"

#include <array>

#include "ravlon_grund/tecken.hpp"

namespace ravlon_proto::proto {

namespace {

namespace tecken = ravlon_grund::tecken;

bool is_invisible_format(char32_t c) {
    return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Covers C0 controls, DEL and punctuation that the platform's file names forbid. These become "_"
// so the name keeps its parts.
bool is_replaced(char32_t c) {
    return c <= 0x1F || c == 0x7F || c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
           c == U'|';
}

// Steps by code point so that multibyte white space is also trimmed.
void trim_white_start(std::string& s) {
    std::size_t at = 0;
    while (at < s.size()) {
        auto st = tecken::next(std::string_view(s).substr(at));
        if (!tecken::is_white_space(st.cp)) break;
        at += st.len;
    }
    s.erase(0, at);
}

// The scan walks forward and records the end of each non-white character, so no backward UTF-8
// decoding is needed.
void trim_white_end(std::string& s) {
    std::size_t end = 0;  // just past the last character that is not white space
    std::size_t at = 0;
    while (at < s.size()) {
        auto st = tecken::next(std::string_view(s).substr(at));
        at += st.len;
        if (!tecken::is_white_space(st.cp)) end = at;
    }
    s.resize(end);
}

// Works byte by byte, which is enough because a '.' byte never occurs inside a multibyte UTF-8
// sequence.
void trim_dots_end(std::string& s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
}

void trim_white_end_and_dots(std::string& s) {
    // Trailing white space and dots in any mix: "abc . ." becomes "abc".
    for (;;) {
        // The loop ends once a pass removes nothing.
        const std::size_t before = s.size();
        trim_white_end(s);
        trim_dots_end(s);
        if (s.size() == before) return;
    }
}

bool unusable(const std::string& s) { return s.empty() || s == "." || s == ".."; }

constexpr std::array<std::string_view, 30> kReserved = {
    "CON",  "PRN",  "AUX",       "NUL",       "COM1",      "COM2",      "COM3",      "COM4",      "COM5",   "COM6",
    "COM7", "COM8", "COM9",      "LPT1",      "LPT2",      "LPT3",      "LPT4",      "LPT5",      "LPT6",   "LPT7",
    "LPT8", "LPT9", "COM\u00b9", "COM\u00b2", "COM\u00b3", "LPT\u00b9", "LPT\u00b2", "LPT\u00b3", "CONIN$", "CONOUT$",
};

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Takes the stem up to the first dot, with trailing white space trimmed, so "con.txt" and "CON
// .log" both match CON. Only ASCII letters fold, so the superscript entries compare byte for byte.
bool reserved_stem(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    trim_white_end(stem);
    for (std::string_view r : kReserved) {
        if (r.size() != stem.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < r.size() && same; ++i) same = ascii_upper(stem[i]) == r[i];
        if (same) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> sanitize_file_name(std::string_view name) {
    // 1. Only the last path component.
    if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);

    // 2. Trim.
    std::string s(name);
    trim_white_start(s);
    trim_white_end(s);
    trim_dots_end(s);
    // This early check rejects names such as " .. " before any rebuilding.
    if (unusable(s)) return std::nullopt;

    // 3. Rebuild character by character; a broken UTF-8 byte becomes "_" too.
    std::string rebuilt;
    rebuilt.reserve(s.size());
    tecken::Step st{};
    // st is declared outside the loop so that the step expression can use the previous character's
    // length.
    for (std::string_view rest = s; !rest.empty(); rest.remove_prefix(st.len)) {
        st = tecken::next(rest);
        if (!st.valid || is_replaced(st.cp))
            rebuilt += '_';
        else if (!is_invisible_format(st.cp))
            rebuilt.append(rest.substr(0, st.len));
    }

    // 4. Trim again.
    trim_white_start(rebuilt);
    trim_white_end(rebuilt);
    trim_dots_end(rebuilt);
    if (unusable(rebuilt)) return std::nullopt;

    // 5. Reserved device names.
    if (reserved_stem(rebuilt)) rebuilt.insert(0, "_");

    // 6. Length, counted in bytes so that the name plus its partial-file
    // suffix can always be created.
    if (rebuilt.size() > kMaxFileNameBytes) {
        std::string_view ext;
        // The extension is kept only if the text from the last dot is at most kMaxExtensionChars
        // code points. Otherwise the whole name is cut plainly.
        if (auto dot = rebuilt.rfind('.'); dot != std::string::npos) {
            std::string_view tail = std::string_view(rebuilt).substr(dot);
            if (tecken::count(tail) <= kMaxExtensionChars) ext = tail;
        }
        // The stem gets the byte budget left after the extension, so the joined name fits
        // kMaxFileNameBytes.
        std::string kept(tecken::first_bytes(rebuilt, kMaxFileNameBytes - ext.size()));
        trim_white_end_and_dots(kept);
        // Everything before the extension may have been dots or blanks; the
        // name never becomes empty or a bare extension.
        if (kept.empty()) kept = kFallbackFileStem;
        std::string cut = kept + std::string(ext);
        // Checked again because the cut or the fallback stem can form a device name, such as a
        // long stem cut to "AUX" followed by ".txt".
        if (reserved_stem(cut)) cut.insert(0, "_");
        rebuilt = std::move(cut);
    }
    return rebuilt;
}

}  // namespace ravlon_proto::proto
