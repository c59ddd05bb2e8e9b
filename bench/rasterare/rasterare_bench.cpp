// The CPU renderer's cost per frame: the customer window's widgets at its own
// size, and a full embedded view (one textured quad) at 1280 × 800.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "ravlon_tema/rasterare.hpp"
#include "ravlon_tema/tema.hpp"

namespace {

using namespace ravlon_tema;

ImTextureID const kAtlas = reinterpret_cast<ImTextureID>(1);
ImTextureID const kView = reinterpret_cast<ImTextureID>(2);

struct Scene {
    ImGuiContext* ctx = ImGui::CreateContext();
    rasterare::TextureStore store;

    Scene(int w, int h) {
        tema::apply_theme(ctx);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
        io.DeltaTime = 1.0f / 60;
        store.set(kAtlas, rasterare::atlas_texture(*io.Fonts));
        io.Fonts->SetTexID(kAtlas);
    }
    ~Scene() { ImGui::DestroyContext(ctx); }

    template <class F>
    ImDrawData* frame(F&& body) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        ImGui::Render();
        return ImGui::GetDrawData();
    }
};

void BM_CustomerWindow(benchmark::State& state) {
    Scene scene(480, 460);
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    std::string code = "1234";
    ImDrawData* data = scene.frame([&] {
        ImGui::TextUnformatted("Fjärrhjälp");
        tema::button(ui, "Anslut", tema::ButtonKind::Primary, 200, 44, true);
        tema::button(ui, "Avbryt", tema::ButtonKind::Secondary, 200, 36, true);
        for (int i = 0; i < tema::kIconCount; ++i) tema::icon(ui, static_cast<tema::Icon>(i), 20, tema::palette::kNavy);
        tema::code_field(ui, code, false, false);
        tema::error_box(ui, 420, "Koden gick inte att använda.");
    });
    rasterare::FrameBuffer fb;
    fb.resize(480, 460);
    for (auto _ : state) {
        fb.fill(0xF5F3EF);
        rasterare::paint(*data, scene.store, fb);
        benchmark::DoNotOptimize(fb.pixels.data());
    }
}
BENCHMARK(BM_CustomerWindow)->Unit(benchmark::kMillisecond);

void BM_EmbeddedView(benchmark::State& state) {
    Scene scene(1280, 800);
    rasterare::Texture view{std::vector<std::uint32_t>(1280 * 800, 0xFF336699u), 1280, 800, true};
    scene.store.set(kView, std::move(view));
    ImDrawData* data = scene.frame([] { ImGui::Image(kView, ImVec2(1280, 800)); });
    rasterare::FrameBuffer fb;
    fb.resize(1280, 800);
    for (auto _ : state) {
        rasterare::paint(*data, scene.store, fb);
        benchmark::DoNotOptimize(fb.pixels.data());
    }
}
BENCHMARK(BM_EmbeddedView)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
