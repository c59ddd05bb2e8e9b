#include "ravlon_plattform/system.hpp"

#include <cstdlib>
#include <fstream>

#include <sys/utsname.h>
#include <unistd.h>

namespace ravlon_plattform::system {
namespace {

constexpr std::size_t max_value_chars = 256;
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;
        if (c == 0xF4 && b(1) >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// os-release values may be quoted with " or ' and use backslash escapes.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

std::string os_release_value(const std::filesystem::path& file, std::string_view key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return unquote(std::string_view(line).substr(key.size() + 1));
    }
    return {};
}

std::string limited(std::string_view raw) {
    std::string text = utf8_or_replacement(raw);
    // Cut after max_value_chars characters, never inside one.
    std::size_t chars = 0, i = 0;
    while (i < text.size() && chars < max_value_chars) {
        i += utf8_sequence(std::string_view(text).substr(i));
        ++chars;
    }
    text.resize(i);
    return text.empty() ? "?" : text;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        auto n = utf8_sequence(bytes.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_or_replacement(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        auto n = utf8_sequence(bytes.substr(i));
        if (n == 0) {
            out += replacement;
            ++i;
        } else {
            out += bytes.substr(i, n);
            i += n;
        }
    }
    return out;
}

std::string version_value(std::string_view name, const std::filesystem::path& os_release) {
    if (name == "ProductName") return limited(os_release_value(os_release, "PRETTY_NAME"));
    if (name == "EditionID") return limited(os_release_value(os_release, "VARIANT_ID"));
    if (name == "DisplayVersion") return limited(os_release_value(os_release, "VERSION_ID"));
    if (name == "CurrentBuild") {
        struct utsname u {};
        if (::uname(&u) != 0) return "?";
        return limited(u.release);
    }
    return "?";
}

std::string computer_name() {
    if (const char* env = std::getenv("COMPUTERNAME"); env && env[0] && is_utf8(env)) return env;
    if (auto host = host_name(); host && is_utf8(*host)) return *host;
    return {};
}

std::optional<std::string> host_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    return std::string(host);
}

}  // namespace ravlon_plattform::system
