#pragma once
// namespace ravlon_guest::fonsterror: the messages on the three pipes between
// the agent, which runs the session as root, and the window process, which
// shows it as the customer. Each message type is declared once below in wire
// order; that one declaration encodes, decodes and prints it. Also here: the
// pipes' names (namespace ravlon_guest::main) and how each side turns the
// messages into its own state and commands.
//
// Every pipe carries the program's pipe frame (ravlon_proto/ror.hpp) with the
// window pipes' ceiling of 1 MiB, checked before a body is allocated.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ravlon_proto/codec.hpp"
#include "ravlon_proto/kod.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ui.hpp"

namespace ravlon_guest::fonsterror {

namespace proto = ravlon_proto::proto;
using proto::ConsentKind;

// A technician's code on the wire: eight decimal digits, zero-padded. A text
// that the session-code parser refuses makes the whole message undecodable.
// The code is half of what pairs a technician with the customer, so it never
// shows in a debug form.
struct TechnicianCode {
    proto::SessionCode code;
    bool operator==(const TechnicianCode&) const = default;
};

}  // namespace ravlon_guest::fonsterror

namespace ravlon_proto::proto::detail {
template <>
struct has_wire_form<ravlon_guest::fonsterror::TechnicianCode> : std::true_type {};
}  // namespace ravlon_proto::proto::detail

namespace ravlon_guest::fonsterror {

// ------------------------------------------------------------ view pipe

// The agent's window state, sent when it changed: the fields the window
// shows as they are, and what the window process rebuilds its own way. Wire
// order is that of the record; a new field goes at its end.
struct Ogonblicksbild : ui::MirroredState {
    std::vector<ConsentKind> pending_kinds;          // the questions' kinds in order; the window words them itself
    std::optional<std::uint64_t> reconnect_seconds;  // 0 once the deadline has passed
    std::optional<std::string> end_message;          // the text of a failed or ended session
    std::vector<std::string> log_session_ids;
    RAVLON_RECORD(Ogonblicksbild, proto::field("operator_name", &Ogonblicksbild::operator_name),
                  proto::field("organization", &Ogonblicksbild::organization),
                  proto::field("case_reference", &Ogonblicksbild::case_reference),
                  proto::field("pending_kinds", &Ogonblicksbild::pending_kinds),
                  proto::field("granted_consents", &Ogonblicksbild::granted_consents),
                  proto::field("file_offer", &Ogonblicksbild::file_offer),
                  proto::field("received_files", &Ogonblicksbild::received_files),
                  proto::field("transfer", &Ogonblicksbild::transfer),
                  proto::field("elevated", &Ogonblicksbild::elevated),
                  proto::field("survives_restart", &Ogonblicksbild::survives_restart),
                  proto::field("view_paused", &Ogonblicksbild::view_paused),
                  proto::field("presenting", &Ogonblicksbild::presenting),
                  proto::field("presentation_control", &Ogonblicksbild::presentation_control),
                  proto::field("switching_technician", &Ogonblicksbild::switching_technician),
                  proto::field("switch_error", &Ogonblicksbild::switch_error),
                  proto::field("reconnect_seconds", &Ogonblicksbild::reconnect_seconds),
                  proto::field("end_message", &Ogonblicksbild::end_message),
                  proto::field("log_session_ids", &Ogonblicksbild::log_session_ids),
                  proto::field("file_failures", &Ogonblicksbild::file_failures));
};

// ------------------------------------------------------------ message pipe

namespace fonster {
struct ConsentAnswer {
    ConsentKind kind = ConsentKind::View;
    bool granted = false;
    RAVLON_RECORD(ConsentAnswer, proto::field("kind", &ConsentAnswer::kind),
                  proto::field("granted", &ConsentAnswer::granted));
};
struct FileAnswer {
    bool accept = false;
    RAVLON_RECORD(FileAnswer, proto::field("accept", &FileAnswer::accept));
};
struct SendFile {
    std::string path;
    RAVLON_RECORD(SendFile, proto::field("path", &SendFile::path));
};
struct Cancel {
    RAVLON_RECORD(Cancel);
};
struct ViewClosed {
    RAVLON_RECORD(ViewClosed);
};
struct ViewInput {
    proto::InputEvent event;
    RAVLON_RECORD(ViewInput, proto::value(&ViewInput::event));
};
struct RequestKeyframe {
    RAVLON_RECORD(RequestKeyframe);
};
struct ViewDelay {
    std::uint32_t queue_ms = 0;
    RAVLON_RECORD(ViewDelay, proto::value(&ViewDelay::queue_ms));
};
struct SwitchTechnician {
    TechnicianCode code;
    RAVLON_RECORD(SwitchTechnician, proto::value(&SwitchTechnician::code));
};
}  // namespace fonster

// The window's commands to the agent. Variant order is wire order.
using FonsterMeddelande =
    std::variant<fonster::ConsentAnswer, fonster::FileAnswer, fonster::SendFile, fonster::Cancel, fonster::ViewClosed,
                 fonster::ViewInput, fonster::RequestKeyframe, fonster::ViewDelay, fonster::SwitchTechnician>;

// ------------------------------------------------------------ picture pipe

namespace bild {
struct TileFrame {
    proto::TileFrame frame;
    RAVLON_RECORD(TileFrame, proto::value(&TileFrame::frame));
};
struct Cursor {
    proto::CursorUpdate update;
    RAVLON_RECORD(Cursor, proto::value(&Cursor::update));
};
struct ViewReset {
    RAVLON_RECORD(ViewReset);
};
// One access unit of the technician's H.264 video; `dropped` counts the RTP
// packets given up since the previous frame, saturating.
struct VideoFrame {
    proto::Bytes data;
    std::uint32_t rtp_timestamp = 0;
    std::uint16_t dropped = 0;
    RAVLON_RECORD(VideoFrame, proto::field("data", &VideoFrame::data),
                  proto::field("rtp_timestamp", &VideoFrame::rtp_timestamp),
                  proto::field("dropped", &VideoFrame::dropped));
};
}  // namespace bild

// The agent's picture messages to the window. Variant order is wire order.
using BildMeddelande = std::variant<bild::TileFrame, bild::Cursor, bild::ViewReset, bild::VideoFrame>;

// ------------------------------------------------------------ codec

proto::Bytes encode(const Ogonblicksbild& m);
proto::Bytes encode(const FonsterMeddelande& m);
proto::Bytes encode(const BildMeddelande& m);
proto::Decoded<Ogonblicksbild> decode_ogonblicksbild(std::span<const std::uint8_t> in);
proto::Decoded<FonsterMeddelande> decode_fonster_meddelande(std::span<const std::uint8_t> in);
proto::Decoded<BildMeddelande> decode_bild_meddelande(std::span<const std::uint8_t> in);
std::string debug_form(const Ogonblicksbild& m);
std::string debug_form(const FonsterMeddelande& m);
std::string debug_form(const BildMeddelande& m);

// ------------------------------------------------------------ both sides' mapping

using Instant = std::chrono::steady_clock::time_point;

// The agent's side: a snapshot of its state at `now`. `log_session_ids` is the
// agent's log upload's list of joined sessions.
Ogonblicksbild snapshot_of(const ui::UiState& state, Instant now, std::vector<std::string> log_session_ids);

// The window process's side: the snapshot written into its mirror of the state
// at `now`. The questions are worded by the window; the screen follows from
// the end text, the reconnect time and the switching flag, in that order.
// The log session ids are not state: the caller hands them to its log upload.
void apply_snapshot(const Ogonblicksbild& snapshot, ui::UiState& state, Instant now);

// The window's command as a message; none for the commands that only a
// session's own start makes (a code, a saved record).
std::optional<FonsterMeddelande> message_for(const ui::SessionCommand& command);

// The agent's side: the message back as the session command it stands for.
ui::SessionCommand command_for(const FonsterMeddelande& message);

}  // namespace ravlon_guest::fonsterror

namespace ravlon_guest::main {

// The agent's window pipes: the base name ("\\.\pipe\ravlon-fonster-<pid>")
// followed by "-vy", "-msg" or "-bild".
std::string window_pipe_base(std::int64_t agent_pid);
std::string window_pipe_name(std::string_view base);
std::string message_pipe_name(std::string_view base);
std::string picture_pipe_name(std::string_view base);

}  // namespace ravlon_guest::main
