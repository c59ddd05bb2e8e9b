/*
 * Tests how the renderer is chosen. It checks that OpenGL version strings parse into major and
 * minor numbers, and that driver strings with a null pointer or invalid bytes are read. It checks
 * choose_renderer fed by four injected probes, in the order forced value, remote session, OpenGL
 * info and DirectX 12 adapter, looking at the renderer it returns, whether the OpenGL probe ran
 * and the last log line it wrote. A live case runs the system probes on a virtual X display.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "ravlon_tema/gl_prov.hpp"
#include "ravlon_tema/renderarval.hpp"

namespace ravlon_tema::renderarval {
namespace {

using tema::GlVersion;
using tema::OpenGlInfo;

// Leading spaces are skipped and the leading number is the major. A minor that is missing or not a
// number becomes 0, so "2.x.1" gives 2.0 and "3." gives 3.0. Text with no leading digit, or a
// major too large to fit, gives nothing.
TEST(GlVersion, ParseTable) {
    struct Case {
        const char* text;
        std::optional<GlVersion> want;
    } cases[] = {
        {"4.6.0 NVIDIA 535.54", GlVersion{4, 6}},
        {"4.5 (Compatibility Profile) Mesa 22.3.6", GlVersion{4, 5}},
        {"3.2.0 vendor", GlVersion{3, 2}},
        {"3.1.0", GlVersion{3, 1}},
        {"3", GlVersion{3, 0}},
        {"4", GlVersion{4, 0}},
        {"  2.x.1 driver", GlVersion{2, 0}},
        {"3.", GlVersion{3, 0}},
        {"OpenGL ES 3.2", std::nullopt},
        {".5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"99999999999.1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(tema::parse_gl_version(c.text), c.want) << c.text;
}

TEST(GlString, NullAndInvalidBytes) {
    EXPECT_EQ(tema::gl_string(nullptr), "");
    const unsigned char bad[] = {'4', '.', '5', ' ', 0xFF, 0};
    // The 0xFF byte is not valid UTF-8, so it becomes the replacement character U+FFFD, encoded EF
    // BF BD.
    EXPECT_EQ(tema::gl_string(bad), "4.5 \xEF\xBF\xBD");
}

// forced, remote, gl and adapter are what the four probes return. probed is whether the OpenGL
// probe is expected to run.
struct Case {
    const char* name;
    std::optional<std::string> forced;
    bool remote;
    std::optional<OpenGlInfo> gl;
    bool adapter;
    Renderer want;
    bool probed;
    const char* line;  // the last info line, "" when none
};

TEST(ChooseRenderer, Table) {
    const OpenGlInfo mesa{"4.5 (Compatibility Profile) Mesa 22.3.6", "llvmpipe", 4, 5};
    const OpenGlInfo gl32{"3.2.0 vendor", "x", 3, 2};
    const OpenGlInfo gl31{"3.1.0", "x", 3, 1};
    const char* no_adapter = "DirectX 12 har ingen adapter -- processorn ritar fönstret";
    // A forced value is matched case-sensitively and skips every probe. An unknown value falls
    // through to the probes. A remote session skips the OpenGL probe and goes straight to the
    // adapter. OpenGL below 3.2 counts as no OpenGL, and with no adapter either the CPU draws.
    const Case cases[] = {
        {"forced CPU on a good GPU", "mjukvara", false, mesa, false, Renderer::Cpu, false, ""},
        {"forced in other letter case is ignored", "Mjukvara", false, mesa, false, Renderer::OpenGl, true,
         "OpenGL räcker -- fönstret ritas med opengl"},
        {"forced OpenGL", "opengl", false, std::nullopt, false, Renderer::OpenGl, false, ""},
        {"forced Direct3D 12", "direct3d12", false, std::nullopt, false, Renderer::Direct3D12, false, ""},
        {"unknown value leaves it to the probes", "vulkan", false, gl32, false, Renderer::OpenGl, true,
         "OpenGL räcker -- fönstret ritas med opengl"},
        {"OpenGL 3.1 is too old", std::nullopt, false, gl31, false, Renderer::Cpu, true, no_adapter},
        {"no OpenGL", std::nullopt, false, std::nullopt, false, Renderer::Cpu, true, no_adapter},
        {"remote session skips the probe", std::nullopt, true, mesa, false, Renderer::Cpu, false, no_adapter},
        {"remote session with an adapter", std::nullopt, true, mesa, true, Renderer::Direct3D12, false,
         "DirectX 12-adaptern räcker -- fönstret ritas med direct3d12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool probed = false;
        Probes probes{
            [&] { return c.forced; },
            [&] { return c.remote; },
            [&] {
                // This records that the OpenGL probe was called, which the forced and remote cases
                // must not do.
                probed = true;
                return c.gl;
            },
            [&]() -> std::optional<std::pair<std::string, std::string>> {
                if (c.adapter) return std::pair<std::string, std::string>{"kort", "diskret"};
                return std::nullopt;
            },
        };
        ravlon_grund::log::Capture capture;
        EXPECT_EQ(choose_renderer(probes), c.want);
        EXPECT_EQ(probed, c.probed);
        auto records = capture.records();
        // An empty expected line means no log record at all, not merely no matching one.
        if (std::string(c.line).empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back().message, c.line);
        }
    }
}

// A rejected OpenGL must log its raw version and renderer strings as fields, and exactly once.
TEST(ChooseRenderer, OldOpenGlLogsItsStrings) {
    Probes probes{[] { return std::optional<std::string>(); }, [] { return false; },
                  [] {
                      return std::optional<OpenGlInfo>(OpenGlInfo{"3.1.0 gammal", "kort", 3, 1});
                  },
                  []() -> std::optional<std::pair<std::string, std::string>> { return std::nullopt; }};
    ravlon_grund::log::Capture capture;
    choose_renderer(probes);
    auto lines = capture.find("OpenGL är äldre än 3.2");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("version"), "3.1.0 gammal");
    EXPECT_EQ(lines[0].get("renderer"), "kort");
}

TEST(ChooseRenderer, DrawnWith) {
    EXPECT_EQ(drawn_with(Renderer::Direct3D12), Renderer::OpenGl);
    EXPECT_EQ(drawn_with(Renderer::Cpu), Renderer::Cpu);
}

TEST(OpenGlProbe, LiveOnAVirtualDisplayChoosesOpenGl) {
    ravlon_plattform::testing::VirtualDisplay display;
    RAVLON_NEEDS_X(display);
    // The DISPLAY override is held in an optional so it can end right after the probes ran, before
    // any assertion.
    std::optional<ravlon_grund::testing::EnvSetting> on_display(std::in_place, "DISPLAY", display.name());
    auto info = tema::probe_opengl();
    Probes probes = system_probes();
    // Forced and remote are pinned because either one would bypass the OpenGL probe, so the host's
    // environment or session could not change the outcome.
    probes.forced = [] { return std::optional<std::string>(); };
    probes.remote_session = [] { return false; };
    const Renderer chosen = choose_renderer(probes);
    on_display.reset();
    ASSERT_TRUE(info.has_value());
    // This is the same 3.2 threshold the table uses: 3.1 is rejected and 3.2 is accepted.
    EXPECT_TRUE(info->major > 3 || (info->major == 3 && info->minor >= 2)) << info->version;
    EXPECT_FALSE(info->renderer.empty());
    EXPECT_EQ(chosen, Renderer::OpenGl);
}

}  // namespace
}  // namespace ravlon_tema::renderarval
