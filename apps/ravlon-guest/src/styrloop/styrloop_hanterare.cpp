// The handlers of the technician's control messages, one per message type, run
// one at a time inside the control loop.

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "ravlon_grund/log.hpp"
#include "styrloop/samtycken.hpp"
#include "styrloop/styrloop.hpp"

namespace ravlon_guest::styrloop {

namespace rlog = ravlon_grund::log;

namespace {
namespace c = proto::control;
constexpr std::string_view kLogTarget = "ravlon_guest::main";

bool has(const std::vector<proto::ConsentKind>& list, proto::ConsentKind kind) {
    return std::find(list.begin(), list.end(), kind) != list.end();
}
}  // namespace

// Picks the handler at compile time for each alternative of the variant. A type with an on_control
// overload goes to it; any other type goes to not_handled with the whole message. Adding an
// overload is enough to route a new type.
asio::awaitable<LoopEnd> ControlLoop::handle_control(const proto::ControlMessage& message) {
    return std::visit(
        [&](const auto& m) {
            if constexpr (requires { on_control(m); })
                return on_control(m);
            else
                return not_handled(message);
        },
        message);
}

// Goes through note, so a flood of one unhandled type is tallied instead of logged line by line.
// The loop goes on.
asio::awaitable<LoopEnd> ControlLoop::not_handled(const proto::ControlMessage& message) {
    note(rlog::Level::Debug, "meddelande som inte hanteras än", {rlog::field("other", proto::debug_form(message))});
    co_return std::nullopt;
}

// preset_ is also read by start_stream, so a quality sent before any stream exists still applies
// to the first stream.
asio::awaitable<LoopEnd> ControlLoop::on_control(const c::SetQuality& message) {
    // Remembered for streams started later even when none runs now.
    preset_ = message.quality;
    if (auto* stream = d_.resources.stream.get()) stream->set_quality(preset_, env_.now());
    co_return std::nullopt;
}

// Without a running stream the request is dropped without a log line.
asio::awaitable<LoopEnd> ControlLoop::on_control(const c::RequestKeyframe&) {
    if (auto* stream = d_.resources.stream.get()) {
        note(rlog::Level::Debug, "skickar en ny helbild på begäran");
        stream->want_keyframe();
    }
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::EndSession&) {
    // Whatever the reason; nothing is answered.
    stop_resources();
    // A filled LoopEnd carrying a text ends the loop with that text as the end text; next is not
    // touched here.
    co_return LoopEnd(std::string("Teknikern avslutade sessionen."));
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::Ping& ping) {
    // The nonce and send time go back unchanged, so the technician can pair the pong with his
    // ping.
    const proto::GuestMessage pong = proto::guest::Pong{ping.nonce, ping.sent_at_ms};
    // send_or_end turns a failed send into the loop's end; otherwise it yields nullopt and the
    // loop goes on.
    co_return co_await send_or_end(pong);
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::RequestElevation&) {
    // Nothing else is served while the customer is asked.
    co_await d_.desktop.request_input_helper(d_.channel);
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::VideoDelay& message) {
    if (auto* stream = d_.resources.stream.get()) stream->video_delay(message.queue_ms, env_.now());
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::PresentationControl& message) {
    const bool allowed = message.allowed;
    note(rlog::Level::Info, "teknikern ändrade kundens styrning", {rlog::field("allowed", allowed)});
    // Customer control can only be on while presenting. For example, allowed=true with
    // presenting=false stores false.
    d_.ui.modify([&](ui::UiState& s) { s.presentation_control = allowed && s.presenting; });
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::Cursor& message) {
    // Cursor shapes are used only while the technician's screen is shown, that is while view_tiles
    // is set; otherwise they are dropped.
    if (d_.resources.view_tiles) d_.desktop.set_cursor_shape(message.update);
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::VideoLoss& loss) {
    if (auto* stream = d_.resources.stream.get()) stream->video_loss(loss.promille, loss.olagad_promille, env_.now());
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::SelectMonitor& message) {
    const std::uint32_t id = message.id.value;
    // Only an index from the last list read by show_monitors_and_stream is accepted. Before any
    // list has been read, every id is refused.
    const bool known =
        std::any_of(monitors_.begin(), monitors_.end(), [&](const proto::MonitorInfo& m) { return m.index == id; });
    if (!known) {
        // A refusal is an ActionFailed message, not a loop end; only a failed send ends the loop.
        const proto::GuestMessage refusal =
            proto::guest::ActionFailed{"byta skärm", fmt::format("skärm {} finns inte", id)};
        co_return co_await send_or_end(refusal);
    }
    // The choice is kept even without a stream, so a later start_stream uses it.
    selected_monitor_ = id;
    if (d_.resources.stream) d_.resources.stream->set_monitor(id);
    // The full list goes back with the new selection, so the technician's copy stays current.
    const proto::GuestMessage monitors = proto::guest::Monitors{monitors_, id};
    co_return co_await send_or_end(monitors);
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::Clipboard& clipboard) {
    struct Seen {
        bool consent;
        bool paused;
    };
    // Both flags come from one read, so they belong to the same UI state.
    const Seen seen = d_.ui.read([](const ui::UiState& s) {
        return Seen{has(s.granted_consents, proto::ConsentKind::Clipboard), s.view_paused};
    });
    // The consent is checked before the pause; failing either drops the clipboard without any
    // answer.
    if (!seen.consent) {
        note(rlog::Level::Debug, "urklipp utan samtycke, kastas");
        co_return std::nullopt;
    }
    if (seen.paused) {
        note(rlog::Level::Debug, "urklipp under paus, kastas");
        co_return std::nullopt;
    }
    d_.desktop.receive_clipboard(clipboard.message);
    co_return std::nullopt;
}

void ControlLoop::start_stream() {
    // held goes into StreamStart and also decides below whether the returned guard is taken.
    const bool held = d_.resources.wallpaper != nullptr;
    auto started = d_.desktop.start_stream(StreamStart{selected_monitor_, preset_, agent_, tiles_only_, held});
    d_.resources.stream = std::move(started.stream);
    // A restarted stream keeps the guard it found: replacing it would restore
    // the wallpaper while the stream runs.
    if (!held) d_.resources.wallpaper = std::move(started.wallpaper);
    // A failed start leaves the stream slot empty; a guard taken above stays in place.
    if (!d_.resources.stream) return;
    // The customer's own picture stays stopped while the technician presents,
    // and while the technician has paused it.
    const bool paused = d_.ui.read([](const ui::UiState& s) { return s.view_paused; });
    // view_tiles being set means the technician is presenting.
    if (d_.resources.view_tiles || paused) d_.resources.stream->set_paused(true);
}

void ControlLoop::restart_failed_stream() {
    auto* stream = d_.resources.stream.get();
    // Only a stream that reports a failed send is restarted; anything else returns at once.
    if (stream == nullptr || !stream->send_failed()) return;
    const bool video = stream->sends_video();
    // The old stream is dropped first, so when the code gives up no stream is left running.
    d_.resources.stream.reset();
    ++stream_failures_;
    // Worked through: the first failure gives 1 and a restart. A second failure of a video stream
    // gives 2, sets tiles_only_ and restarts as tiles. A second failure of a tile stream stops the
    // stream, and so does any third failure. The counter is not reset here.
    if (stream_failures_ > 2 || (stream_failures_ == 2 && !video)) {
        LOG_WARN(kLogTarget, "skärmströmmen kunde inte skicka igen -- den står still",
                 rlog::field("fel", stream_failures_));
        return;
    }
    tiles_only_ = tiles_only_ || stream_failures_ == 2;
    LOG_INFO(kLogTarget, "skärmströmmen startas om efter ett sändfel", rlog::field("kakel", tiles_only_ || !video));
    start_stream();
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::SetViewPaused& message) {
    const bool paused = message.paused;
    note(rlog::Level::Info, "teknikern ändrade pausläget", {rlog::field("paused", paused)});
    // The pause flag is written and the View consent read in one modify, so the decision below
    // matches the stored state.
    const bool view_given = d_.ui.modify([&](ui::UiState& s) {
        s.view_paused = paused;
        return has(s.granted_consents, proto::ConsentKind::View);
    });
    if (auto* stream = d_.resources.stream.get()) {
        // A keyframe is asked for before unpausing, so the resumed picture starts from a full
        // image.
        if (!paused) stream->want_keyframe();
        stream->set_paused(paused);
    } else if (!paused && view_given) {
        // With no stream, unpausing starts one only if View is given; otherwise the picture stays
        // off.
        start_stream();
    }
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::SendSas&) {
    // Outside the agent d_.service is null, so this check must come before the send below.
    if (!agent_) {
        note(rlog::Level::Debug, "SendSas utan agent, ignoreras");
        co_return std::nullopt;
    }
    // The same gate as every other input from the technician.
    const bool allowed = d_.ui.read([](const ui::UiState& s) { return main::input_gate_open(s); });
    if (!allowed) {
        note(rlog::Level::Info, "Ctrl+Alt+Del utan styrsamtycke, skickas inte");
        co_return std::nullopt;
    }
    note(rlog::Level::Info, "vidarebefordrar Ctrl+Alt+Del till tjänsten");
    // No answer goes back to the technician either way.
    d_.service->send(main::TjanstMeddelande::SendSas);
    co_return std::nullopt;
}

asio::awaitable<LoopEnd> ControlLoop::on_control(const c::Presentation& message) {
    const bool on = message.on;
    if (!on) {
        note(rlog::Level::Info, "teknikern slutade visa sin skärm");
        // clear_session_handle aborts the tiles task and may unpause the customer's stream; the
        // video-track receiver keeps running.
        main::clear_session_handle(d_.resources.view_tiles, d_.ui, d_.resources.stream.get());
        const proto::GuestMessage view_closed = proto::guest::ViewOpen{false};
        co_return co_await send_or_end(view_closed);
    }
    note(rlog::Level::Info, "teknikern visar sin skärm");
    // The customer's own picture is paused while presenting; start_stream keeps it paused too
    // while view_tiles is set.
    if (d_.resources.stream) d_.resources.stream->set_paused(true);
    // A tile receiver left from an earlier presentation is aborted, so only one runs.
    if (d_.resources.view_tiles) {
        d_.resources.view_tiles->abort();
        d_.resources.view_tiles.reset();
    }
    d_.desktop.reset_view();
    d_.resources.view_tiles = d_.desktop.start_tile_receiver();
    // The video-track receiver stays for the rest of the session.
    if (!d_.resources.video_track) d_.resources.video_track = d_.desktop.start_video_receiver();
    d_.ui.modify([](ui::UiState& s) {
        s.presenting = true;
        // Each new presentation starts with customer control off until a PresentationControl
        // allows it.
        s.presentation_control = false;
    });
    const proto::GuestMessage view_open = proto::guest::ViewOpen{true};
    co_return co_await send_or_end(view_open);
}

}  // namespace ravlon_guest::styrloop
