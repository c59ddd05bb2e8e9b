#pragma once
// Namespace ravlon_tema::renderarval. Which renderer draws the customer
// window: forced by RAVLON_RENDERARE, else OpenGL when the probe finds 3.2 or
// newer, else the CPU. The program's `main::choose_renderer` is this with the
// real probes; tests give their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ravlon_tema/gl_prov.hpp"

namespace ravlon_tema::renderarval {

enum class Renderer : std::uint8_t { OpenGl = 0, Direct3D12 = 1, Cpu = 2 };

// The values of RAVLON_RENDERARE, compared exactly.
inline constexpr const char* kVariable = "RAVLON_RENDERARE";
inline constexpr const char* kForceOpenGl = "opengl";
inline constexpr const char* kForceDirect3D12 = "direct3d12";
inline constexpr const char* kForceCpu = "mjukvara";

struct Probes {
    // The value of RAVLON_RENDERARE; none when unset.
    std::function<std::optional<std::string>()> forced;
    std::function<bool()> remote_session;
    std::function<std::optional<tema::OpenGlInfo>()> opengl;
    // The first Direct3D 12 adapter's name and type; none when there is none.
    std::function<std::optional<std::pair<std::string, std::string>>()> direct3d12_adapter;
};

// This machine's probes: the environment, an xrdp session counts as remote,
// the GLX probe, and no Direct3D 12 adapter (Linux has none).
Probes system_probes();

Renderer choose_renderer(const Probes& probes);
Renderer renderer_without_opengl(const Probes& probes);

// What a chosen renderer draws with here: Direct3D 12 has no Linux form, so it
// draws with OpenGL.
Renderer drawn_with(Renderer chosen);

}  // namespace ravlon_tema::renderarval
