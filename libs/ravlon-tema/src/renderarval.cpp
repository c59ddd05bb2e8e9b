/*
 * Picks the renderer that draws the window from four probes: a forced choice read from an
 * environment variable, a remote-session check, the OpenGL version found, and a Direct3D 12
 * adapter. A recognised forced value wins outright; otherwise a remote session or missing or old
 * OpenGL sends the choice to the Direct3D 12 adapter, then to the CPU. `system_probes` reports no
 * adapter, so with it that fallback always ends in `Renderer::Cpu`.
 */
#include "ravlon_tema/renderarval.hpp"

#include <cstdlib>

#include "ravlon_grund/log.hpp"

namespace ravlon_tema::renderarval {
namespace {

constexpr const char* kTarget = "ravlon_guest::main";

// Returns nullopt only when the variable is unset, so an unset variable is kept apart from one set
// to any string.
std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

Probes system_probes() {
    return Probes{
        [] { return environment(kVariable); },
        [] { return environment("XRDP_SESSION").has_value(); },
        [] { return tema::probe_opengl(); },
        []() -> std::optional<std::pair<std::string, std::string>> { return std::nullopt; },
    };
}

// Used whenever OpenGL is ruled out: an adapter reported as a name/type pair selects Direct3D 12
// and is logged, otherwise the CPU draws.
Renderer renderer_without_opengl(const Probes& probes) {
    if (auto adapter = probes.direct3d12_adapter()) {
        LOG_INFO(kTarget, "DirectX 12-adaptern räcker -- fönstret ritas med direct3d12",
                 ravlon_grund::log::field("adapter", adapter->first), ravlon_grund::log::field("typ", adapter->second));
        return Renderer::Direct3D12;
    }
    LOG_INFO(kTarget, "DirectX 12 har ingen adapter -- processorn ritar fönstret");
    return Renderer::Cpu;
}

Renderer choose_renderer(const Probes& probes) {
    // A forced value matching none of the three constants falls through to detection below.
    if (auto forced = probes.forced()) {
        if (*forced == kForceCpu) return Renderer::Cpu;
        if (*forced == kForceOpenGl) return Renderer::OpenGl;
        if (*forced == kForceDirect3D12) return Renderer::Direct3D12;
    }
    // A remote session skips the OpenGL probe entirely.
    if (probes.remote_session()) {
        LOG_INFO(kTarget, "fjärrskrivbord upptäckt -- opengl behöver OpenGL, som en sådan session saknar");
        return renderer_without_opengl(probes);
    }
    auto gl = probes.opengl();
    if (!gl) {
        LOG_INFO(kTarget, "ingen OpenGL");
        return renderer_without_opengl(probes);
    }
    // Requires at least 3.2: version 3.1 falls back, while 3.2 and 4.0 select OpenGL.
    if (gl->major > 3 || (gl->major == 3 && gl->minor >= 2)) {
        LOG_INFO(kTarget, "OpenGL räcker -- fönstret ritas med opengl",
                 ravlon_grund::log::field("version", gl->version), ravlon_grund::log::field("renderer", gl->renderer));
        return Renderer::OpenGl;
    }
    LOG_INFO(kTarget, "OpenGL är äldre än 3.2", ravlon_grund::log::field("version", gl->version),
             ravlon_grund::log::field("renderer", gl->renderer));
    return renderer_without_opengl(probes);
}

// A Direct3D 12 choice is reported as drawn with OpenGL; every other choice maps to itself.
Renderer drawn_with(Renderer chosen) { return chosen == Renderer::Direct3D12 ? Renderer::OpenGl : chosen; }

}  // namespace ravlon_tema::renderarval
