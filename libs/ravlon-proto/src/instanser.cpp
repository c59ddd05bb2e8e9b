// The one place where the codec's templates are compiled: every type that the
// program and its tests encode, decode or print. Other files see only the
// declarations in codec.hpp, so the heavy templates are compiled once here
// instead of in each file that sends a message.

#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_proto/texter.hpp"
#include "ravlon_proto/wire.hpp"

namespace proto = ravlon_proto::proto;

// Scalars and texts, as the golden and rejection tables use them on their own.
RAVLON_WIRE_INSTANCE(bool);
RAVLON_WIRE_INSTANCE(std::uint8_t);
RAVLON_WIRE_INSTANCE(std::uint16_t);
RAVLON_WIRE_INSTANCE(std::uint32_t);
RAVLON_WIRE_INSTANCE(std::uint64_t);
RAVLON_WIRE_INSTANCE(std::int16_t);
RAVLON_WIRE_INSTANCE(std::int32_t);
RAVLON_WIRE_INSTANCE(float);
RAVLON_WIRE_INSTANCE(std::string);
RAVLON_WIRE_INSTANCE(std::optional<std::string>);
RAVLON_WIRE_INSTANCE(proto::Bytes);

// Identifiers.
RAVLON_WIRE_INSTANCE(proto::MonitorId);
RAVLON_WIRE_INSTANCE(proto::TransferId);

// The messages of each channel and the enums with content inside them.
RAVLON_WIRE_INSTANCE(proto::InputEvent);
RAVLON_WIRE_INSTANCE(proto::CursorUpdate);
RAVLON_WIRE_INSTANCE(proto::ClipboardMessage);
RAVLON_WIRE_INSTANCE(proto::TileFrame);
RAVLON_WIRE_INSTANCE(proto::FileMessage);
RAVLON_WIRE_INSTANCE(proto::Stromlage);
RAVLON_WIRE_INSTANCE(proto::ControlMessage);
RAVLON_WIRE_INSTANCE(proto::GuestMessage);

// Error values shown in log lines.
RAVLON_WIRE_INSTANCE(proto::FileError);
RAVLON_WIRE_INSTANCE(proto::UpdateError);
