#include "ravlon_grund/maskering.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "ravlon_grund/hex.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"

namespace ravlon_grund::maskering {

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// What a debug form or JSON puts right after a value.
bool is_closing(char c) { return c == ',' || c == '}' || c == ')' || c == ']'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The backslashes right before `at`, none before `from` counted.
std::size_t backslashes_before(std::string_view t, std::size_t at, std::size_t from = 0) {
    std::size_t n = 0;
    while (at > from + n && t[at - n - 1] == '\\') ++n;
    return n;
}

// The length of a whole mask ("<dold, N byte>") at `at`, or 0. A key cannot
// hold one: it has no blanks.
std::size_t mask_at(std::string_view t, std::size_t at) {
    constexpr std::string_view kHead = "<dold, ";
    constexpr std::string_view kTail = " byte>";
    if (t.substr(at, kHead.size()) != kHead) return 0;
    std::size_t i = at + kHead.size();
    const std::size_t digits = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == digits || t.substr(i, kTail.size()) != kTail) return 0;
    return i + kTail.size() - at;
}

std::size_t token_end(std::string_view t, std::size_t at) {
    while (at < t.size() && tecken::is_token_char(t[at])) ++at;
    return at;
}

// [begin, end) goes; the mask says `secret` bytes.
struct Span {
    std::size_t begin;
    std::size_t end;
    std::size_t secret;
};

// The value of "name=" (a field: `field`), "name: " or "name: Some(" at `at`.
std::optional<Span> plain_value(std::string_view t, std::size_t at, bool field) {
    if (at >= t.size() || mask_at(t, at)) return std::nullopt;
    const std::size_t bare = token_end(t, at);
    std::size_t word = bare;
    while (word > at && is_closing(t[word - 1])) --word;
    if (t.compare(at, 4, "None") == 0 && word == at + 4) return std::nullopt;
    if (t[at] == '"') {
        std::size_t end = at + 1;
        while (end < t.size() && t[end] != '"') end += t[end] == '\\' ? 2 : 1;
        end = std::min(end, t.size());
        const std::size_t quoted = end < t.size() ? end + 1 : end;
        // A quote that only began a bare key (""Q…): the whole token goes. A
        // field's value is written as it is, a debug form's text quoted.
        if (field ? bare >= quoted : word > quoted) return Span{at, bare, bare - at};
        return Span{at, quoted, end - at - 1};
    }
    if (bare == at) return std::nullopt;
    return Span{at, bare, bare - at};
}

// A character JSON writes as \uXXXX, as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
    auto put = [&out](std::uint32_t byte) { out += static_cast<char>(byte); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

// The UTF-16 unit of the "\uXXXX" at `at`.
std::optional<std::uint32_t> unit_at(std::string_view s, std::size_t at) {
    if (s.compare(at, 2, "\\u") != 0) return std::nullopt;
    const auto bytes = hex::decode(s.substr(at + 2, 4));
    if (!bytes || bytes->size() != 2) return std::nullopt;
    return static_cast<std::uint32_t>((*bytes)[0] << 8 | (*bytes)[1]);
}

// `s` with one level of JSON string escapes undone, or none when it holds an
// escape the JSON reader refuses (a lone surrogate among them).
std::optional<std::string> unescaped(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (i + 1 == s.size()) return std::nullopt;
        if (s[i + 1] == 'u') {
            std::optional<std::uint32_t> cp = unit_at(s, i);
            if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return std::nullopt;
            i += 5;
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                const auto low = unit_at(s, i + 1);
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            }
            append_utf8(out, *cp);
            continue;
        }
        constexpr std::string_view kFrom = "\"\\/bfnrt";
        constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
        const std::size_t k = kFrom.find(s[++i]);
        if (k == std::string_view::npos) return std::nullopt;
        out += kTo[k];
    }
    return out;
}

// Whether a JSON member name, `raw` as it stands at escape level `level`,
// reads as one of `names` once every level of escapes is undone: the reader
// takes "reconnect\u005fkey" for "reconnect_key".
bool reads_as_one_of(std::string_view raw, std::size_t level, std::span<const std::string_view> names) {
    auto is_one = [names](std::string_view name) { return std::ranges::find(names, name) != names.end(); };
    if (raw.find('\\') == std::string_view::npos) return is_one(raw);
    std::string name(raw);
    for (;;) {
        auto once = unescaped(name);
        if (!once) return false;
        name = std::move(*once);
        if (level == 0) return is_one(name);
        level = (level - 1) / 2;
    }
}

// The end of a JSON string at `level` whose content begins at `from`: of its
// content, and of the string with its closing quote. At level L a closing
// quote has L + 2(L + 1)k backslashes before it (k escaped backslashes end the
// content), a quote of the content some other number above L, and one with
// fewer than L ends the quoted text the JSON was put in.
std::pair<std::size_t, std::size_t> json_string_end(std::string_view t, std::size_t from, std::size_t level) {
    for (std::size_t i = t.find('"', from); i != std::string_view::npos; i = t.find('"', i + 1)) {
        const std::size_t run = backslashes_before(t, i, from);
        if (run < level) return {i - run, i - run};
        if ((run - level) % (2 * (level + 1)) == 0) return {i - level, i + 1};
    }
    return {t.size(), t.size()};
}

// Where the value of a JSON member begins whose name opens with the quote at
// `quote` and reads as one of `names`, and the escape level of its quotes: the
// backslashes before them, 0 in JSON, 1 once quoted again, 3 twice. None
// before `from` count, as they belong to a value already masked.
std::optional<std::pair<std::size_t, std::size_t>> json_member(std::string_view t, std::size_t quote, std::size_t from,
                                                               std::span<const std::string_view> names) {
    const std::size_t level = backslashes_before(t, quote, from);
    // A name holds no quote or backslash, so its closing quote is the next
    // one, at its own level; looking no further keeps a line of many quotes
    // cheap.
    const std::size_t close = t.find('"', quote + 1);
    if (close == std::string_view::npos || backslashes_before(t, close, quote + 1) != level) return std::nullopt;
    const std::size_t content_end = close - level;
    std::size_t i = close + 1;
    while (i < t.size() && is_space(t[i])) ++i;
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    while (i < t.size() && is_space(t[i])) ++i;
    if (!reads_as_one_of(t.substr(quote + 1, content_end - quote - 1), level, names)) return std::nullopt;
    return std::pair{i, level};
}

// The end of a JSON array or object at `at`: its strings skipped, as far as
// the quoted text around it reaches.
std::size_t json_group_end(std::string_view t, std::size_t at, std::size_t level) {
    std::size_t depth = 0;
    for (std::size_t i = at; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '"') {
            const std::size_t run = backslashes_before(t, i, at);
            if (run < level) return i - run;
            if (run == level) i = json_string_end(t, i + 1, level).second - 1;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return i + 1;
        }
    }
    return t.size();
}

// The end of a bare JSON value (a number, a literal, or no JSON at all) at
// `at`. Of a run of backslashes it takes the backslashes of the JSON's own
// (level + 1 each), but not those that quote the next quote at `level`: they
// belong to the name that may follow. Fewer than that escape a blank or an
// end of the quoted text around the JSON, and end the value.
std::size_t json_bare_end(std::string_view t, std::size_t at, std::size_t level) {
    std::size_t end = at;
    while (end < t.size() && !is_space(t[end]) && t[end] != ',' && t[end] != '}' && t[end] != ']' && t[end] != '"') {
        if (t[end] != '\\') {
            ++end;
            continue;
        }
        std::size_t run = 0;
        while (end + run < t.size() && t[end + run] == '\\') ++run;
        if (end + run < t.size() && t[end + run] == '"') return run < level ? end : end + run - level;
        end += run - run % (level + 1);
        if (run % (level + 1) != 0) return end;
    }
    return end;
}

// The value of a JSON member at `at`, at the escape level of its name.
std::optional<Span> json_value(std::string_view t, std::size_t at, std::size_t level) {
    if (at >= t.size() || mask_at(t, at)) return std::nullopt;
    if (t.compare(at, 4, "null") == 0 && (at + 4 == t.size() || !is_word_char(t[at + 4]))) return std::nullopt;
    std::size_t quote = at;
    while (quote < t.size() && quote - at < level && t[quote] == '\\') ++quote;
    if (quote - at == level && quote < t.size() && t[quote] == '"') {
        const auto [content_end, end] = json_string_end(t, quote + 1, level);
        return Span{at, end, content_end - (quote + 1)};
    }
    if (t[at] == '[' || t[at] == '{') {
        const std::size_t end = json_group_end(t, at, level);
        return Span{at, end, end - at};
    }
    const std::size_t end = json_bare_end(t, at, level);
    if (end == at) return std::nullopt;
    return Span{at, end, end - at};
}

// Where the value after a name ending at `at` begins, and whether it is a
// field's ("name=").
std::optional<std::pair<std::size_t, bool>> plain_member(std::string_view t, std::size_t at) {
    if (at < t.size() && t[at] == '=') return std::pair{at + 1, true};
    if (at >= t.size() || t[at] != ':') return std::nullopt;
    ++at;
    while (at < t.size() && t[at] == ' ') ++at;
    if (t.compare(at, 5, "Some(") == 0) at += 5;
    return std::pair{at, false};
}

// The secret value of a member or field named at `at`, if one is. Nothing
// before `from` is read: a masked value no longer stands there, so what it
// took cannot begin or escape the name after it.
std::optional<Span> secret_at(std::string_view t, std::size_t at, std::size_t from,
                              std::span<const std::string_view> names) {
    if (t[at] == '"') {
        if (auto m = json_member(t, at, from, names)) return json_value(t, m->first, m->second);
    }
    if (at > from && is_word_char(t[at - 1])) return std::nullopt;
    for (const auto name : names) {
        if (name.empty() || t.compare(at, name.size(), name) != 0) continue;
        if (auto p = plain_member(t, at + name.size())) return plain_value(t, p->first, p->second);
    }
    return std::nullopt;
}

}  // namespace

std::string masked(std::string_view text, std::span<const std::string_view> names) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::optional<Span> hit = secret_at(text, i, copied, names);
        if (!hit) {
            ++i;
            continue;
        }
        out.append(text.substr(copied, hit->begin - copied));
        out += log::hidden(hit->secret);
        copied = i = hit->end;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace ravlon_grund::maskering
