#include "ravlon_tema/gl_prov.hpp"

#include <charconv>

#include "ravlon_grund/tecken.hpp"
#include "ravlon_plattform/opengl.hpp"

namespace ravlon_tema::tema {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::uint32_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<GlVersion> parse_gl_version(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size() && is_space(text[b])) ++b;
    std::size_t e = b;
    while (e < text.size() && !is_space(text[e])) ++e;
    const std::string_view word = text.substr(b, e - b);
    if (word.empty()) return std::nullopt;
    const std::size_t dot = word.find('.');
    auto major = decimal(word.substr(0, dot));
    if (!major) return std::nullopt;
    std::uint32_t minor = 0;
    if (dot != std::string_view::npos) {
        std::string_view rest = word.substr(dot + 1);
        minor = decimal(rest.substr(0, rest.find('.'))).value_or(0);
    }
    return GlVersion{*major, minor};
}

std::string gl_string(const unsigned char* text) {
    if (text == nullptr) return {};
    return ravlon_grund::tecken::cleaned(reinterpret_cast<const char*>(text));
}

std::optional<OpenGlInfo> probe_opengl() {
    auto strings = ravlon_plattform::opengl::probe_driver();
    if (!strings) return std::nullopt;
    OpenGlInfo info{gl_string(reinterpret_cast<const unsigned char*>(strings->version.c_str())),
                    gl_string(reinterpret_cast<const unsigned char*>(strings->renderer.c_str()))};
    auto v = parse_gl_version(info.version);
    if (!v) return std::nullopt;
    info.major = v->major;
    info.minor = v->minor;
    return info;
}

}  // namespace ravlon_tema::tema
