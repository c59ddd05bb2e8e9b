#include "skrivbordsmiljo/visning.hpp"

#include <algorithm>
#include <cctype>
#include <cfloat>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"
#include "ravlon_transport/peer/peer.hpp"
#include "ravlon_tema/tema.hpp"
#include "ravlon_view/nv12.hpp"
#include "skrivbordsmiljo/skrivbordsmiljo.hpp"
#include "skrivbordsmiljo/transfer.hpp"

namespace ravlon_guest::visning {

namespace asio = boost::asio;
namespace log = ravlon_grund::log;
namespace bs = ravlon_transport::bildsamlare;
namespace mt = ravlon_view::mottagning;
namespace nv12 = ravlon_view::nv12;

namespace {

constexpr const char* kTarget = "ravlon_guest::visning";
constexpr std::size_t kDecoderQueue = 8;

class LibavDecoder final : public mt::FrameDecoder {
public:
    explicit LibavDecoder(nv12::H264Decoder decoder) : decoder_(std::move(decoder)) {}
    nv12::VideoResult<std::optional<nv12::DecodedPicture>> decode(std::span<const std::uint8_t> unit,
                                                                  bool convert) override {
        return nv12::decode_frame(decoder_, unit, convert);
    }

private:
    nv12::H264Decoder decoder_;
};

// "video/H264" from the pad's caps (media and encoding-name), lower case.
std::optional<std::string> mime_type_of(const std::string& caps) {
    auto value_of = [&](std::string_view key) -> std::optional<std::string> {
        auto at = caps.find(std::string(key) + "=");
        if (at == std::string::npos) return std::nullopt;
        at += key.size() + 1;
        if (caps.compare(at, 8, "(string)") == 0) at += 8;
        auto end = caps.find_first_of(",;", at);
        std::string v = caps.substr(at, end == std::string::npos ? std::string::npos : end - at);
        v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
        return v;
    };
    auto media = value_of("media");
    auto encoding = value_of("encoding-name");
    if (!media || !encoding) return std::nullopt;
    std::string mime = *media + "/" + *encoding;
    std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
    return mime;
}

// Feeds the decoder from the track and passes its replies on, until either ends.
asio::awaitable<void> show_track(ravlon_transport::video::RtpQueue& packets, ViewState view, ReplySink reply) {
    using namespace asio::experimental::awaitable_operators;
    auto [reply_tx, reply_rx] = ravlon_grund::unbounded_queue<ViewReply>();
    auto units = start_decoder(view, std::move(reply_tx));
    if (!units) co_return;
    bs::Bildsamlare collector;
    bool replies_open = true;
    std::optional<bs::AssembledFrame> waiting;  // a unit read but not yet queued
    for (;;) {
        if (!waiting) {
            if (!replies_open) {
                waiting = co_await ravlon_transport::video::receive_rtp_loop(collector, packets);
                if (!waiting) co_return;
            } else {
                auto got = co_await (reply_rx.async_recv() ||
                                     ravlon_transport::video::receive_rtp_loop(collector, packets));
                if (got.index() == 0) {
                    auto& r = std::get<0>(got);
                    if (!r) replies_open = false;
                    else reply(*r);
                    continue;
                }
                waiting = std::move(std::get<1>(got));
                if (!waiting) co_return;
            }
        }
        // A slow decoder slows the reading of packets: wait for room, never drop.
        bs::AssembledFrame unit = std::move(*waiting);
        waiting.reset();
        if (!co_await units->async_send(std::move(unit))) co_return;
    }
}

}  // namespace

ViewState new_view_state() { return std::make_shared<ravlon_view::yta::SharedYta>(); }

void reset_view(const ViewState& view) { ravlon_view::yta::reset(*view); }

std::optional<ravlon_grund::Sender<bs::AssembledFrame>> start_decoder(ViewState view, ReplySink reply) {
    auto decoder = nv12::new_h264_decoder();
    if (!decoder) {
        LOG_WARN(kTarget, "kunde inte bygga avkodaren för teknikerns videobild",
                 log::field("err", decoder.error().display()));
        return std::nullopt;
    }
    auto [tx, rx] = ravlon_grund::bounded_queue<bs::AssembledFrame>(kDecoderQueue);
    try {
        auto body = [decoder = std::make_shared<LibavDecoder>(std::move(*decoder)), rx = std::move(rx),
                     view = std::move(view), reply = std::move(reply)]() mutable {
            mt::decode_thread_main(*decoder, std::move(rx), *view, [&reply](mt::ViewReply r) { reply(r); });
        };
        // The OS keeps the first 15 bytes of the name. Detached: it owns what
        // it uses and ends when its frame queue closes.
        ravlon_grund::spawn_named("visning-avkodning", std::move(body)).detach();
    } catch (const std::system_error& e) {
        LOG_WARN(kTarget, "kunde inte starta avkodningstråden", log::field("err", e.what()));
        return std::nullopt;
    }
    return std::move(tx);
}

std::optional<ravlon_grund::Sender<bs::AssembledFrame>> start_decoder(ViewState view,
                                                                       ravlon_grund::Sender<ViewReply> replies) {
    return start_decoder(std::move(view),
                         ReplySink([replies = std::move(replies)](const ViewReply& r) mutable { (void)replies.send(r); }));
}

namespace {

// Waits for the technician's first H.264 track and runs `use` on its packets;
// ends with it, or when the connection's track queue ends.
asio::awaitable<void> on_h264_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                    std::function<asio::awaitable<void>(ravlon_transport::video::RtpQueue&)> use) {
    for (;;) {
        std::optional<ravlon_transport::webrtc::RemoteTrack> track;
        {
            auto connection = pc.lock();
            if (!connection) co_return;
            auto popping = connection->tracks().pop();
            track = co_await std::move(popping);
        }
        if (!track) co_return;
        auto mime = mime_type_of(track->caps);
        if (mime != "video/h264") {
            LOG_WARN(kTarget, "videospår med en kodek vi inte känner, används inte",
                     log::field("annan", mime ? *mime : std::string("inget")));
            continue;
        }
        if (!track->packets) continue;
        LOG_INFO(kTarget, "tar emot teknikerns skärm som video", log::field("kodek", "H264"));
        auto packets = track->packets;  // held while `use` reads it
        auto using_it = use(*packets);
        co_await std::move(using_it);
        co_return;
    }
}

}  // namespace

asio::awaitable<void> receive_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc, ViewState view,
                                          ReplySink reply) {
    auto running = on_h264_track(std::move(pc), [view, reply](ravlon_transport::video::RtpQueue& packets) {
        return show_track(packets, view, reply);
    });
    co_await std::move(running);
}

asio::awaitable<void> forward_video_track(std::weak_ptr<ravlon_transport::webrtc::PeerConnection> pc,
                                          PictureSink sink) {
    auto running = on_h264_track(
        std::move(pc), [sink](ravlon_transport::video::RtpQueue& packets) mutable -> asio::awaitable<void> {
            bs::Bildsamlare collector;
            for (;;) {
                auto unit = co_await ravlon_transport::video::receive_rtp_loop(collector, packets);
                if (!unit) co_return;
                namespace bild = ravlon_guest::fonsterror::bild;
                bild::VideoFrame frame{std::move(unit->data), unit->rtp_timestamp, unit->dropped};
                if (!co_await sink.async_send(std::move(frame))) co_return;
            }
        });
    co_await std::move(running);
}

asio::awaitable<void> forward_tile_frames(ravlon_transport::channel::ChannelQueue video, PictureSink sink) {
    for (;;) {
        auto receiving = ravlon_transport::peer::receive_decoded<ravlon_proto::proto::TileFrame>(
            video, "bildruta", [](std::span<const std::uint8_t> b) { return ravlon_proto::proto::decode_tile_frame(b); });
        auto frame = co_await std::move(receiving);
        if (!frame) co_return;
        if (!co_await sink.async_send(ravlon_guest::fonsterror::bild::TileFrame{std::move(*frame)})) co_return;
    }
}

asio::awaitable<void> receive_tile_frames(ravlon_transport::channel::ChannelQueue video, ViewState view,
                                          ReplySink reply) {
    for (;;) {
        auto receiving = ravlon_transport::peer::receive_decoded<ravlon_proto::proto::TileFrame>(
            video, "bildruta", [](std::span<const std::uint8_t> b) { return ravlon_proto::proto::decode_tile_frame(b); });
        auto frame = co_await std::move(receiving);
        if (!frame) co_return;
        const ViewReply r = mt::take_tile_frame(*view, *frame, std::chrono::steady_clock::now());
        if (r.keyframe || r.queue_ms) reply(r);
    }
}

ReplySink control_channel_replies(ravlon_transport::webrtc::DataChannelPtr control) {
    return [control = std::move(control)](const ViewReply& r) {
        if (!control) return;
        namespace proto = ravlon_proto::proto;
        if (r.keyframe) (void)ravlon_transport::peer::send_guest_message(*control, proto::guest::RequestKeyframe{});
        if (r.queue_ms)
            (void)ravlon_transport::peer::send_guest_message(*control, proto::guest::ViewDelay{*r.queue_ms});
    };
}

}  // namespace ravlon_guest::visning

namespace ravlon_guest::skrivbordsmiljo {

// The two calls below run on the session's thread, which must never wait for
// a window process that is slow or not yet connected: they only put into the
// picture queue when it has room.
void LinuxDesktop::reset_view() {
    if (!picture_sink) return visning::reset_view(view_);
    fonsterror::BildMeddelande reset{fonsterror::bild::ViewReset{}};
    const auto sent = picture_sink->try_send(std::move(reset));
    if (!sent && sent.error() == ravlon_grund::SendError::Full)
        LOG_WARN(visning::kTarget, "bildkön till fönstret är full -- vyn där nollställs inte");
}

sl::TaskPtr LinuxDesktop::start_tile_receiver() {
    if (!view_peer) {
        LOG_WARN(visning::kTarget, "ingen förbindelse, visningen av teknikerns skärm startar inte");
        return nullptr;
    }
    if (picture_sink)
        return std::make_unique<transfer::SpawnedTask>(view_peer->executor,
                                                       visning::forward_tile_frames(view_peer->video, *picture_sink));
    auto work = visning::receive_tile_frames(view_peer->video, view_,
                                             visning::control_channel_replies(view_peer->control));
    return std::make_unique<transfer::SpawnedTask>(view_peer->executor, std::move(work));
}

sl::TaskPtr LinuxDesktop::start_video_receiver() {
    // Started with every presentation: without a connection the tiles have said it.
    if (!view_peer) return nullptr;
    if (picture_sink)
        return std::make_unique<transfer::SpawnedTask>(view_peer->executor,
                                                       visning::forward_video_track(view_peer->pc, *picture_sink));
    auto work = visning::receive_video_track(view_peer->pc, view_,
                                             visning::control_channel_replies(view_peer->control));
    return std::make_unique<transfer::SpawnedTask>(view_peer->executor, std::move(work));
}

void LinuxDesktop::set_cursor_shape(const ravlon_proto::proto::CursorUpdate& update) {
    if (!picture_sink) return ravlon_view::yta::set_cursor_shape(*view_, update);
    // A pointer update that finds no room is dropped: the next one corrects it.
    fonsterror::BildMeddelande cursor{fonsterror::bild::Cursor{update}};
    (void)picture_sink->try_send(std::move(cursor));
}

}  // namespace ravlon_guest::skrivbordsmiljo

namespace ravlon_guest::ui {

namespace {

namespace in = ravlon_view::indata;
constexpr float kBarHeight = 52;
constexpr float kMargin = 12;
constexpr int kButtons = 5;  // left, right, middle, back, forward

// Shift, Ctrl and Alt as the keys themselves stand after this frame's events.
// (X11 reports a key event's modifiers as they were before it, so releasing
// Alt would still say Alt.)
in::Modifiers modifier_keys(const ImGuiIO& io) {
    auto down = [&io](int a, int b) { return io.KeysDown[a] || io.KeysDown[b]; };
    return {down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT), down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL),
            down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT), false};
}

// This frame's button, wheel and key changes from ImGui's state (1.86 keeps
// no event list; the shell feeds at most one change per key or button a frame).
std::vector<in::Event> frame_events(const ImGuiIO& io) {
    std::vector<in::Event> events;
    const in::Modifiers mods = modifier_keys(io);
    for (int b = 0; b < kButtons; ++b) {
        const auto button = static_cast<ravlon_proto::proto::PointerButton>(b);
        if (io.MouseClicked[b]) events.push_back(in::ButtonPress{button, true, mods});
        if (io.MouseReleased[b]) events.push_back(in::ButtonPress{button, false, mods});
    }
    if (io.MouseWheel != 0 || io.MouseWheelH != 0)
        // The window library reports a scroll to the left as positive; the
        // technician's side takes positive as to the right.
        events.push_back(in::Wheel{in::WheelUnit::Lines, -io.MouseWheelH, io.MouseWheel, mods});
    for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k) {
        if (io.KeysDownDuration[k] == 0.0F) events.push_back(in::KeyPress{k, true, mods});
        else if (io.KeysDownDuration[k] < 0.0F && io.KeysDownDurationPrev[k] >= 0.0F)
            events.push_back(in::KeyPress{k, false, mods});
    }
    return events;
}

// The bar over the picture: who the customer sees, whether he may steer, and
// the way to close the view.
void view_bar(const ViewFrame& frame, const ViewCommands& commands, float width) {
    namespace tema = ravlon_tema::tema;
    using tema::Face;
    using tema::Font;
    constexpr tema::Color kNavy = tema::rgb(0x13234B);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, kBarHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kNavy.vec4());
    ImGui::Begin("visning-status", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    tema::WindowPainter painter;
    tema::Ui ui{painter};
    const float cy = kBarHeight / 2;
    const float close_w = tema::text_width("Stäng visning", tema::button_font(tema::ButtonKind::OnDark, 36)) + 32;
    const float close_x = width - 12 - close_w;
    ImGui::SetCursorScreenPos(ImVec2(close_x, cy - 18));
    if (tema::text_button(ui, "Stäng visning", tema::ButtonKind::OnDark, 36, 16).clicked)
        commands(SessionCommand{SessionCommand::ViewClosed{}});
    ImGui::PushClipRect(ImVec2(0, 0), ImVec2(std::max(0.0f, close_x - 10), kBarHeight), true);
    float x = 16;
    tema::paint_icon(painter, tema::Rect{ImVec2(x, cy - 9), ImVec2(x + 18, cy + 9)}, tema::Icon::Monitor,
                     tema::rgb(0x8FB0FF));
    x += 18 + 10;
    const std::string seen = "Du ser " + frame.title;
    const Font bold{Face::Bold, 15};
    tema::paint_text(painter, ImVec2(x, cy), tema::Anchor::LeftCenter, seen, bold, tema::rgb(0xFFFFFF));
    x += tema::text_width(seen, bold) + 10;
    ImGui::SetCursorScreenPos(ImVec2(x, cy - 11));
    if (frame.control_allowed)
        tema::chip(ui, static_cast<std::uint8_t>(tema::Icon::Mouse), "Du kan styra med mus och tangentbord", kNavy,
                   tema::rgb(0xF4B740), true);
    else
        tema::chip(ui, static_cast<std::uint8_t>(tema::Icon::Eye), "Endast visning", tema::rgb(0xDCE3F5),
                   tema::from_premultiplied(26, 26, 26, 26), false);
    ImGui::PopClipRect();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
}

}  // namespace

std::string screen_title(std::string_view operator_name) {
    if (ravlon_grund::blanksteg::trim(operator_name).empty()) return "teknikerns skärm";
    return std::string(operator_name) + "s skärm";
}

void view_panel(ViewWindow& window, ravlon_view::yta::SharedYta& view, const ViewFrame& frame,
                const ViewCommands& commands) {
    if (frame.close_requested) commands(SessionCommand{SessionCommand::ViewClosed{}});
    const ImGuiIO& io = ImGui::GetIO();
    ImDrawList& list = *ImGui::GetBackgroundDrawList();
    const float w = io.DisplaySize.x, h = io.DisplaySize.y;
    list.AddRectFilled(ImVec2(0, kBarHeight), ImVec2(w, h), IM_COL32(0x0B, 0x11, 0x22, 255));
    view_bar(frame, commands, w);
    ravlon_view::vy::FrameSettings settings;
    settings.area = {kMargin, kBarHeight + kMargin, std::max(kMargin, w - kMargin), std::max(kBarHeight + kMargin, h - kMargin)};
    settings.pixels_per_point = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0F;
    settings.control_allowed = frame.control_allowed;
    settings.time = ImGui::GetTime();
    const auto out = ravlon_view::vy::draw_remote_screen(view, window.drawing, *window.textures, list, settings);

    in::FrameInput input;
    input.control_allowed = frame.control_allowed;
    input.image = out.image;
    input.width = out.width;
    input.height = out.height;
    input.focused = frame.focused;
    // The right Alt as this frame's events left it: the window library's own
    // key state may already be ahead of the events the frame takes.
    input.right_alt_down = io.KeysDown[GLFW_KEY_RIGHT_ALT];
    if (io.MousePos.x > -FLT_MAX / 2 && io.MousePos.y > -FLT_MAX / 2) input.pointer = std::pair{io.MousePos.x, io.MousePos.y};
    input.events = frame_events(io);
    input.current = modifier_keys(io);
    in::run_frame(window.input, input, [&commands](const ravlon_proto::proto::InputEvent& e) {
        commands(SessionCommand{SessionCommand::ViewInput{e}});
    });
}

ravlon_fonster::skal::WindowAttributes view_window_attributes(std::string_view title) {
    ravlon_fonster::skal::WindowAttributes a;
    a.title = "Du ser " + std::string(title) + " -- Quarvell fjärrhjälp";
    a.width = 1280;
    a.height = 800;
    a.decorated = true;
    a.resizable = true;
    return a;
}

ravlon_fonster::skal::SecondWindow view_window(std::shared_ptr<SharedUiState> state,
                                               ravlon_guest::visning::ViewState view, WeakCommandSender commands,
                                               std::function<bool()> open) {
    namespace skal = ravlon_fonster::skal;
    auto panel = std::make_shared<ViewWindow>();
    auto send = [commands](SessionCommand c) { (void)send_weak(commands, std::move(c)); };
    {
        auto guard = view->lock();
        view->picture().repaint_target = [] { skal::request_repaint_from_any_thread(); };
    }
    skal::SecondWindow second;
    second.wanted = [state, panel, send, open]() -> std::optional<skal::WindowAttributes> {
        if (!open()) {
            if (ravlon_view::indata::is_active(panel->input))
                ravlon_view::indata::release_all(panel->input, [&send](const ravlon_proto::proto::InputEvent& e) {
                    send(SessionCommand{SessionCommand::ViewInput{e}});
                });
            return std::nullopt;
        }
        return view_window_attributes(screen_title(state->read([](const UiState& s) { return s.operator_name; })));
    };
    second.make_context = [] {
        ImGuiContext* ctx = ImGui::CreateContext();
        ravlon_tema::tema::apply_theme(ctx);
        return ctx;
    };
    second.creator = [state, view, panel, send](ImGuiContext*) -> skal::App {
        // A new window has new textures; the drawing starts over with them.
        panel->textures.reset();
        panel->drawing = {};
        {
            auto guard = view->lock();
            view->picture().full_upload = true;
            ++view->picture().generation;
        }
        return [state, view, panel, send](skal::Frame& frame) {
            if (!panel->textures)
                panel->textures = frame.cpu_textures ? ravlon_view::vy::cpu_texture_host(*frame.cpu_textures)
                                                     : ravlon_view::vy::gl_texture_host();
            ViewFrame f;
            const auto [name, control] = state->read(
                [](const UiState& s) { return std::pair{s.operator_name, s.presentation_control}; });
            f.title = screen_title(name);
            f.control_allowed = control;
            f.focused = frame.focused;
            f.close_requested = frame.input.close_requested;
            frame.cancel_close = true;
            view_panel(*panel, *view, f, send);
        };
    };
    return second;
}

}  // namespace ravlon_guest::ui
