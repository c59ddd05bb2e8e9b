// The customer window's texts, worked out apart from drawing: the countdown,
// the initials, the question counter, the header line, sizes and
// percentages, the technician's name and the consents' names.
#include <algorithm>
#include <cstdio>
#include <string>

#include "fonster/kundfonster.hpp"
#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/tecken.hpp"

namespace ravlon_guest::ui {
namespace {

namespace blanksteg = ravlon_grund::blanksteg;

// A text of only spaces counts as blank, so such a name gets the default.
bool blank(std::string_view s) { return blanksteg::trim(s).empty(); }

// One UTF-8 character from `s` at `i`, advancing `i`.
std::string_view next_char(std::string_view s, std::size_t& i) {
    // The length comes from tecken::next, so advancing by the slice's size keeps i on character
    // boundaries.
    const auto out = s.substr(i, ravlon_grund::tecken::next(s.substr(i)).len);
    i += out.size();
    return out;
}

// The upper case of one character: ASCII and Latin-1 by rule, ß to "SS"
// (the full mapping gives two letters); others are left as they are.
std::string upper(std::string_view ch) {
    // A single byte changes only for ASCII a to z; digits and punctuation pass through.
    if (ch.size() == 1) {
        char c = ch[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return std::string(1, c);
    }
    if (ch == "\xC3\x9F") return "SS";
    if (ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC3) {
        const auto c = static_cast<unsigned char>(ch[1]);
        // à..þ except ÷ map to À..Þ.
        if (c >= 0xA0 && c <= 0xBE && c != 0xB7) return std::string{ch[0], static_cast<char>(c - 0x20)};
        if (c == 0xBF) return "\xC5\xB8";  // ÿ → Ÿ
    }
    return std::string(ch);
}

}  // namespace

std::string countdown_text(std::int64_t seconds) {
    // Negative input clamps to 0:00; 125 gives "2:05" and 3600 gives "60:00", since there is no
    // hour field.
    if (seconds < 0) seconds = 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return buf;
}

std::string initials(std::string_view name) {
    std::string out;
    int words = 0;
    std::size_t i = 0;
    bool in_word = false;
    // Reading stops after the second word starts: "anna maria svensson" gives "AM", and a name of
    // only spaces gives "?".
    while (i < name.size() && words < 2) {
        if (const std::size_t space = blanksteg::space_at(name, i)) {
            in_word = false;
            i += space;
            continue;
        }
        const auto ch = next_char(name, i);
        if (!in_word) {
            in_word = true;
            ++words;
            out += upper(ch);
        }
    }
    return out.empty() ? "?" : out;
}

std::optional<QuestionCounter> question_counter(const std::vector<ConsentKind>& pending,
                                                const std::vector<ConsentKind>& answered) {
    if (pending.empty()) return std::nullopt;
    const ConsentKind k = pending.front();
    // Kind k is the question on screen; done counts answers to other kinds, so a re-asked k is not
    // counted as done.
    const int done = static_cast<int>(std::count_if(answered.begin(), answered.end(), [&](auto a) { return a != k; }));
    int total = done;
    // total adds each pending question that is k or still unanswered. With answered {View} and
    // pending {Control, Clipboard}, done is 1 and total 3, shown as question 2 of 3.
    for (auto p : pending)
        if (p == k || std::find(answered.begin(), answered.end(), p) == answered.end()) ++total;
    // A lone question gets no counter.
    if (total < 2) return std::nullopt;
    return QuestionCounter{done + 1, total};
}

std::string header_line(std::string_view organization, const std::optional<std::string>& case_reference) {
    std::string out;
    // The organization is kept as given, untrimmed; a case reference alone gives just the case
    // text, and neither gives an empty line.
    if (!blank(organization)) out = std::string(organization);
    if (case_reference) {
        if (!out.empty()) out += " · ";
        out += "Ärende " + *case_reference;
    }
    return out;
}

std::string size_text(std::uint64_t bytes) {
    char buf[48];
    // Units are binary: 1023 gives "1023 byte", and 1536 gives "1 KB", since whole KB are floored.
    if (bytes < 1024) return std::to_string(bytes) + " byte";
    if (bytes < 1048576) return std::to_string(bytes / 1024) + " KB";
    // Formatted by hand so that no locale puts a comma in.
    auto one_decimal = [&](std::uint64_t unit, const char* suffix) {
        // Adding half a unit rounds to the nearest tenth: 1,572,864 bytes gives 16,252,928 /
        // 1,048,576 = 15 tenths, shown as "1.5 MB".
        const std::uint64_t tenths = (bytes * 10 + unit / 2) / unit;
        std::snprintf(buf, sizeof buf, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                      static_cast<unsigned long long>(tenths % 10), suffix);
        return std::string(buf);
    };
    if (bytes < 1073741824ull) return one_decimal(1048576ull, "MB");
    return one_decimal(1073741824ull, "GB");
}

std::string technician_name(std::string_view name) {
    return blank(name) ? std::string("Teknikern") : std::string(name);
}

std::string_view consent_explanation(ConsentKind kind) {
    switch (kind) {
        case ConsentKind::View:
            return "Du ser hela tiden en röd markering när skärmen delas, och kan avbryta med ett klick.";
        case ConsentKind::Control: return "Du kan avsluta när som helst med Avbryt.";
        case ConsentKind::Clipboard: return "Det du kopierar kan klistras in hos teknikern, och tvärtom.";
        case ConsentKind::FileTransfer:
            return "Du får frågan innan en fil tas emot, och kan själv dra hit filer för att skicka.";
        case ConsentKind::SurviveReboot:
            return "Programmet kopplar då upp mot samma tekniker igen när datorn startat. Det gäller en omstart, sedan "
                   "tas det bort.";
        case ConsentKind::AllowRestart:
            return "Du behöver då inte svara på något mer om teknikern måste starta om datorn. Programmet kopplar upp "
                   "mot samma tekniker igen när datorn startat.";
    }
    return {};
}

std::string_view consent_name(ConsentKind kind) {
    switch (kind) {
        case ConsentKind::View: return "Se skärmen";
        case ConsentKind::Control: return "Styra";
        case ConsentKind::Clipboard: return "Urklipp";
        case ConsentKind::FileTransfer: return "Filer";
        case ConsentKind::SurviveReboot: return "Efter omstart";
        case ConsentKind::AllowRestart: return "Får starta om";
    }
    return {};
}

std::string strip_status(const UiState& s) {
    const std::string name = technician_name(s.operator_name);
    // Presenting is checked first, so it wins over a paused view.
    if (s.presenting) return name + " visar sin skärm";
    if (s.view_paused) return name + " har pausat";
    return name + " ser din skärm";
}

std::string percent_text(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return "0 %";
    // The ratio is capped at 1 and truncated: 999 of 1000 gives "99 %", and done beyond total
    // gives "100 %".
    const double f = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    return std::to_string(static_cast<int>(f * 100)) + " %";
}

}  // namespace ravlon_guest::ui
