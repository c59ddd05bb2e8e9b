/*
 * A per-user store of values keyed by a key and a name, kept as one tab-separated text file under
 * XDG_CONFIG_HOME or HOME. Each read, write or remove loads the whole file into a sorted map, and
 * write and remove save the whole map back. Saving writes a ".ny" file beside the target and
 * renames it over the target, so the old contents stay in place until the new ones are complete.
 */
#include "ravlon_plattform/anvandarregister.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

#include <unistd.h>

namespace ravlon_plattform::anvandarregister {
namespace {

using Values = std::map<std::pair<std::string, std::string>, std::string>;

// One value a line: key, name and value separated by tabs; tabs, line breaks
// and backslashes inside escaped.
std::string escape(const std::string& s) {
    std::string out;
    // The backslash itself is escaped as well, so unescape can undo it: "a\tb" (a real tab)
    // becomes the five characters a, \, t, b, which read back as the original.
    for (char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the end is kept as it is; an unknown escape such as "\x" yields just
        // 'x'.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char n = s[++i];
        out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    }
    return out;
}

Result<Values> load(const std::filesystem::path& file) {
    Values values;
    std::ifstream in(file);
    if (!in) {
        std::error_code ec;
        // A file that does not exist counts as an empty store, so the first write creates it; any
        // other open failure is an error.
        if (!std::filesystem::exists(file, ec)) return values;
        return ravlon_grund::fail("kunde inte läsa {}", file.string());
    }
    std::string line;
    while (std::getline(in, line)) {
        // The key and name end at the first two tabs; for "k\tn\tv" a is 1 and b is 3, giving key
        // "k", name "n" and value "v".
        const auto a = line.find('\t');
        const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;  // a damaged line is left out
        values[{unescape(line.substr(0, a)), unescape(line.substr(a + 1, b - a - 1))}] = unescape(line.substr(b + 1));
    }
    return values;
}

Result<void> save(const std::filesystem::path& file, const Values& values) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    // The temporary file sits in the same directory, so the rename replaces the target in one
    // step.
    const auto tmp = file.string() + ".ny";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& [k, v] : values)
            out << escape(k.first) << '\t' << escape(k.second) << '\t' << escape(v) << '\n';
        out.flush();
        if (!out) return ravlon_grund::fail("kunde inte skriva {}", tmp);
    }
    std::filesystem::rename(tmp, file, ec);
    if (ec) return ravlon_grund::fail("kunde inte ersätta {}: {}", file.string(), ec.message());
    return {};
}

}  // namespace

Result<Store> Store::for_current_user() {
    // Only absolute paths count; a relative XDG_CONFIG_HOME falls through to HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        return Store(std::filesystem::path(xdg) / "ravlon" / "register");
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return Store(std::filesystem::path(home) / ".config" / "ravlon" / "register");
    return ravlon_grund::fail("ingen hemkatalog för användarens inställningar");
}

Result<std::optional<std::string>> Store::read(const std::string& key, const std::string& name) const {
    auto values = load(file_);
    if (!values) return tl::unexpected(values.error());
    const auto it = values->find({key, name});
    if (it == values->end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

Result<void> Store::write(const std::string& key, const std::string& name, const std::string& value) const {
    auto values = load(file_);
    if (!values) return tl::unexpected(values.error());
    (*values)[{key, name}] = value;
    return save(file_, *values);
}

Result<void> Store::remove(const std::string& key, const std::string& name) const {
    auto values = load(file_);
    if (!values) return tl::unexpected(values.error());
    // Nothing is written when the pair was not there.
    if (values->erase({key, name}) == 0) return {};
    return save(file_, *values);
}

}  // namespace ravlon_plattform::anvandarregister
