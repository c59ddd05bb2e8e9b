// Threads of this role: the main thread shows the window, with
// "fonster-vackare" to wake it (joined); "fonster-las", "fonster-bild" and
// "fonster-skriv" serve the three pipes, and "fonster-videosvar" carries the
// decoder's replies, all counted rather than joined, since the agent ends
// them or the window's end wakes them; "visning-avkodning" decodes the
// technician's pictures; "logg-uppladdning" is started with the log.
#include "fonster/fonster.hpp"

#include <algorithm>
#include <cstdlib>

#include "fonster/kundfonster.hpp"
#include "program.hpp"
#include "ravlon_grund/fristaende.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_plattform/ror.hpp"
#include "ravlon_plattform/rorram.hpp"
#include "ravlon_proto/ror.hpp"

namespace ravlon_guest::fonster {

namespace {

namespace rlog = ravlon_grund::log;
namespace ror = ravlon_plattform::ror;
namespace proto = ravlon_proto::proto;
namespace rorram = ravlon_plattform::rorram;

constexpr std::string_view kLogTarget = "ravlon_guest::fonster";
constexpr std::chrono::seconds kWriteBound{5};

}  // namespace

void WallpaperSlot::follow(const fonsterror::Ogonblicksbild& snapshot) {
    namespace bakgrund = ravlon_capture::bakgrund;
    const bool view = std::find(snapshot.granted_consents.begin(), snapshot.granted_consents.end(),
                                proto::ConsentKind::View) != snapshot.granted_consents.end();
    std::lock_guard g(lock);
    if (view && !snapshot.end_message) {
        bakgrund::ensure_hidden(guard, env);
    } else if (guard) {
        guard.reset();
    } else {
        bakgrund::restore_leftover_wallpaper(*env);
    }
}

void WallpaperSlot::empty() {
    std::lock_guard g(lock);
    guard.reset();
}

ReaderEnd run_snapshot_reader(int pipe, ui::SharedUiState& state, WallpaperSlot& wallpaper) {
    rorram::read_frames<fonsterror::Ogonblicksbild>(
        pipe, proto::Ror::Vy, kLogTarget, [&](fonsterror::Ogonblicksbild snapshot) {
            wallpaper.follow(snapshot);
            // The window's log lines join the agent's sessions.
            for (const auto& id : snapshot.log_session_ids) ravlon_logg::logg::add_session(id);
            const auto now = std::chrono::steady_clock::now();
            state.modify([&](ui::UiState& s) { fonsterror::apply_snapshot(snapshot, s, now); });
            return true;
        });
    wallpaper.empty();
    const bool over = state.read(
        [](const ui::UiState& s) { return std::holds_alternative<ui::WindowState::Ended>(s.window_state.kind); });
    return over ? ReaderEnd::SessionOver : ReaderEnd::AgentGone;
}

void run_message_writer(ui::CommandReceiver commands, int pipe) {
    while (auto command = commands.recv()) {
        auto message = fonsterror::message_for(*command);
        if (!message) continue;
        const proto::Bytes body = fonsterror::encode(*message);
        if (!rorram::write_frame(pipe, body, proto::kWindowCeiling, kWriteBound)) {
            LOG_INFO(kLogTarget, "agenten försvann, slutar skicka");
            return;
        }
    }
}

PictureIntake::PictureIntake(visning::ViewState view, visning::ReplySink reply)
    : view_(std::move(view)), reply_(std::move(reply)) {}

void PictureIntake::take(fonsterror::BildMeddelande message) {
    namespace bild = fonsterror::bild;
    if (auto* tiles = std::get_if<bild::TileFrame>(&message)) {
        const auto r = ravlon_view::mottagning::take_tile_frame(*view_, tiles->frame, std::chrono::steady_clock::now());
        if (r.keyframe || r.queue_ms) reply_(r);
    } else if (auto* cursor = std::get_if<bild::Cursor>(&message)) {
        ravlon_view::yta::set_cursor_shape(*view_, cursor->update);
    } else if (std::holds_alternative<bild::ViewReset>(message)) {
        visning::reset_view(view_);
    } else if (auto* video = std::get_if<bild::VideoFrame>(&message)) {
        ravlon_transport::bildsamlare::AssembledFrame unit{std::move(video->data), video->rtp_timestamp,
                                                           video->dropped};
        if (!decoder_) decoder_ = start_decoder();
        if (!decoder_) return;
        if (!decoder_->send(std::move(unit))) decoder_.reset();
    }
}

std::optional<ravlon_grund::Sender<ravlon_transport::bildsamlare::AssembledFrame>> PictureIntake::start_decoder() {
    // The decoder's replies pass through a thread of their own, so the
    // decoder never waits on whoever takes them.
    auto [tx, rx] = ravlon_grund::unbounded_queue<visning::ViewReply>();
    // It ends when its queue closes: when the decoder goes, or at once when it
    // could not be built (the queue's sending end goes with the failed attempt).
    auto forwarder = ravlon_grund::try_spawn_detached(
        "fonster-videosvar", [rx = std::move(rx), reply = reply_]() mutable { run_video_reply_forwarder(rx, reply); });
    if (!forwarder) {
        LOG_WARN(kLogTarget, "kunde inte starta svarstråden för teknikerns video",
                 rlog::field("err", forwarder.error()));
        return std::nullopt;
    }
    return visning::start_decoder(view_, std::move(tx));
}

void run_video_reply_forwarder(ravlon_grund::Receiver<visning::ViewReply>& replies, const visning::ReplySink& reply) {
    while (auto r = replies.recv()) reply(*r);
}

void run_frame_reader(int pipe, PictureIntake& intake) {
    rorram::read_frames<fonsterror::BildMeddelande>(pipe, proto::Ror::Bild, kLogTarget,
                                                    [&intake](fonsterror::BildMeddelande message) {
                                                        intake.take(std::move(message));
                                                        return true;
                                                    });
}

Result<OwnedFd> open_agent_pipe(std::string_view name) {
    auto conn = ror::connect_pipe(name, ror::Creator::Root);
    if (!conn) return tl::unexpected(std::move(conn.error()));
    auto cred = ror::peer_credentials(conn->get());
    if (!cred) return tl::unexpected(std::move(cred.error()));
    if (cred->uid != 0) return ravlon_grund::fail("röret serveras av uid {}, inte av root", cred->uid);
    return conn;
}

namespace {

// The three pipe threads; the process's end waits for them. The writer ends
// when the window's commands do, the readers when the agent closes their pipes
// or `waker` wakes them as the window ends.
Result<void> start_pipe_threads(OwnedFd (&pipes)[3], const std::shared_ptr<ui::SharedUiState>& state,
                                const std::shared_ptr<WallpaperSlot>& wallpaper,
                                const std::shared_ptr<ror::PipeWaker>& waker, visning::ViewState view,
                                ui::WeakCommandSender commands, ui::CommandReceiver receiver) {
    auto reader = ravlon_grund::try_spawn_detached(
        "fonster-las", [state, wallpaper, waker, fd = waker->share(std::move(pipes[0]))]() {
            if (run_snapshot_reader(fd->get(), *state, *wallpaper) == ReaderEnd::SessionOver) return;
            if (waker->woken()) return;  // the window closed first
            LOG_INFO(kLogTarget, "agenten försvann mitt i sessionen; tjänsten öppnar ett nytt fönster, det här stängs");
            ravlon_logg::logg::flush();
            std::_Exit(0);
        });
    if (!reader) return tl::unexpected(std::move(reader.error()).context("kunde inte starta läsartråden"));
    // The view's keyframe requests and delay reports go back to the agent as commands.
    visning::ReplySink reply = [commands](const visning::ViewReply& r) {
        if (r.keyframe) (void)ui::send_weak(commands, ui::SessionCommand{ui::SessionCommand::RequestKeyframe{}});
        if (r.queue_ms) (void)ui::send_weak(commands, ui::SessionCommand{ui::SessionCommand::ViewDelay{*r.queue_ms}});
    };
    auto pictures = ravlon_grund::try_spawn_detached(
        "fonster-bild", [view = std::move(view), reply, fd = waker->share(std::move(pipes[2]))]() {
            PictureIntake intake(view, reply);
            run_frame_reader(fd->get(), intake);
        });
    if (!pictures) return tl::unexpected(std::move(pictures.error()).context("kunde inte starta bildtråden"));
    auto writer = ravlon_grund::try_spawn_detached("fonster-skriv",
                                                   [rx = std::move(receiver), fd = std::move(pipes[1])]() mutable {
                                                       run_message_writer(std::move(rx), fd.get());
                                                   });
    if (!writer) return tl::unexpected(std::move(writer.error()).context("kunde inte starta skrivartråden"));
    return {};
}

}  // namespace

Result<void> run_window_role(std::string_view base) {
    LOG_INFO(kLogTarget, "kundfönstret startar mot agenten", rlog::field("ror", base));
    const std::string names[] = {main::window_pipe_name(base), main::message_pipe_name(base),
                                 main::picture_pipe_name(base)};
    constexpr std::string_view kTexts[] = {"kunde inte öppna vy-röret", "kunde inte öppna msg-röret",
                                           "kunde inte öppna bildröret"};
    OwnedFd pipes[3];
    for (int i = 0; i < 3; ++i) {
        auto fd = open_agent_pipe(names[i]);
        // The pipes opened so far close with `pipes`.
        if (!fd) return ravlon_grund::fail("{} {}: {}", kTexts[i], names[i], fd.error().display());
        pipes[i] = std::move(*fd);
    }

    auto state = std::make_shared<ui::SharedUiState>();
    state->modify([](ui::UiState& s) {
        s.joined = true;
        s.window_state = ui::WindowState{ui::WindowState::InSession{}};
    });
    auto [sender, receiver] = ui::command_queue();
    auto view = visning::new_view_state();
    auto wallpaper = std::make_shared<WallpaperSlot>();
    auto waker = std::make_shared<ror::PipeWaker>();
    // However the window ends, the pipe readers end with it.
    ror::PipeWaker::AtEnd wake_at_end{*waker};
    if (auto started =
            start_pipe_threads(pipes, state, wallpaper, waker, view, sender.downgrade(), std::move(receiver));
        !started)
        return started;

    auto shown = ui::show_customer_window(state, std::move(sender), view, /*new_code_offer=*/false);
    // At once: the agent closes the pipes soon after the window's commands end.
    waker->wake();
    wallpaper->empty();
    ravlon_logg::logg::flush();
    if (!shown) return tl::unexpected(std::move(shown.error()).context("kunde inte öppna fönstret"));
    return shown;
}

}  // namespace ravlon_guest::fonster
