#include "ravlon_grund/maskering.hpp"

#include <algorithm>
#include <optional>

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

// Where the value after a JSON member name at [from, from + size) begins, and
// the escape level of its quotes: 0 in JSON, 1 once quoted again, and so on.
std::optional<std::pair<std::size_t, std::size_t>> json_member(std::string_view t, std::size_t from, std::size_t size) {
    if (from == 0 || t[from - 1] != '"') return std::nullopt;
    const std::size_t level = backslashes_before(t, from - 1);
    std::size_t i = from + size;
    for (std::size_t k = 0; k < level; ++k, ++i)
        if (i >= t.size() || t[i] != '\\') return std::nullopt;
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    ++i;
    while (i < t.size() && is_space(t[i])) ++i;
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    while (i < t.size() && is_space(t[i])) ++i;
    return std::pair{i, level};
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
    std::size_t end = at;
    while (end < t.size() && !is_space(t[end]) && t[end] != ',' && t[end] != '}' && t[end] != ']' && t[end] != '"' &&
           !(level > 0 && t[end] == '\\'))
        ++end;
    if (end == at) return std::nullopt;
    return Span{at, end, end - at};
}

// Where the value after a name at [from, from + size) begins, and whether it
// is a field's ("name=").
std::optional<std::pair<std::size_t, bool>> plain_member(std::string_view t, std::size_t from, std::size_t size) {
    if (from > 0 && is_word_char(t[from - 1])) return std::nullopt;
    std::size_t i = from + size;
    if (i < t.size() && t[i] == '=') return std::pair{i + 1, true};
    if (i < t.size() && t[i] == ':') {
        ++i;
        while (i < t.size() && t[i] == ' ') ++i;
    } else {
        return std::nullopt;
    }
    if (t.compare(i, 5, "Some(") == 0) i += 5;
    return std::pair{i, false};
}

// The secret value of the name `name` at `at`, if it is one.
std::optional<Span> secret_at(std::string_view t, std::size_t at, std::string_view name) {
    if (name.empty() || t.compare(at, name.size(), name) != 0) return std::nullopt;
    if (auto m = json_member(t, at, name.size())) return json_value(t, m->first, m->second);
    if (auto p = plain_member(t, at, name.size())) return plain_value(t, p->first, p->second);
    return std::nullopt;
}

}  // namespace

std::string masked(std::string_view text, std::span<const std::string_view> names) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::optional<Span> hit;
        for (const auto name : names)
            if ((hit = secret_at(text, i, name))) break;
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
