// Test driver: one headless customer session. Runs the program's composition
// root of a customer session (the session loop with the real runner, peer
// connection, control loop and desktop) against a signalling server,
// starts it with the code from the command line, answers the consent
// questions from stdin the way the window's buttons would, and prints every
// change of the window state.
//
//   ravlon-session-driver --server wss://10.200.0.1:PORT/ --kod 12345678 [--logg info|debug]
//                         [--fonster SEK] [--sparrgrans SEK] [--hem MAPP] [--som-kunden UID]
//                         [--sessioner N] [--vybilder ja]
//   ravlon-session-driver --input-helper <pipe>   (the elevated input helper)
//
// --fonster shortens both reconnect windows (a saved record's and a broken
// connection's) to SEK seconds; --sparrgrans the wait for the single-customer
// lock; --hem the home folder received files go under; --som-kunden runs the
// file task as that user on its own thread (a root process acting for a
// customer); --sessioner the number of sessions to see end before the
// driver ends (1 unless given; the later ones start with "kod").
//
// stdin, one command per line: "ja <Kind>" / "nej <Kind>" (a consent answer),
// "avbryt" (the customer's cancel), "kod <nummer>" (a code typed on the
// ended screen), "stang" (the window closes), "fil ja" /
// "fil nej" (the answer to a file offer), "skicka-fil <sökväg>" (a file dropped
// on the window), "dra-tillbaka <Kind>" (a given consent withdrawn: its
// question stands again and is answered no, as the loop sees a withdrawal).
// stdout, one JSON object per line ("h"): fonster {tillstand, text?, tekniker?},
// fraga {kind, fraga}, samtycken {givna}, filfraga {namn, storlek},
// mottagna {filer}, ej-sparad {text} (a received file not stored), overforing {namn?, ut?} (a transfer shown or gone),
// slut; with --vybilder ja also vybild {nr, t} for each picture of the technician's video the view gets (t: the
// monotonic clock in seconds). Log events go to stderr as "NIVÅ target: meddelande fält=värde". The driver ends once
// the session has ended (Ended or Failed) as often as
// --sessioner says, or the window was closed.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "driver_log.hpp"
#include "fonster/visningsbild.hpp"
#include "skrivbordsmiljo/elevated.hpp"
#include "kund/kundsession.hpp"
#include "kund/overgang.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"
#include "styrloop/samtycken.hpp"
#include "ui.hpp"

namespace {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
namespace m = ravlon_guest::main;
namespace ui = ravlon_guest::ui;
using ravlon_proto::proto::ConsentKind;

std::mutex say_lock;
void say(const nlohmann::json& j) {
    std::lock_guard lock(say_lock);
    std::cout << j.dump() << std::endl;
}

std::string kind_text(ConsentKind kind) { return std::string(ravlon_guest::samtycken::kind_name(kind)); }

std::optional<ConsentKind> kind_of(const std::string& name) {
    for (auto kind : {ConsentKind::View, ConsentKind::Control, ConsentKind::Clipboard, ConsentKind::FileTransfer,
                      ConsentKind::SurviveReboot, ConsentKind::AllowRestart})
        if (kind_text(kind) == name) return kind;
    return std::nullopt;
}

// What the window would paint: each change of the screen, of the questions
// and of the consents given, printed once.
class Painter {
public:
    Painter(std::function<void()> on_end, int sessions) : on_end_(std::move(on_end)), sessions_left_(sessions) {}

    void paint(const ui::UiState& s) {
        std::lock_guard lock(mutex_);
        if (!last_ || !(last_->window_state == s.window_state)) {
            nlohmann::json j{{"h", "fonster"}};
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, ui::WindowState::CodeEntry>) j["tillstand"] = "CodeEntry";
                    if constexpr (std::is_same_v<T, ui::WindowState::Updating>) j["tillstand"] = "Updating";
                    if constexpr (std::is_same_v<T, ui::WindowState::Connecting>) j["tillstand"] = "Connecting";
                    if constexpr (std::is_same_v<T, ui::WindowState::InSession>) {
                        j["tillstand"] = "InSession";
                        j["tekniker"] = s.operator_name;
                    }
                    if constexpr (std::is_same_v<T, ui::WindowState::Failed>) {
                        j["tillstand"] = "Failed";
                        j["text"] = v.message;
                    }
                    if constexpr (std::is_same_v<T, ui::WindowState::Ended>) {
                        j["tillstand"] = "Ended";
                        j["text"] = v.reason;
                    }
                },
                s.window_state.kind);
            say(j);
        }
        for (const auto& p : s.pending_consents) {
            const bool seen = last_ && std::find(last_->pending_consents.begin(), last_->pending_consents.end(), p) !=
                                           last_->pending_consents.end();
            if (!seen) say({{"h", "fraga"}, {"kind", kind_text(p.kind)}, {"fraga", p.question}});
        }
        if (s.file_offer && (!last_ || last_->file_offer != s.file_offer))
            say({{"h", "filfraga"}, {"namn", s.file_offer->name}, {"storlek", s.file_offer->size_bytes}});
        if (last_ && last_->received_files != s.received_files) say({{"h", "mottagna"}, {"filer", s.received_files}});
        if (last_ && last_->file_failures != s.file_failures && !s.file_failures.empty())
            say({{"h", "ej-sparad"}, {"text", s.file_failures.back()}});
        const bool had = last_ && last_->transfer, has = s.transfer.has_value();
        if (has && (!had || last_->transfer->name != s.transfer->name))
            say({{"h", "overforing"}, {"namn", s.transfer->name}, {"ut", s.transfer->direction == 1}});
        else if (had && !has)
            say({{"h", "overforing"}});
        if (!last_ || last_->granted_consents != s.granted_consents) {
            std::vector<std::string> given;
            for (auto k : s.granted_consents) given.push_back(kind_text(k));
            say({{"h", "samtycken"}, {"givna", given}});
        }
        const bool over = std::holds_alternative<ui::WindowState::Ended>(s.window_state.kind) ||
                          std::holds_alternative<ui::WindowState::Failed>(s.window_state.kind);
        last_ = s;
        if (over && !ended_) {
            ended_ = true;
            if (--sessions_left_ == 0) on_end_();
        } else if (!over) {
            ended_ = false;
        }
    }

private:
    std::mutex mutex_;
    std::optional<ui::UiState> last_;
    bool ended_ = false;
    std::function<void()> on_end_;
    int sessions_left_;
};

struct Args {
    std::string server;
    std::uint32_t code = 0;
    rlog::Level level = rlog::Level::Info;
    std::optional<std::chrono::seconds> window_limit, lock_limit;
    std::optional<std::string> home;
    std::optional<uid_t> customer;
    int sessions = 1;
    bool view_pictures = false;
};

// None after a word about what is wrong.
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
        else if (key == "--fonster")
            a.window_limit = std::chrono::seconds(std::stoul(value));
        else if (key == "--sparrgrans")
            a.lock_limit = std::chrono::seconds(std::stoul(value));
        else if (key == "--hem")
            a.home = value;
        else if (key == "--som-kunden")
            a.customer = static_cast<uid_t>(std::stoul(value));
        else if (key == "--sessioner")
            a.sessions = std::stoi(value);
        else if (key == "--vybilder")
            a.view_pictures = value == "ja";
        else {
            std::cerr << "okänt argument " << key << std::endl;
            return std::nullopt;
        }
    }
    if (a.server.empty()) {
        std::cerr << "--server och --kod behövs" << std::endl;
        return std::nullopt;
    }
    return a;
}

// The window command a line of stdin stands for; none for "stang" and for
// what is not a command.
std::optional<ui::SessionCommand> command_of(const std::string& line) {
    if (line == "avbryt") return ui::SessionCommand{ui::SessionCommand::Cancel{}};
    if (line.starts_with("kod "))
        return ui::SessionCommand{ui::SessionCommand::Code{static_cast<std::uint32_t>(std::stoul(line.substr(4)))}};
    if (line == "fil ja" || line == "fil nej")
        return ui::SessionCommand{ui::SessionCommand::FileAnswer{line == "fil ja"}};
    if (line.starts_with("skicka-fil ")) return ui::SessionCommand{ui::SessionCommand::SendFile{line.substr(11)}};
    if (line.starts_with("ja ") || line.starts_with("nej ")) {
        const bool yes = line.starts_with("ja ");
        if (auto kind = kind_of(line.substr(yes ? 3 : 4)))
            return ui::SessionCommand{ui::SessionCommand::ConsentAnswer{*kind, yes}};
    }
    return std::nullopt;
}

// The window's buttons, from stdin, posted to `io`, where the window's sender lives.
void read_buttons(asio::io_context& io, std::optional<ui::CommandSender>& window,
                  std::shared_ptr<ui::SharedUiState> state) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stang") {
            asio::post(io, [&window] { window.reset(); });
            continue;
        }
        if (line.starts_with("dra-tillbaka ")) {
            if (auto kind = kind_of(line.substr(13))) {
                asio::post(io, [&window, state, kind = *kind] {
                    state->modify([&](ui::UiState& s) { s.pending_consents.push_back({"", kind}); });
                    if (window)
                        ui::send_window_command(*window,
                                                ui::SessionCommand{ui::SessionCommand::ConsentAnswer{kind, false}});
                });
                continue;
            }
        }
        auto command = command_of(line);
        if (!command) {
            say({{"h", "fel"}, {"text", "okänt kommando " + line}});
            continue;
        }
        asio::post(io, [&window, c = std::move(*command)]() mutable {
            if (window) ui::send_window_command(*window, std::move(c));
        });
    }
}

// The view's state, telling each new video picture the decoder publishes in it.
std::shared_ptr<ravlon_view::yta::SharedYta> telling_view() {
    auto view = ravlon_guest::visning::new_view_state();
    auto guard = view->lock();
    view->picture().repaint_target = [weak = std::weak_ptr(view), told = std::uint64_t{0}]() mutable {
        auto v = weak.lock();
        if (!v) return;
        std::uint64_t generation = 0;
        {
            auto g = v->lock();
            const auto& picture = v->picture();
            if (!picture.video_picture || picture.generation == told) return;
            told = generation = picture.generation;
        }
        const std::chrono::duration<double> t = std::chrono::steady_clock::now().time_since_epoch();
        say({{"h", "vybild"}, {"nr", generation}, {"t", t.count()}});
    };
    return view;
}

// The "slut" line, with the exception's text when the session ended by one.
void say_end(std::exception_ptr e) {
    nlohmann::json j{{"h", "slut"}, {"undantag", e != nullptr}};
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            j["text"] = x.what();
        } catch (...) {
        }
    }
    say(j);
}

}  // namespace

int main(int argc, char** argv) {
    // The elevated input helper is started as this same executable.
    if (argc == 3 && std::string(argv[1]) == "--input-helper") {
        rlog::install(std::make_shared<driver::StderrLayer>(rlog::Level::Info));
        auto served = ravlon_guest::elevated::run_input_helper(argv[2]);
        if (!served) std::cerr << served.error().display() << std::endl;
        return served ? 0 : 1;
    }
    const auto args = parse_args(argc, argv);
    if (!args) return 64;
    rlog::install(std::make_shared<driver::StderrLayer>(args->level));

    asio::io_context io;
    auto [sender, receiver] = ui::command_queue();
    // The window's full sender; dropping it ends the session loop.
    std::optional<ui::CommandSender> window(std::move(sender));
    auto close_window = [&io, &window] { asio::post(io, [&window] { window.reset(); }); };

    auto state = std::make_shared<ui::SharedUiState>();
    Painter painter(close_window, args->sessions);
    state->set_repaint([&painter, weak = std::weak_ptr<ui::SharedUiState>(state)] {
        if (auto s = weak.lock()) painter.paint(s->snapshot());
    });

    // Off this machine's own return file, autostart entry and protected directory.
    m::CustomerSessionSettings settings;
    settings.endpoint = args->server;
    settings.traces = ravlon_guest::reboot::RestartTraces{};
    settings.protected_return_file.reset();
    if (args->window_limit) settings.windows = m::ReconnectWindows{*args->window_limit, *args->window_limit};
    if (args->lock_limit) settings.lock_give_up = *args->lock_limit;
    if (args->home) settings.home = *args->home;
    if (args->customer) settings.act_for_customer = m::ActingFor{*args->customer};
    if (args->view_pictures) settings.view = telling_view();
    // The program's own hand-over; what it starts as the installer is this
    // driver, which installs nothing.
    settings.elevation = ravlon_guest::overgang::system_handover_system(ravlon_plattform::forhojning::desktop_prompt());
    m::SessionHandles handles{state, window->downgrade(), nullptr, std::nullopt};

    // Detached: a blocking read of standard input cannot be woken to join.
    ravlon_grund::spawn_named("knappar", [&io, &window, state] { read_buttons(io, window, state); }).detach();

    ui::send_window_command(*window, ui::SessionCommand{ui::SessionCommand::Code{args->code}});
    int rc = 1;
    auto session = m::run_real_customer_session(handles, std::move(receiver), std::move(settings));
    asio::co_spawn(io, std::move(session), [&](std::exception_ptr e) {
        rc = e ? 1 : 0;
        say_end(e);
        io.stop();
    });
    io.run();
    std::cout.flush();
    std::cerr.flush();
    // The stdin reader may still block in a read.
    std::_Exit(rc);
}
