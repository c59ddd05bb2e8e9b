// Screenshots of the customer window's screens and dialogs from the CPU
// renderer under a virtual X server, against committed references.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "fonster/kundfonster.hpp"
#include "ravlon_fonster/skal.hpp"
#include "ravlon_fonster/testing/bilder.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/testing/miljo.hpp"
#include "ravlon_plattform/testing/ritning.hpp"
#include "ravlon_plattform/testing/virtuell_skarm.hpp"
#include "ravlon_tema/tema.hpp"
#include "ravlon_view/vy.hpp"
#include "ravlon_view/yta.hpp"
#include "fonster/visningsbild.hpp"
#include "fonster/visningsfonster.hpp"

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
    // What the customer did in the window before the shot.
    std::function<void(CustomerWindow&)> setup = {};
    std::pair<int, int> size = kLargeSize;
};

UiState sharing() {
    auto s = in_session();
    s.granted_consents = {K::View, K::Control, K::FileTransfer, K::Clipboard};
    return s;
}

std::vector<Shot> shots() {
    std::vector<Shot> out;
    out.push_back({"kod", with(WindowState::CodeEntry{}), "1234"});
    out.push_back(
        {"kod_fel", with(WindowState::Failed{"Koden finns inte. Kontrollera siffrorna och försök igen."}), "12345678"});
    out.push_back({"ansluter", with(WindowState::Connecting{}), ""});
    // A return record's window of 300 s with 75.8 s left: a quarter of the bar.
    auto reconnect = with(WindowState::Connecting{});
    reconnect.reconnect_deadline = kStart + std::chrono::seconds(75) + std::chrono::milliseconds(800);
    reconnect.reconnect_window = std::chrono::seconds(300);
    out.push_back({"ateransluter", reconnect, ""});
    out.push_back({"uppdaterar", with(WindowState::Updating{"0.9.112"}), ""});
    auto old = with(WindowState::Failed{"för gammal"});
    old.client_too_old = true;
    out.push_back({"for_gammal", old, ""});
    out.push_back({"presenterar", with(WindowState::InSession{}), ""});
    // Without View the window stays large.
    auto waiting = in_session();
    waiting.granted_consents = {K::Control, K::FileTransfer};
    waiting.received_files = {"rapport-2026.pdf", "ett-mycket-langt-filnamn-som-inte-far-plats-pa-raden.zip"};
    waiting.received_paths = {"/tmp/rapport-2026.pdf", "/tmp/x.zip"};
    out.push_back({"session", waiting, ""});
    auto asking = in_session();
    asking.pending_consents = {{consent_question(K::View), K::View}, {consent_question(K::Control), K::Control}};
    out.push_back({"fraga", asking, ""});
    auto offer = in_session();
    offer.granted_consents = {K::View, K::FileTransfer};
    offer.file_offer = FileOffer{"rapport-2026.pdf", 5242880};
    // The offer arrives while the window is the strip: it grows for it.
    out.push_back({"filfraga", offer, "", [](CustomerWindow& w) { w.compact = true; }, kOfferSize});
    out.push_back({"avslutad", with(WindowState::Ended{"Teknikern avslutade sessionen."}), ""});

    // The strip and its second rows.
    auto strip = sharing();
    strip.elevated = true;
    out.push_back({"remsa", strip, "", {}, kStripSize});
    auto transfer = sharing();
    transfer.transfer = TransferProgress{"installation.msi", 1000, 420, 0};
    out.push_back({"remsa_overforing", transfer, "", {}, kStripSize});
    auto received = sharing();
    received.received_files = {"rapport-2026.pdf"};
    received.received_paths = {"/tmp/rapport-2026.pdf"};
    out.push_back({"remsa_mottagen", received, "", {}, kStripSize});
    // A file not stored is told in words, over an earlier file received.
    auto not_stored = received;
    not_stored.file_failures = {"Kunde inte ta emot installation.iso: disken är full"};
    out.push_back({"remsa_ej_sparad", not_stored, "", {}, kStripSize});
    auto paused = sharing();
    paused.view_paused = true;
    out.push_back({"remsa_pausad", paused, "", {}, kStripSize});
    auto presenting = sharing();
    presenting.presenting = true;
    presenting.presentation_control = true;
    out.push_back({"remsa_visar", presenting, "", {}, kStripSize});

    // The customer's own dialogs.
    out.push_back({"byt_tekniker", sharing(), "1234", [](CustomerWindow& w) {
                       w.switch_dialog_open = true;
                       w.switch_code_text = "1234";
                   }});
    auto failed_switch = sharing();
    failed_switch.switch_error = "Koden finns inte. Kontrollera siffrorna och försök igen.";
    out.push_back({"byt_tekniker_fel", failed_switch, "", [](CustomerWindow& w) {
                       w.switch_dialog_open = true;
                       w.switch_code_text = "87654321";
                   }});
    auto switching = sharing();
    switching.switching_technician = true;
    out.push_back({"byt_tekniker_kopplar", switching, "", [](CustomerWindow& w) {
                       w.switch_dialog_open = true;
                       w.switch_requested_at = kStart;
                   }});
    auto two = sharing();
    two.granted_consents = {K::View, K::Control};
    out.push_back({"behorigheter", two, "", [](CustomerWindow& w) { w.permissions_open = true; }});
    return out;
}

// Five frames of `app` in a themed context on a clock that stands still
// between runs; the last frame's pixels, or why there are none. Nothing is
// reported here: a failure recorded while the suite sets up would only mark
// every test of it skipped, so each test that needs the picture fails with
// the reason instead.
ravlon_grund::Result<Picture> shoot(const skal::WindowAttributes& attributes, skal::Drawing drawing,
                                    const std::function<void(skal::Frame&)>& app) {
    ImGuiContext* ctx = ImGui::CreateContext();
    ravlon_tema::tema::apply_theme(ctx);
    std::optional<Picture> picture;
    double t = 0;
    skal::RunOptions options;
    options.frame_limit = 5;
    options.clock = [&t] { return t += 0.25; };
    options.observer = [&](const std::vector<std::uint32_t>& px, int w, int h) { picture = Picture{w, h, px}; };
    auto creator = [&](ImGuiContext*) -> skal::App { return [&](skal::Frame& f) { app(f); }; };
    auto r = skal::run(attributes, drawing, ctx, creator, options);
    ImGui::DestroyContext(ctx);
    if (!r) return tl::unexpected(r.error());
    if (!picture) return ravlon_grund::fail("the window ran its frames and showed no picture");
    return std::move(*picture);
}

ravlon_grund::Result<Picture> screenshot(const Shot& shot, skal::Drawing drawing) {
    auto shared = std::make_shared<SharedUiState>();
    shared->modify([&](UiState& s) { s = shot.state; });
    auto [tx, rx] = command_queue();
    CustomerWindow window{shared, std::move(tx)};
    window.code_text = shot.code_text;
    window.now = [] { return kStart; };
    if (shot.setup) shot.setup(window);
    skal::WindowAttributes attributes;
    attributes.title = "kundfönster";
    return shoot(attributes, drawing,
                 [&](skal::Frame& f) { (void)draw_window(window, f.native, f.input.dropped_files); });
}

struct Shots : ::testing::Test {
    static void SetUpTestSuite() {
        display = std::make_unique<ravlon_plattform::testing::VirtualDisplay>("800x600x24");
        if (display->name().empty()) return;
        ravlon_grund::testing::EnvSetting on_display("DISPLAY", display->name());
        for (const auto& shot : shots()) {
            cpu.push_back(screenshot(shot, skal::Drawing::Cpu));
            gl.push_back(screenshot(shot, skal::Drawing::OpenGl));
            // Where a reference is missing or being renewed, the shots go next to the binary.
            if (cpu.back()) write_png(std::string("kundfonster_") + shot.name + ".png", *cpu.back());
            if (gl.back()) write_png(std::string("kundfonster_") + shot.name + "_opengl.png", *gl.back());
        }
    }
    static void TearDownTestSuite() { display.reset(); }

    static inline std::unique_ptr<ravlon_plattform::testing::VirtualDisplay> display;
    static inline std::vector<ravlon_grund::Result<Picture>> cpu, gl;
};

TEST_F(Shots, EveryScreenMatchesItsReference) {
    RAVLON_NEEDS_X(*display);
    const auto all = shots();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& shot = all[i];
        ASSERT_TRUE(cpu[i]) << shot.name << ": " << cpu[i].error().display();
        EXPECT_EQ(std::pair(cpu[i]->width, cpu[i]->height), shot.size) << shot.name;
        const std::string file = std::string("kundfonster_") + shot.name + ".png";
        auto ref = read_png(std::filesystem::path(RAVLON_TEST_DATA) / file);
        if (!ref) {
            ADD_FAILURE() << "no reference; the new shot is " << file << " in the test's folder";
            continue;
        }
        EXPECT_LE(share_differing(*cpu[i], *ref, 8), 0.002) << shot.name;
    }
}

TEST_F(Shots, TheOpenGlRendererDrawsTheSameWindow) {
    RAVLON_NEEDS_X(*display);
    const auto all = shots();
    for (std::size_t i = 0; i < all.size(); ++i) {
        ASSERT_TRUE(cpu[i]) << all[i].name << ": " << cpu[i].error().display();
        ASSERT_TRUE(gl[i]) << all[i].name << ": " << gl[i].error().display();
        ASSERT_EQ(std::pair(gl[i]->width, gl[i]->height), all[i].size) << all[i].name;
        // Edges are anti-aliased differently; the picture is the same.
        EXPECT_LE(share_differing(*cpu[i], *gl[i], 48), 0.01) << all[i].name;
        EXPECT_LE(share_differing(*cpu[i], *gl[i], 160), 0.002) << all[i].name;
    }
}

// The technician's-screen window with its bar, before the first picture:
// view only, and with the customer allowed to steer.
ravlon_grund::Result<Picture> view_shot(bool control, skal::Drawing drawing) {
    auto view = ravlon_guest::visning::new_view_state();
    ViewWindow panel;
    skal::WindowAttributes attributes;
    attributes.title = "visning";
    attributes.width = 780;  // within the test's 800-pixel screen
    attributes.height = 160;
    auto picture = shoot(attributes, drawing, [&](skal::Frame& f) {
        if (!panel.textures)
            panel.textures = f.cpu_textures ? ravlon_view::vy::cpu_texture_host(*f.cpu_textures)
                                            : ravlon_view::vy::gl_texture_host();
        ViewFrame vf;
        vf.title = screen_title("Anna");
        vf.control_allowed = control;
        view_panel(panel, *view, vf, [](SessionCommand) {});
        ravlon_tema::tema::request_repaint(0.05);  // frames on the test's clock, no picture needed
    });
    return picture;
}

TEST_F(Shots, TheViewBarMatchesItsReference) {
    RAVLON_NEEDS_X(*display);
    ravlon_grund::testing::EnvSetting on_display("DISPLAY", display->name());
    for (const bool control : {false, true}) {
        const std::string file = std::string("visning_rad_") + (control ? "styr" : "visning") + ".png";
        SCOPED_TRACE(file);
        const auto cpu_shot = view_shot(control, skal::Drawing::Cpu);
        const auto gl_shot = view_shot(control, skal::Drawing::OpenGl);
        ASSERT_TRUE(cpu_shot) << cpu_shot.error().display();
        ASSERT_TRUE(gl_shot) << gl_shot.error().display();
        write_png(file, *cpu_shot);
        EXPECT_LE(share_differing(*cpu_shot, *gl_shot, 160), 0.002);
        auto ref = read_png(std::filesystem::path(RAVLON_TEST_DATA) / file);
        if (!ref) {
            ADD_FAILURE() << "no reference; the new shot is " << file << " in the test's folder";
            continue;
        }
        EXPECT_LE(share_differing(*cpu_shot, *ref, 8), 0.002);
    }
}

// The technician presents, the display refuses his screen a window of its
// own: the customer window grows and shows it inside, below its title bar.
// A question or dialog for the customer is not hidden by it: it shows and
// takes his click, which does not reach the technician's screen.
struct InsideCase {
    const char* name;  // its shot: kundfonster_visning_inne<name>.png
    std::function<void(UiState&)> state = {};
    std::function<void(CustomerWindow&)> setup = {};
    // Where the customer clicks once it shows, and what that must have done.
    std::optional<ImVec2> click = {};
    std::function<bool(const CustomerWindow&, const std::vector<SessionCommand>&)> done = {};
};

bool queued(const std::vector<SessionCommand>& sent, const SessionCommand& wanted) {
    return std::find(sent.begin(), sent.end(), wanted) != sent.end();
}

bool any_view_input(const std::vector<SessionCommand>& sent) {
    return std::any_of(sent.begin(), sent.end(), [](const SessionCommand& c) {
        return std::holds_alternative<SessionCommand::ViewInput>(c.kind);
    });
}

// Where the buttons are in the 960×708 window (see the shots).
const ImVec2 kInsideAllow{257, 265};
const ImVec2 kInsideTake{392, 419};
const ImVec2 kInsideSwitchCancel{562, 389};

// The technician lets the customer steer: a click that reached his screen
// would be sent as input.
void let_him_steer(UiState& s) { s.presentation_control = true; }

std::vector<InsideCase> inside_cases() {
    return {
        {""},
        {"_fraga",
         [](UiState& s) {
             let_him_steer(s);
             s.pending_consents = {{consent_question(K::Control), K::Control}};
         },
         {},
         kInsideAllow,
         [](const CustomerWindow&, const std::vector<SessionCommand>& sent) {
             return queued(sent, SessionCommand{SessionCommand::ConsentAnswer{K::Control, true}});
         }},
        {"_filfraga",
         [](UiState& s) {
             let_him_steer(s);
             s.file_offer = FileOffer{"rapport-2026.pdf", 5242880};
         },
         {},
         kInsideTake,
         [](const CustomerWindow&, const std::vector<SessionCommand>& sent) {
             return queued(sent, SessionCommand{SessionCommand::FileAnswer{true}});
         }},
        {"_byt_tekniker", let_him_steer,
         [](CustomerWindow& w) {
             w.switch_dialog_open = true;
             w.switch_code_text = "1234";
         },
         kInsideSwitchCancel,
         [](const CustomerWindow& w, const std::vector<SessionCommand>&) { return !w.switch_dialog_open; }},
    };
}

// His screen: a blue left half and an amber right half.
void show_his_screen(ravlon_view::yta::SharedYta& view) {
    auto picture = std::make_shared<ravlon_view::yta::VideoPicture>();
    picture->width = 320;
    picture->height = 200;
    picture->source_width = 320;
    picture->source_height = 200;
    for (std::uint32_t y = 0; y < 200; ++y)
        for (std::uint32_t x = 0; x < 320; ++x)
            picture->rgba.insert(picture->rgba.end(), x < 160 ? std::initializer_list<std::uint8_t>{30, 60, 200, 255}
                                                              : std::initializer_list<std::uint8_t>{240, 180, 60, 255});
    auto guard = view.lock();
    auto& p = view.picture();
    p.video_picture = picture;
    p.width = 320;
    p.height = 200;
    ++p.generation;
}

struct InsideRun {
    std::optional<Picture> shot;  // once it shows, before the click
    std::vector<SessionCommand> sent;
    bool done = false;
};

// The case's window until it has shown for a few frames and the click has
// done its work (a bounded number of frames on a loaded machine).
InsideRun run_inside(const InsideCase& c, const std::string& display) {
    auto shared = std::make_shared<SharedUiState>();
    shared->modify([&](UiState& s) {
        s = sharing();
        s.presenting = true;
        if (c.state) c.state(s);
    });
    auto view = ravlon_guest::visning::new_view_state();
    show_his_screen(*view);
    auto [tx, rx] = command_queue();
    CustomerWindow window{shared, std::move(tx)};
    window.now = [] { return kStart; };
    if (c.setup) c.setup(window);
    auto second = view_window(
        shared, view, window.commands.downgrade(), [&window] { return window.viewport_open; },
        [&window] { return window.inside_view; });
    // The display refuses a window of no size, as it may refuse the real one.
    second.wanted = [asked = second.wanted]() {
        auto a = asked();
        if (a) a->width = a->height = 0;
        return a;
    };
    ravlon_plattform::testing::TestClient pointer(display);
    InsideRun run;
    if (!pointer.ok()) {
        ADD_FAILURE() << "no test client on " << display;
        return run;
    }
    std::optional<Picture> latest;
    int shown = 0;
    auto each_frame = [&](skal::Frame& f) {
        (void)draw_window(window, f);
        while (auto cmd = rx.try_recv()) run.sent.push_back(std::move(*cmd));
        ravlon_tema::tema::request_repaint(0.02);
        // A few frames at its size, so that his picture is up.
        constexpr int kSettled = 6;
        if (!window.view_inside || window.pending_size || ++shown < kSettled) return;
        if (shown == kSettled) {
            run.shot = latest;
            if (c.click) pointer.click(static_cast<int>(c.click->x), static_cast<int>(c.click->y));
        }
        run.done = c.done && c.done(window, run.sent);
        // The click is taken a few frames after it was made; 200 are plenty.
        if (!c.click || run.done || shown > kSettled + 200) f.close = true;
    };
    ImGuiContext* ctx = ImGui::CreateContext();
    ravlon_tema::tema::apply_theme(ctx);
    skal::RunOptions options;
    options.second = second;
    options.frame_limit = 3000;
    double t = 0;
    options.clock = [&t] { return t += 0.25; };
    options.observer = [&](const std::vector<std::uint32_t>& px, int w, int h) { latest = Picture{w, h, px}; };
    auto creator = [&](ImGuiContext*) -> skal::App { return each_frame; };
    skal::WindowAttributes attributes;
    attributes.title = "kundfönster";
    auto r = skal::run(attributes, skal::Drawing::Cpu, ctx, creator, options);
    ImGui::DestroyContext(ctx);
    if (!r) ADD_FAILURE() << r.error().display();
    return run;
}

TEST(ViewInside, ARefusedViewWindowIsShownInsideTheCustomerWindow) {
    ravlon_plattform::testing::VirtualDisplay display("1280x800x24");
    RAVLON_NEEDS_X(display);
    ravlon_grund::testing::EnvSetting on_display("DISPLAY", display.name());
    for (const auto& c : inside_cases()) {
        const std::string file = std::string("kundfonster_visning_inne") + c.name + ".png";
        SCOPED_TRACE(file);
        const auto run = run_inside(c, display.name());
        ASSERT_TRUE(run.shot.has_value());
        write_png(file, *run.shot);
        ASSERT_EQ(std::pair(run.shot->width, run.shot->height), kViewInsideSize);
        auto ref = read_png(std::filesystem::path(RAVLON_TEST_DATA) / file);
        if (!ref)
            ADD_FAILURE() << "no reference; the new shot is " << file << " in the test's folder";
        else
            EXPECT_LE(share_differing(*run.shot, *ref, 8), 0.002);
        if (c.click) {
            EXPECT_TRUE(run.done) << "the customer's click did not answer";
            EXPECT_FALSE(any_view_input(run.sent)) << "his screen took input meant for the question";
            continue;
        }
        // Nothing asked: his screen fills the window below its title bar.
        auto at = [&](int x, int y) {
            return run.shot->pixels[static_cast<std::size_t>(y) * run.shot->width + x] & 0xFFFFFF;
        };
        EXPECT_EQ(at(4, 60), 0x13234Bu) << "the view's bar below the title bar";
        EXPECT_EQ(at(4, kViewInsideSize.second - 4), 0x0B1122u) << "the view's background";
        // His picture, 1:1 in the middle of the panel: blue on the left, amber on the right.
        const int cx = kViewInsideSize.first / 2, cy = (56 + 52 + kViewInsideSize.second) / 2;
        EXPECT_EQ(at(cx - 80, cy), 0x1E3CC8u);
        EXPECT_EQ(at(cx + 80, cy), 0xF0B43Cu);
    }
}

}  // namespace
}  // namespace ravlon_guest::ui
