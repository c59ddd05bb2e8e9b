#pragma once
// Namespace ravlon_tema::tema. The OpenGL probe: can this desktop run the
// window's OpenGL renderer? The context itself is made behind the platform
// seam; here the driver's strings are cleaned and the version read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravlon_tema::tema {

struct OpenGlInfo {
    std::string version;
    std::string renderer;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

struct GlVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    bool operator==(const GlVersion&) const = default;
};

// The first whitespace-separated word, split at "."; the major part must be a
// decimal number, the minor is 0 when missing or not a number.
std::optional<GlVersion> parse_gl_version(std::string_view version_text);

// A driver string as owned text: null gives "", bytes that are not UTF-8 become U+FFFD.
std::string gl_string(const unsigned char* text);

// A throw-away context's strings and version; none when there is no usable
// OpenGL. Never reports an error.
std::optional<OpenGlInfo> probe_opengl();

}  // namespace ravlon_tema::tema
