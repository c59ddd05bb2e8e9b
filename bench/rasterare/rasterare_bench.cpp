// The CPU renderer's cost per frame: the customer window's widgets at its own
// size, and the technician's screen (one textured rectangle) in a 1280 × 800
// window, 1:1, shrunk and stretched.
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

// A picture of `w` × `h` with something in every texel, opaque.
rasterare::Texture picture(int w, int h) {
    rasterare::Texture t{std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h), w, h, true};
    for (std::size_t i = 0; i < t.pixels.size(); ++i)
        t.pixels[i] = 0xFF000000U | static_cast<std::uint32_t>(i * 2654435761U >> 8);
    return t;
}

// One picture drawn with ImGui::Image at `shown` size in a 1280 × 800 window.
void embedded(benchmark::State& state, int w, int h, ImVec2 shown) {
    Scene scene(1280, 800);
    scene.store.set(kView, picture(w, h));
    ImDrawData* data = scene.frame([shown] { ImGui::Image(kView, shown); });
    rasterare::FrameBuffer fb;
    fb.resize(1280, 800);
    if (rasterare::paint(*data, scene.store, fb).copies != 1) state.SkipWithError("the picture was not copied");
    for (auto _ : state) {
        rasterare::paint(*data, scene.store, fb);
        benchmark::DoNotOptimize(fb.pixels.data());
    }
}

// The technician's screen at the window's size, 1:1.
void BM_EmbeddedView(benchmark::State& state) { embedded(state, 1280, 800, ImVec2(1280, 800)); }
BENCHMARK(BM_EmbeddedView)->Unit(benchmark::kMillisecond);

// A 1920 × 1080 screen shrunk to fit (the picture before the decoder has
// caught up with the window's size).
void BM_EmbeddedViewShrunk(benchmark::State& state) { embedded(state, 1920, 1080, ImVec2(1264, 711)); }
BENCHMARK(BM_EmbeddedViewShrunk)->Unit(benchmark::kMillisecond);

// A 640 × 400 picture stretched over the window (the window has grown).
void BM_EmbeddedViewStretched(benchmark::State& state) { embedded(state, 640, 400, ImVec2(1264, 790)); }
BENCHMARK(BM_EmbeddedViewStretched)->Unit(benchmark::kMillisecond);

// The view window as it draws: its ground, the bar's text and the picture
// inside its margins, the window's own background under it all.
void BM_ViewWindow(benchmark::State& state) {
    Scene scene(1280, 800);
    scene.store.set(kView, picture(1256, 724));
    ImDrawData* data = scene.frame([] {
        ImDrawList& list = *ImGui::GetWindowDrawList();
        list.AddRectFilled(ImVec2(0, 0), ImVec2(1280, 52), IM_COL32(0x13, 0x23, 0x4B, 255));
        list.AddRectFilled(ImVec2(0, 52), ImVec2(1280, 800), IM_COL32(0x0B, 0x11, 0x22, 255));
        ImGui::TextUnformatted("Du ser Annas skärm");
        list.AddImage(kView, ImVec2(12, 64), ImVec2(1268, 788));
    });
    rasterare::FrameBuffer fb;
    fb.resize(1280, 800);
    for (auto _ : state) {
        rasterare::paint(*data, scene.store, fb);
        benchmark::DoNotOptimize(fb.pixels.data());
    }
}
BENCHMARK(BM_ViewWindow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
