// Screenshots of the customer window's screens and dialogs from the CPU
// renderer under a virtual X server, against committed references.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include "kundfonster.hpp"
#include "ravlon_fonster/skal.hpp"
#include "ravlon_fonster/testing/bilder.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "ravlon_tema/tema.hpp"

namespace ravlon_guest::ui {
namespace {

namespace skal = ravlon_fonster::skal;
using K = ConsentKind;

using ravlon_fonster::testing::Picture;
using ravlon_fonster::testing::read_png;
using ravlon_fonster::testing::share_differing;
using ravlon_fonster::testing::write_png;

UiState with(WindowState::Kind k) {
    UiState s;
    s.window_state.kind = std::move(k);
    return s;
}

UiState in_session() {
    auto s = with(WindowState::InSession{});
    s.operator_name = "Anna Lind";
    s.organization = "Firma AB";
    s.case_reference = "4711";
    return s;
}

// The window's clock stands still at this instant in every shot.
const Instant kStart = std::chrono::steady_clock::now();

struct Shot {
    const char* name;
    UiState state;
    std::string code_text;
};

std::vector<Shot> shots() {
    std::vector<Shot> out;
    out.push_back({"kod", with(WindowState::CodeEntry{}), "1234"});
    out.push_back({"kod_fel", with(WindowState::Failed{"Koden finns inte. Kontrollera siffrorna och försök igen."}),
                   "12345678"});
    out.push_back({"ansluter", with(WindowState::Connecting{}), ""});
    auto reconnect = with(WindowState::Connecting{});
    reconnect.reconnect_deadline = kStart + std::chrono::seconds(75) + std::chrono::milliseconds(800);
    out.push_back({"ateransluter", reconnect, ""});
    out.push_back({"uppdaterar", with(WindowState::Updating{"0.9.112"}), ""});
    auto old = with(WindowState::Failed{"för gammal"});
    old.client_too_old = true;
    out.push_back({"for_gammal", old, ""});
    out.push_back({"presenterar", with(WindowState::InSession{}), ""});
    auto waiting = in_session();
    waiting.granted_consents = {K::View, K::Control};
    out.push_back({"session", waiting, ""});
    auto asking = in_session();
    asking.pending_consents = {{consent_question(K::View), K::View}, {consent_question(K::Control), K::Control}};
    out.push_back({"fraga", asking, ""});
    auto offer = in_session();
    offer.granted_consents = {K::View, K::FileTransfer};
    offer.file_offer = FileOffer{"rapport-2026.pdf", 5242880};
    out.push_back({"filfraga", offer, ""});
    out.push_back({"avslutad", with(WindowState::Ended{"Teknikern avslutade sessionen."}), ""});
    return out;
}

std::optional<Picture> screenshot(const Shot& shot) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ravlon_tema::tema::apply_theme(ctx);
    auto shared = std::make_shared<SharedUiState>();
    shared->modify([&](UiState& s) { s = shot.state; });
    auto [tx, rx] = command_queue();
    CustomerWindow window{shared, std::move(tx)};
    window.code_text = shot.code_text;
    window.now = [] { return kStart; };
    std::optional<Picture> picture;
    double t = 0;
    skal::RunOptions options;
    options.frame_limit = 4;
    options.clock = [&t] { return t += 0.25; };
    options.observer = [&](const std::vector<std::uint32_t>& px, int w, int h) { picture = Picture{w, h, px}; };
    auto creator = [&](ImGuiContext*) -> skal::App {
        return [&](skal::Frame& f) { (void)draw_window(window, f.input.dropped_files); };
    };
    skal::WindowAttributes attributes;
    attributes.title = "kundfönster";
    auto r = skal::run(attributes, skal::Drawing::Cpu, ctx, creator, options);
    ImGui::DestroyContext(ctx);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return picture;
}

TEST(CustomerWindowShots, EveryScreenMatchesItsReference) {
    ravlon_plattform::testing::VirtualDisplay display("800x600x24");
    if (display.name().empty()) GTEST_SKIP() << "no Xvfb";
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    setenv("DISPLAY", display.name().c_str(), 1);
    for (const auto& shot : shots()) {
        auto picture = screenshot(shot);
        ASSERT_TRUE(picture.has_value()) << shot.name;
        EXPECT_EQ(picture->width, 480) << shot.name;
        // Where a reference is missing or being renewed, the shot goes next to the binary.
        const std::string file = std::string("kundfonster_") + shot.name + ".png";
        write_png(file, *picture);
        auto ref = read_png(std::filesystem::path(RAVLON_TEST_DATA) / file);
        if (!ref) {
            ADD_FAILURE() << "no reference; the new shot is " << file << " in the test's folder";
            continue;
        }
        EXPECT_LE(share_differing(*picture, *ref, 8), 0.002) << shot.name;
    }
    if (old) setenv("DISPLAY", saved.c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace
}  // namespace ravlon_guest::ui
