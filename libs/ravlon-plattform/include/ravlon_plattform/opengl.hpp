#pragma once
// Whether this desktop can give us an OpenGL context: a throw-away context on
// an unmapped 1 × 1 window, and the driver's version and renderer strings.

#include <optional>
#include <string>

namespace ravlon_plattform::opengl {

// The window class the probe window carries, so that it can be told apart.
inline constexpr const char* probe_window_class = "RAVLON_OPENGL_PROV";

struct DriverStrings {
    std::string version;   // GL_VERSION, bytes as the driver gave them
    std::string renderer;  // GL_RENDERER
};

// None when any step fails: no display, no RGBA8 double-buffered config with
// a 24-bit depth buffer, no context. Everything it made is released again.
// Call on one thread at a time, before the window exists.
std::optional<DriverStrings> probe_driver();

}  // namespace ravlon_plattform::opengl
