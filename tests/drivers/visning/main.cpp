// Test driver: one customer session with the window of the technician's
// presented screen alone, drawn by OpenGL (the program's own end-to-end test
// draws with the CPU). The session runs as in the program (the real session
// loop, peer connection, control loop and desktop) on its own thread; the
// view's window runs on the main thread and draws the view state the session
// fills, sending the customer's input over it back as the window would.
//
//   ravlon-visning-driver --server wss://10.200.0.1:PORT/ --kod 12345678 [--logg info|debug]
//
// stdout, one JSON object per line ("h"): vy {presenterar, styrning} on each
// change, slut at the end. Log events go to stderr.

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "driver_log.hpp"
#include "kund/kundsession.hpp"
#include "ravlon_fonster/skal.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_tema/tema.hpp"
#include "ui.hpp"
#include "fonster/visningsfonster.hpp"

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace m = ravlon_guest::main;
namespace ui = ravlon_guest::ui;
namespace skal = ravlon_fonster::skal;

std::mutex say_lock;
void say(const nlohmann::json& j) {
    std::lock_guard lock(say_lock);
    std::cout << j.dump() << std::endl;
}

struct Args {
    std::string server;
    std::uint32_t code = 0;
    rlog::Level level = rlog::Level::Info;
};

std::optional<Args> parse_args(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--server")
            a.server = value;
        else if (key == "--kod")
            a.code = static_cast<std::uint32_t>(std::stoul(value));
        else if (key == "--logg")
            a.level = value == "debug" ? rlog::Level::Debug : rlog::Level::Info;
        else
            return std::nullopt;
    }
    if (a.server.empty()) return std::nullopt;
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse_args(argc, argv);
    if (!args) {
        std::cerr << "--server och --kod behövs" << std::endl;
        return 64;
    }
    rlog::install(std::make_shared<driver::StderrLayer>(args->level));

    asio::io_context io;
    auto [sender, receiver] = ui::command_queue();
    std::optional<ui::CommandSender> window(std::move(sender));
    ui::CommandSender view_sender = *window;
    std::atomic<bool> ended{false};

    auto state = std::make_shared<ui::SharedUiState>();
    state->set_repaint([&ended, weak = std::weak_ptr<ui::SharedUiState>(state)] {
        static std::mutex lock;
        static std::optional<std::pair<bool, bool>> last;
        auto s = weak.lock();
        if (!s) return;
        const auto now = s->snapshot();
        std::lock_guard guard(lock);
        const std::pair shown{now.presenting, now.presentation_control};
        if (last != shown) say({{"h", "vy"}, {"presenterar", shown.first}, {"styrning", shown.second}});
        last = shown;
        if (std::holds_alternative<ui::WindowState::Ended>(now.window_state.kind) ||
            std::holds_alternative<ui::WindowState::Failed>(now.window_state.kind))
            ended = true;
        skal::request_repaint_from_any_thread();
    });
    auto view = ravlon_guest::visning::new_view_state();

    m::CustomerSessionSettings settings;
    settings.endpoint = args->server;
    settings.traces = ravlon_guest::reboot::RestartTraces{};
    settings.protected_return_file.reset();
    settings.view = view;
    m::SessionHandles handles{state, window->downgrade(), nullptr, std::nullopt};
    ui::send_window_command(*window, ui::SessionCommand{ui::SessionCommand::Code{args->code}});

    int rc = 1;
    std::thread session_thread = ravlon_grund::spawn_named("kundsession", [&] {
        auto session = m::run_real_customer_session(handles, std::move(receiver), std::move(settings));
        asio::co_spawn(io, std::move(session), [&](std::exception_ptr e) {
            rc = e ? 1 : 0;
            say({{"h", "slut"}, {"undantag", e != nullptr}});
            ended = true;
            skal::request_repaint_from_any_thread();
        });
        io.run();
    });

    // The window, on this thread, until the session has ended.
    std::atomic<bool> stop_waker{false};
    std::thread waker = ravlon_grund::spawn_named("fonster-vackare", [&stop_waker] {
        while (!stop_waker.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            skal::request_repaint_from_any_thread();
        }
    });
    ImGuiContext* ctx = ImGui::CreateContext();
    ravlon_tema::tema::apply_theme(ctx);
    const skal::WindowAttributes attrs = ui::view_window_attributes(ui::screen_title(""));
    auto panel = std::make_shared<ui::ViewWindow>();
    auto creator = [&](ImGuiContext*) -> skal::App {
        panel->textures = ravlon_view::vy::gl_texture_host();
        {
            auto guard = view->lock();
            view->picture().repaint_target = [] { skal::request_repaint_from_any_thread(); };
        }
        return [&](skal::Frame& frame) {
            const auto s = state->snapshot();
            ui::ViewFrame f;
            f.title = ui::screen_title(s.operator_name);
            f.control_allowed = s.presentation_control;
            f.focused = frame.focused;
            f.close_requested = frame.input.close_requested;
            frame.cancel_close = true;
            ui::view_panel(*panel, *view, f, [&view_sender](ui::SessionCommand c) {
                ui::send_window_command(view_sender, std::move(c));
            });
            if (ended) frame.close = true;
        };
    };
    say({{"h", "fonster"}});
    auto shown = skal::run(attrs, skal::Drawing::OpenGl, ctx, creator);
    if (!shown) std::cerr << "fönstret: " << shown.error().display() << std::endl;
    stop_waker = true;
    waker.join();
    ImGui::DestroyContext(ctx);
    // The session ends when every full sender is gone.
    asio::post(io, [&window] { window.reset(); });
    { ui::CommandSender gone = std::move(view_sender); }
    session_thread.join();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(rc);
}
