/*
 * Keeps typed machine registry values as text in a store backed by the registry file under the
 * simulation root. Each Registry call opens a fresh store, after making sure the file's directory
 * exists and is protected, and encodes or decodes values on the way. On top of plain read, write
 * and remove sit a policy lookup and a list of pending file operations. delete_at_reboot appends
 * to that list, pending_operations reads it as pairs, and carry_out_pending_operations, which
 * Manager::boot calls, performs them and drops the list.
 */
#include "ravlon_plattform/maskinregister.hpp"

#include <charconv>

#include "ravlon_grund/hex.hpp"
#include "ravlon_plattform/anvandarregister.hpp"

namespace ravlon_plattform::maskinregister {
namespace {

// Stored as text with its type in front: "dword:5", "sz:text", and for a
// list "multi_sz:" and each item as hexadecimal bytes, items separated by
// ",", so that any byte of an item survives.
std::optional<std::string> from_hex(std::string_view s) {
    // Undoes the hex encoding of one list item; an item that is not valid hex makes the whole list
    // value unreadable.
    auto bytes = ravlon_grund::hex::decode(s);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Numbers are written in decimal and strings as they are; any other value is handled as the list.
std::string encode(const Value& value) {
    if (auto* d = std::get_if<std::uint32_t>(&value)) return "dword:" + std::to_string(*d);
    if (auto* s = std::get_if<std::string>(&value)) return "sz:" + *s;
    std::string out = "multi_sz:";
    const auto& list = std::get<std::vector<std::string>>(value);
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Commas go only between items, so a one-item list has none, and since items are hex a
        // comma can never occur inside one.
        if (i) out += ',';
        out += ravlon_grund::hex::encode(list[i]);
    }
    return out;
}

std::optional<Value> decode(std::string_view text) {
    if (text.starts_with("dword:")) {
        text.remove_prefix(6);
        std::uint32_t v = 0;
        // The whole remainder must be a decimal number in uint32 range, so "dword:5x" and
        // "dword:4294967296" are both rejected.
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
        return Value(v);
    }
    // The text after "sz:" is taken verbatim, newlines and commas included.
    if (text.starts_with("sz:")) return Value(std::string(text.substr(3)));
    if (text.starts_with("multi_sz:")) {
        text.remove_prefix(9);
        std::vector<std::string> list;
        // An empty payload ("multi_sz:") yields an empty list.
        while (!text.empty()) {
            auto comma = text.find(',');
            auto item = from_hex(text.substr(0, comma));
            if (!item) return std::nullopt;
            list.push_back(std::move(*item));
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
            // Text ending in a comma decodes to a final empty item, so "<hex>," gives that item
            // followed by an empty string.
            if (text.empty()) list.emplace_back();
        }
        return Value(std::move(list));
    }
    return std::nullopt;
}

// Runs again on every call, so a state directory that was removed or made writable by others is
// caught before the file is touched.
Result<anvandarregister::Store> store(const SimRoot& root) {
    const auto file = root.registry_file();
    if (auto r = simulering::ensure_state_dir(file.parent_path()); !r) return tl::unexpected(r.error());
    return anvandarregister::Store(file);
}

}  // namespace

Result<std::optional<Value>> Registry::read(std::string_view key, std::string_view name) const {
    auto s = store(root_);
    if (!s) return tl::unexpected(s.error());
    auto text = s->read(std::string(key), std::string(name));
    if (!text) return tl::unexpected(text.error());
    // An absent value is not an error: the result holds an empty optional.
    if (!*text) return std::optional<Value>{};
    auto value = decode(**text);
    if (!value) return ravlon_grund::fail("registervärdet {} är skadat", name);
    return value;
}

Result<void> Registry::write(std::string_view key, std::string_view name, const Value& value) const {
    auto s = store(root_);
    if (!s) return tl::unexpected(s.error());
    return s->write(std::string(key), std::string(name), encode(value));
}

Result<void> Registry::remove(std::string_view key, std::string_view name) const {
    auto s = store(root_);
    if (!s) return tl::unexpected(s.error());
    return s->remove(std::string(key), std::string(name));
}

Result<std::optional<std::uint32_t>> Registry::sas_policy() const {
    auto v = read(kPolicyKey, kSasValue);
    if (!v) return tl::unexpected(v.error());
    // A missing policy, or one stored with a non-number type, reads as no policy rather than as an
    // error.
    if (!*v || !std::holds_alternative<std::uint32_t>(**v)) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(std::get<std::uint32_t>(**v));
}

Result<std::vector<std::pair<std::string, std::string>>> Registry::pending_operations() const {
    auto v = read(kSessionManagerKey, kPendingValue);
    if (!v) return tl::unexpected(v.error());
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!*v) return pairs;
    auto* list = std::get_if<std::vector<std::string>>(&**v);
    if (!list) return ravlon_grund::fail("{} är ingen lista", kPendingValue);
    // Items are taken two at a time as (source, target); an odd last item is ignored, so
    // {"a","b","c"} gives the single pair (a, b).
    for (std::size_t i = 0; i + 1 < list->size(); i += 2) pairs.emplace_back((*list)[i], (*list)[i + 1]);
    return pairs;
}

Result<void> Registry::delete_at_reboot(const std::filesystem::path& path) const {
    auto v = read(kSessionManagerKey, kPendingValue);
    if (!v) return tl::unexpected(v.error());
    std::vector<std::string> list;
    if (*v) {
        auto* old = std::get_if<std::vector<std::string>>(&**v);
        if (!old) return ravlon_grund::fail("{} är ingen lista", kPendingValue);
        list = *old;
    }
    // Each entry is a pair, and the empty second item marks the path for deletion rather than
    // renaming.
    list.push_back(path.string());
    list.emplace_back();
    // Reading and writing are separate store calls, so the existing list is copied and rewritten
    // whole.
    return write(kSessionManagerKey, kPendingValue, Value(std::move(list)));
}

Result<void> Registry::carry_out_pending_operations() const {
    auto pairs = pending_operations();
    if (!pairs) return tl::unexpected(pairs.error());
    // Failures of single operations are dropped through ec, and the list is removed afterwards
    // whatever happened, so each entry is tried once.
    for (const auto& [from, to] : *pairs) {
        std::error_code ec;
        if (to.empty())
            std::filesystem::remove(from, ec);  // a directory goes only when empty
        else
            std::filesystem::rename(from, to, ec);
    }
    return remove(kSessionManagerKey, kPendingValue);
}

}  // namespace ravlon_plattform::maskinregister
