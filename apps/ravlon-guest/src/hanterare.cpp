// The handlers of the technician's control messages, run one at a time inside
// the control loop.

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "ravlon_grund/log.hpp"
#include "samtycken.hpp"
#include "styrloop.hpp"

namespace ravlon_guest::styrloop {

namespace log = ravlon_grund::log;

namespace {
constexpr std::string_view target = "ravlon_guest::main";

bool has(const std::vector<proto::ConsentKind>& list, proto::ConsentKind kind) {
    return std::find(list.begin(), list.end(), kind) != list.end();
}
}  // namespace

asio::awaitable<Utgang> Styrloop::handle_control(const proto::ControlMessage& message) {
    namespace c = proto::control;
    Skarmstrom* stream = d_.resources.stream.get();
    switch (message.index()) {
        case 1:
            co_return co_await on_request_consent(std::get<c::RequestConsent>(message).kind);
        case 2:
            co_return co_await on_select_monitor(std::get<c::SelectMonitor>(message).id.value);
        case 3: {
            // Remembered for streams started later even when none runs now.
            preset_ = std::get<c::SetQuality>(message).quality;
            if (stream != nullptr) stream->set_quality(preset_, d_.env.now());
            co_return std::nullopt;
        }
        case 4:
            if (stream != nullptr) {
                LOG_DEBUG(target, "skickar en ny helbild på begäran");
                stream->want_keyframe();
            }
            co_return std::nullopt;
        case 7:
            on_clipboard(std::get<c::Clipboard>(message).message);
            co_return std::nullopt;
        case 8:
            // Whatever the reason; nothing is answered.
            stop_resources();
            co_return Utgang(std::string("Teknikern avslutade sessionen."));
        case 9: {
            const auto& ping = std::get<c::Ping>(message);
            const proto::GuestMessage pong = proto::guest::Pong{ping.nonce, ping.sent_at_ms};
            co_return co_await send_or_end(pong);
        }
        case 10:
            co_return co_await on_set_view_paused(std::get<c::SetViewPaused>(message).paused);
        case 11:
            // Nothing else is served while the customer is asked.
            co_await d_.elevation.request_input_helper();
            co_return std::nullopt;
        case 12:
            if (stream != nullptr) stream->video_delay(std::get<c::VideoDelay>(message).queue_ms, d_.env.now());
            co_return std::nullopt;
        case 13:
            co_return co_await on_send_sas();
        case 14:
            co_return co_await on_presentation(std::get<c::Presentation>(message).on);
        case 15: {
            const bool allowed = std::get<c::PresentationControl>(message).allowed;
            LOG_INFO(target, "teknikern ändrade kundens styrning", log::field("allowed", allowed));
            d_.ui.modify([&](ui::UiState& s) { s.presentation_control = allowed && s.presenting; });
            co_return std::nullopt;
        }
        case 16:
            if (d_.resources.view_tiles) d_.view.set_cursor_shape(std::get<c::Cursor>(message).update);
            co_return std::nullopt;
        case 17:
            if (stream != nullptr) {
                const auto& loss = std::get<c::VideoLoss>(message);
                stream->video_loss(loss.promille, loss.olagad_promille, d_.env.now());
            }
            co_return std::nullopt;
        default:
            LOG_DEBUG(target, "meddelande som inte hanteras än", log::field("other", proto::debug_form(message)));
            co_return std::nullopt;
    }
}

asio::awaitable<Utgang> Styrloop::on_select_monitor(std::uint32_t id) {
    const bool known = std::any_of(monitors_.begin(), monitors_.end(),
                                   [&](const proto::MonitorInfo& m) { return m.index == id; });
    if (!known) {
        const proto::GuestMessage refusal = proto::guest::ActionFailed{"byta skärm", fmt::format("skärm {} finns inte", id)};
        co_return co_await send_or_end(refusal);
    }
    selected_monitor_ = id;
    if (d_.resources.stream) d_.resources.stream->set_monitor(id);
    const proto::GuestMessage monitors = proto::guest::Monitors{monitors_, id};
    co_return co_await send_or_end(monitors);
}

void Styrloop::on_clipboard(const proto::ClipboardMessage& message) {
    struct Seen {
        bool consent;
        bool paused;
    };
    const Seen seen = d_.ui.read([](const ui::UiState& s) {
        return Seen{has(s.granted_consents, proto::ConsentKind::Clipboard), s.view_paused};
    });
    if (!seen.consent) {
        LOG_DEBUG(target, "urklipp utan samtycke, kastas");
        return;
    }
    if (seen.paused) {
        LOG_DEBUG(target, "urklipp under paus, kastas");
        return;
    }
    d_.clipboard.received(message);
}

void Styrloop::start_stream() {
    d_.screen.start_stream(StromStart{selected_monitor_, preset_, agent_}, d_.resources);
    if (!d_.resources.stream) return;
    // The customer's own picture stays stopped while the technician presents,
    // and while the technician has paused it.
    const bool paused = d_.ui.read([](const ui::UiState& s) { return s.view_paused; });
    if (d_.resources.view_tiles || paused) d_.resources.stream->set_paused(true);
}

asio::awaitable<Utgang> Styrloop::on_set_view_paused(bool paused) {
    LOG_INFO(target, "teknikern ändrade pausläget", log::field("paused", paused));
    const bool view_given = d_.ui.modify([&](ui::UiState& s) {
        s.view_paused = paused;
        return has(s.granted_consents, proto::ConsentKind::View);
    });
    if (auto* stream = d_.resources.stream.get()) {
        if (!paused) stream->want_keyframe();
        stream->set_paused(paused);
    } else if (!paused && view_given) {
        start_stream();
    }
    co_return std::nullopt;
}

asio::awaitable<Utgang> Styrloop::on_send_sas() {
    if (!agent_) {
        LOG_DEBUG(target, "SendSas utan agent, ignoreras");
        co_return std::nullopt;
    }
    // The same gate as every other input from the technician.
    const bool allowed = d_.ui.read([](const ui::UiState& s) {
        return has(s.granted_consents, proto::ConsentKind::Control) && s.pending_consents.empty() && !s.view_paused;
    });
    if (!allowed) {
        LOG_INFO(target, "Ctrl+Alt+Del utan styrsamtycke, skickas inte");
        co_return std::nullopt;
    }
    LOG_INFO(target, "vidarebefordrar Ctrl+Alt+Del till tjänsten");
    d_.service->send_sas();
    co_return std::nullopt;
}

asio::awaitable<Utgang> Styrloop::on_presentation(bool on) {
    if (!on) {
        LOG_INFO(target, "teknikern slutade visa sin skärm");
        main::clear_session_handle(d_.resources.view_tiles, d_.ui, d_.resources.stream.get());
        const proto::GuestMessage view_closed = proto::guest::ViewOpen{false};
        co_return co_await send_or_end(view_closed);
    }
    LOG_INFO(target, "teknikern visar sin skärm");
    if (d_.resources.stream) d_.resources.stream->set_paused(true);
    if (d_.resources.view_tiles) {
        d_.resources.view_tiles->abort();
        d_.resources.view_tiles.reset();
    }
    d_.view.reset_view();
    d_.resources.view_tiles = d_.view.start_tile_receiver();
    // The video-track receiver stays for the rest of the session.
    if (!d_.resources.video_track) d_.resources.video_track = d_.view.start_video_receiver();
    d_.ui.modify([](ui::UiState& s) {
        s.presenting = true;
        s.presentation_control = false;
    });
    const proto::GuestMessage view_open = proto::guest::ViewOpen{true};
    co_return co_await send_or_end(view_open);
}

}  // namespace ravlon_guest::styrloop
