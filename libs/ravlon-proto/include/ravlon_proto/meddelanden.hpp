#pragma once
// Every message that crosses a data channel, declared once in wire order.
// Variant order is wire order: never reorder, only append.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "ravlon_proto/codec.hpp"

namespace ravlon_proto::proto {

// ------------------------------------------------------------------ identifiers

struct MonitorId {
    std::uint32_t value = 0;
    RAVLON_RECORD(MonitorId, proto::value(&MonitorId::value));
};

struct TransferId {
    std::uint64_t value = 0;
    RAVLON_RECORD(TransferId, proto::value(&TransferId::value));
};

// ------------------------------------------------------------------------ input

// A position on the whole virtual desktop (all monitors together), 0..1 from
// the left and top edges.
struct NormalizedPoint {
    float x = 0;
    float y = 0;
    RAVLON_RECORD(NormalizedPoint, field("x", &NormalizedPoint::x), field("y", &NormalizedPoint::y));
};

enum class PointerButton : std::uint8_t { Left, Right, Middle, Back, Forward };
constexpr std::array<std::string_view, 5> variant_names(PointerButton) {
    return {"Left", "Right", "Middle", "Back", "Forward"};
}

// A key as a PC scan-code set 1 make code; `extended` is the E0 prefix. Which
// key was pressed is what a password is made of, so the debug form hides it.
struct KeyEvent {
    std::uint16_t scancode = 0;
    bool extended = false;
    bool down = false;
    RAVLON_RECORD(KeyEvent, secret("scancode", &KeyEvent::scancode), field("extended", &KeyEvent::extended),
                  field("down", &KeyEvent::down));
};

namespace input {
struct MouseMove {
    NormalizedPoint pos;
    RAVLON_RECORD(MouseMove, field("pos", &MouseMove::pos));
};
struct MouseButton {
    PointerButton button = PointerButton::Left;
    bool down = false;
    NormalizedPoint pos;
    RAVLON_RECORD(MouseButton, field("button", &MouseButton::button), field("down", &MouseButton::down),
                  field("pos", &MouseButton::pos));
};
// Wheel notches; positive turns forward (dy) or to the right (dx).
struct MouseScroll {
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    NormalizedPoint pos;
    RAVLON_RECORD(MouseScroll, field("dx", &MouseScroll::dx), field("dy", &MouseScroll::dy),
                  field("pos", &MouseScroll::pos));
};
struct Key {
    KeyEvent key;
    RAVLON_RECORD(Key, proto::value(&Key::key));
};
struct ReleaseAll {
    RAVLON_RECORD(ReleaseAll);
};
}  // namespace input

using InputEvent =
    std::variant<input::MouseMove, input::MouseButton, input::MouseScroll, input::Key, input::ReleaseAll>;

// ----------------------------------------------------------------------- cursor

namespace cursor {
struct Moved {
    float x = 0;
    float y = 0;
    RAVLON_RECORD(Moved, field("x", &Moved::x), field("y", &Moved::y));
};
// `rgba` is width x height pixels of 4 bytes; its length is checked by the
// receiver, not by the codec.
struct Shape {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t hotspot_x = 0;
    std::uint32_t hotspot_y = 0;
    Bytes rgba;
    RAVLON_RECORD(Shape, field("width", &Shape::width), field("height", &Shape::height),
                  field("hotspot_x", &Shape::hotspot_x), field("hotspot_y", &Shape::hotspot_y),
                  field("rgba", &Shape::rgba));
};
struct Hidden {
    RAVLON_RECORD(Hidden);
};
}  // namespace cursor

using CursorUpdate = std::variant<cursor::Moved, cursor::Shape, cursor::Hidden>;

// -------------------------------------------------------------------- clipboard

namespace clipboard {
// Clipboard contents are often passwords: the debug form shows only the size.
struct Text {
    std::string text;
    RAVLON_RECORD(Text, secret_value(&Text::text));
};
struct Unsupported {
    RAVLON_RECORD(Unsupported);
};
// One part of a text too long for one message.
struct Del {
    std::uint32_t id = 0;
    std::uint32_t nr = 0;
    std::uint32_t antal = 0;
    std::string text;
    RAVLON_RECORD(Del, field("id", &Del::id), field("nr", &Del::nr), field("antal", &Del::antal),
                  secret("text", &Del::text));
};
}  // namespace clipboard

using ClipboardMessage = std::variant<clipboard::Text, clipboard::Unsupported, clipboard::Del>;

// ------------------------------------------------------------------------ tiles

// Vp9 is defined but neither produced nor accepted; it still decodes.
enum class TileEncoding : std::uint8_t { WebpLossless, WebpLossy, H264, Vp9 };
constexpr std::array<std::string_view, 4> variant_names(TileEncoding) {
    return {"WebpLossless", "WebpLossy", "H264", "Vp9"};
}

struct Tile {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    TileEncoding encoding = TileEncoding::WebpLossless;
    Bytes data;
    RAVLON_RECORD(Tile, field("x", &Tile::x), field("y", &Tile::y), field("w", &Tile::w), field("h", &Tile::h),
                  field("encoding", &Tile::encoding), field("data", &Tile::data));
};

struct TileFrame {
    std::uint32_t monitor = 0;
    std::uint64_t seq = 0;
    std::uint64_t time = 0;
    bool full = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Tile> tiles;
    RAVLON_RECORD(TileFrame, field("monitor", &TileFrame::monitor), field("seq", &TileFrame::seq),
                  field("time", &TileFrame::time), field("full", &TileFrame::full), field("width", &TileFrame::width),
                  field("height", &TileFrame::height), field("tiles", &TileFrame::tiles));
};

// ------------------------------------------------------------------------ files

enum class RejectReason : std::uint8_t { DeclinedByUser, TooLarge, NotEnoughSpace };
constexpr std::array<std::string_view, 3> variant_names(RejectReason) {
    return {"DeclinedByUser", "TooLarge", "NotEnoughSpace"};
}

enum class AbortReason : std::uint8_t { HashMismatch, WriteFailed, Cancelled, SessionEnded };
constexpr std::array<std::string_view, 4> variant_names(AbortReason) {
    return {"HashMismatch", "WriteFailed", "Cancelled", "SessionEnded"};
}

namespace file {
// `name` comes from the peer: it goes through sanitize_file_name before use.
struct Offer {
    TransferId transfer;
    std::string name;
    std::uint64_t size_bytes = 0;
    std::array<std::uint8_t, 32> hash{};
    RAVLON_RECORD(Offer, field("transfer", &Offer::transfer), field("name", &Offer::name),
                  field("size_bytes", &Offer::size_bytes), field("hash", &Offer::hash));
};
struct Accept {
    TransferId transfer;
    std::uint64_t resume_from = 0;
    RAVLON_RECORD(Accept, field("transfer", &Accept::transfer), field("resume_from", &Accept::resume_from));
};
struct Reject {
    TransferId transfer;
    RejectReason reason = RejectReason::DeclinedByUser;
    RAVLON_RECORD(Reject, field("transfer", &Reject::transfer), field("reason", &Reject::reason));
};
// File contents are the customer's: the debug form shows only the size.
struct Chunk {
    TransferId transfer;
    std::uint64_t offset = 0;
    Bytes data;
    RAVLON_RECORD(Chunk, field("transfer", &Chunk::transfer), field("offset", &Chunk::offset),
                  secret("data", &Chunk::data));
};
struct Ack {
    TransferId transfer;
    std::uint64_t received_through = 0;
    RAVLON_RECORD(Ack, field("transfer", &Ack::transfer), field("received_through", &Ack::received_through));
};
struct Complete {
    TransferId transfer;
    RAVLON_RECORD(Complete, field("transfer", &Complete::transfer));
};
struct Verified {
    TransferId transfer;
    RAVLON_RECORD(Verified, field("transfer", &Verified::transfer));
};
struct Abort {
    TransferId transfer;
    AbortReason reason = AbortReason::HashMismatch;
    RAVLON_RECORD(Abort, field("transfer", &Abort::transfer), field("reason", &Abort::reason));
};
}  // namespace file

using FileMessage = std::variant<file::Offer, file::Accept, file::Reject, file::Chunk, file::Ack, file::Complete,
                                 file::Verified, file::Abort>;

// ------------------------------------------------------- control-channel types

struct MonitorInfo {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t scale = 100;
    bool primary = false;
    RAVLON_RECORD(MonitorInfo, field("index", &MonitorInfo::index), field("name", &MonitorInfo::name),
                  field("width", &MonitorInfo::width), field("height", &MonitorInfo::height),
                  field("left", &MonitorInfo::left), field("top", &MonitorInfo::top),
                  field("scale", &MonitorInfo::scale), field("primary", &MonitorInfo::primary));
};

enum class Quality : std::uint8_t { Sharp, Balanced, Smooth };
constexpr std::array<std::string_view, 3> variant_names(Quality) { return {"Sharp", "Balanced", "Smooth"}; }

enum class ConsentKind : std::uint8_t { View, Control, Clipboard, FileTransfer, SurviveReboot, AllowRestart };
constexpr std::array<std::string_view, 6> variant_names(ConsentKind) {
    return {"View", "Control", "Clipboard", "FileTransfer", "SurviveReboot", "AllowRestart"};
}

enum class EndReason : std::uint8_t {
    ClosedByUser,
    Completed,
    ConnectionLost,
    Timeout,
    ProtocolError,
    BytteTekniker,
    DatornStangsAv,
};
constexpr std::array<std::string_view, 7> variant_names(EndReason) {
    return {"ClosedByUser",  "Completed",     "ConnectionLost", "Timeout",
            "ProtocolError", "BytteTekniker", "DatornStangsAv"};
}

enum class VideoCodec : std::uint8_t { H264 };
constexpr std::array<std::string_view, 1> variant_names(VideoCodec) { return {"H264"}; }

namespace stromlage {
struct Pa {
    RAVLON_RECORD(Pa);
};
struct SkarmSlackt {
    bool locket_stangt = false;
    RAVLON_RECORD(SkarmSlackt, field("locket_stangt", &SkarmSlackt::locket_stangt));
};
struct Vila {
    RAVLON_RECORD(Vila);
};
}  // namespace stromlage

using Stromlage = std::variant<stromlage::Pa, stromlage::SkarmSlackt, stromlage::Vila>;

// ------------------------------------------------------------- ControlMessage

namespace control {
struct Introduce {
    std::string operator_name;
    std::string organization;
    std::optional<std::string> case_reference;
    RAVLON_RECORD(Introduce, field("operator_name", &Introduce::operator_name),
                  field("organization", &Introduce::organization), field("case_reference", &Introduce::case_reference));
};
struct RequestConsent {
    ConsentKind kind = ConsentKind::View;
    RAVLON_RECORD(RequestConsent, proto::value(&RequestConsent::kind));
};
struct SelectMonitor {
    MonitorId id;
    RAVLON_RECORD(SelectMonitor, proto::value(&SelectMonitor::id));
};
struct SetQuality {
    Quality quality = Quality::Balanced;
    RAVLON_RECORD(SetQuality, proto::value(&SetQuality::quality));
};
struct RequestKeyframe {
    RAVLON_RECORD(RequestKeyframe);
};
// Input and files travel on their own channels; here they are not acted on.
struct Input {
    InputEvent event;
    RAVLON_RECORD(Input, proto::value(&Input::event));
};
struct File {
    FileMessage message;
    RAVLON_RECORD(File, proto::value(&File::message));
};
struct Clipboard {
    ClipboardMessage message;
    RAVLON_RECORD(Clipboard, proto::value(&Clipboard::message));
};
struct EndSession {
    EndReason reason = EndReason::ClosedByUser;
    RAVLON_RECORD(EndSession, field("reason", &EndSession::reason));
};
struct Ping {
    std::uint64_t nonce = 0;
    std::uint64_t sent_at_ms = 0;
    RAVLON_RECORD(Ping, field("nonce", &Ping::nonce), field("sent_at_ms", &Ping::sent_at_ms));
};
struct SetViewPaused {
    bool paused = false;
    RAVLON_RECORD(SetViewPaused, field("paused", &SetViewPaused::paused));
};
struct RequestElevation {
    RAVLON_RECORD(RequestElevation);
};
struct VideoDelay {
    std::uint32_t queue_ms = 0;
    RAVLON_RECORD(VideoDelay, field("queue_ms", &VideoDelay::queue_ms));
};
struct SendSas {
    RAVLON_RECORD(SendSas);
};
struct Presentation {
    bool on = false;
    RAVLON_RECORD(Presentation, field("on", &Presentation::on));
};
struct PresentationControl {
    bool allowed = false;
    RAVLON_RECORD(PresentationControl, field("allowed", &PresentationControl::allowed));
};
struct Cursor {
    CursorUpdate update;
    RAVLON_RECORD(Cursor, proto::value(&Cursor::update));
};
// Lost and unrepaired video, in thousandths.
struct VideoLoss {
    std::uint16_t promille = 0;
    std::uint16_t olagad_promille = 0;
    RAVLON_RECORD(VideoLoss, field("promille", &VideoLoss::promille),
                  field("olagad_promille", &VideoLoss::olagad_promille));
};
}  // namespace control

// Technician to program on "ravlon.control".
using ControlMessage =
    std::variant<control::Introduce, control::RequestConsent, control::SelectMonitor, control::SetQuality,
                 control::RequestKeyframe, control::Input, control::File, control::Clipboard, control::EndSession,
                 control::Ping, control::SetViewPaused, control::RequestElevation, control::VideoDelay,
                 control::SendSas, control::Presentation, control::PresentationControl, control::Cursor,
                 control::VideoLoss>;

// --------------------------------------------------------------- GuestMessage

namespace guest {
struct ConsentAnswer {
    ConsentKind kind = ConsentKind::View;
    bool granted = false;
    RAVLON_RECORD(ConsentAnswer, field("kind", &ConsentAnswer::kind), field("granted", &ConsentAnswer::granted));
};
// Never sent; it holds index 1 so that the later indices keep their values.
struct ConsentReserved {
    ConsentKind kind = ConsentKind::View;
    RAVLON_RECORD(ConsentReserved, field("kind", &ConsentReserved::kind));
};
struct Monitors {
    std::vector<MonitorInfo> list;
    std::uint32_t selected = 0;
    RAVLON_RECORD(Monitors, field("list", &Monitors::list), field("selected", &Monitors::selected));
};
// The same messages as the technician's, declared once. File is not used on
// this channel: files go on "ravlon.files".
using control::Clipboard;
using control::Cursor;
using control::EndSession;
using control::File;
using control::RequestKeyframe;
struct Pong {
    std::uint64_t nonce = 0;
    std::uint64_t sent_at_ms = 0;
    RAVLON_RECORD(Pong, field("nonce", &Pong::nonce), field("sent_at_ms", &Pong::sent_at_ms));
};
struct ActionFailed {
    std::string action;
    std::string error;
    RAVLON_RECORD(ActionFailed, field("action", &ActionFailed::action), field("error", &ActionFailed::error));
};
struct Greeting {
    RAVLON_RECORD(Greeting);
};
struct ElevationHandover {
    RAVLON_RECORD(ElevationHandover);
};
struct Elevated {
    bool on = false;
    RAVLON_RECORD(Elevated, proto::value(&Elevated::on));
};
struct Notice {
    std::string text;
    RAVLON_RECORD(Notice, proto::value(&Notice::text));
};
struct ViewOpen {
    bool open = false;
    RAVLON_RECORD(ViewOpen, proto::value(&ViewOpen::open));
};
struct ViewDelay {
    std::uint32_t queue_ms = 0;
    RAVLON_RECORD(ViewDelay, proto::value(&ViewDelay::queue_ms));
};
struct ComputerName {
    std::string name;
    RAVLON_RECORD(ComputerName, proto::value(&ComputerName::name));
};
struct ScreenMissing {
    bool missing = false;
    RAVLON_RECORD(ScreenMissing, proto::value(&ScreenMissing::missing));
};
// None: the picture goes as tiles on "ravlon.video"; some: on the video track.
struct VideoPath {
    std::optional<VideoCodec> codec;
    RAVLON_RECORD(VideoPath, proto::value(&VideoPath::codec));
};
struct LockKeys {
    bool caps = false;
    bool num = false;
    RAVLON_RECORD(LockKeys, field("caps", &LockKeys::caps), field("num", &LockKeys::num));
};
struct PowerState {
    Stromlage state;
    RAVLON_RECORD(PowerState, proto::value(&PowerState::state));
};
}  // namespace guest

// Program to technician on "ravlon.control".
using GuestMessage = std::variant<guest::ConsentAnswer, guest::ConsentReserved, guest::Monitors, guest::Cursor,
                                  guest::File, guest::Clipboard, guest::EndSession, guest::Pong, guest::ActionFailed,
                                  guest::Greeting, guest::ElevationHandover, guest::Elevated, guest::Notice,
                                  guest::ViewOpen, guest::RequestKeyframe, guest::ViewDelay, guest::ComputerName,
                                  guest::ScreenMissing, guest::VideoPath, guest::LockKeys, guest::PowerState>;

// ------------------------------------------------------------ entry points

// Each appends one message to `out`; encoding has no failure of its own.
void encode_input_event(const InputEvent& m, Bytes& out);
void encode_tile_frame(const TileFrame& m, Bytes& out);
void encode_file_message(const FileMessage& m, Bytes& out);
// The outer variant index, then the update: serves every outer message whose
// variant carries a cursor update as its one value.
void encode_cursor_update(std::uint32_t outer_index, const CursorUpdate& m, Bytes& out);
void encode_control_message(const ControlMessage& m, Bytes& out);
void encode_guest_message(const GuestMessage& m, Bytes& out);

// Each decodes one message from the front of `in`; trailing bytes are ignored.
Decoded<InputEvent> decode_input_event(std::span<const std::uint8_t> in);
Decoded<TileFrame> decode_tile_frame(std::span<const std::uint8_t> in);
Decoded<FileMessage> decode_file_message(std::span<const std::uint8_t> in);
Decoded<CursorUpdate> decode_cursor_update(std::span<const std::uint8_t> in);
Decoded<ControlMessage> decode_control_message(std::span<const std::uint8_t> in);
Decoded<GuestMessage> decode_guest_message(std::span<const std::uint8_t> in);

// A normalised coordinate on the absolute input scale 0..65535: NaN gives 0,
// the value is clamped to 0..1, scaled by 65536, rounded half away from zero
// and capped at 65535.
std::uint16_t normalized_to_u16(float v);
std::pair<std::uint16_t, std::uint16_t> normalized_point_to_u16(NormalizedPoint p);

}  // namespace ravlon_proto::proto
