/*
 * Gives each channel's message a non-template encode and decode entry point over the generic
 * codec. It also maps normalized coordinates onto 16 bits.
 */
#include "ravlon_proto/meddelanden.hpp"

#include <algorithm>
#include <cmath>

namespace ravlon_proto::proto {

void encode_input_event(const InputEvent& m, Bytes& out) { encode(m, out); }
void encode_tile_frame(const TileFrame& m, Bytes& out) { encode(m, out); }
void encode_file_message(const FileMessage& m, Bytes& out) { encode(m, out); }
void encode_control_message(const ControlMessage& m, Bytes& out) { encode(m, out); }
void encode_guest_message(const GuestMessage& m, Bytes& out) { encode(m, out); }

// The cursor update is preceded by its outer index as a varint-coded std::uint32_t;
// decode_cursor_update below reads only the CursorUpdate.
void encode_cursor_update(std::uint32_t outer_index, const CursorUpdate& m, Bytes& out) {
    encode(outer_index, out);
    encode(m, out);
}

Decoded<InputEvent> decode_input_event(std::span<const std::uint8_t> in) { return decode<InputEvent>(in); }
Decoded<TileFrame> decode_tile_frame(std::span<const std::uint8_t> in) { return decode<TileFrame>(in); }
Decoded<FileMessage> decode_file_message(std::span<const std::uint8_t> in) { return decode<FileMessage>(in); }
Decoded<CursorUpdate> decode_cursor_update(std::span<const std::uint8_t> in) { return decode<CursorUpdate>(in); }
Decoded<ControlMessage> decode_control_message(std::span<const std::uint8_t> in) { return decode<ControlMessage>(in); }
Decoded<GuestMessage> decode_guest_message(std::span<const std::uint8_t> in) { return decode<GuestMessage>(in); }

std::uint16_t normalized_to_u16(float v) {
    if (std::isnan(v)) return 0;
    const double c = std::clamp(static_cast<double>(v), 0.0, 1.0);
    const double scaled = std::round(c * 65536.0);  // halves away from zero
    return scaled >= 65535.0 ? std::uint16_t{65535} : static_cast<std::uint16_t>(scaled);
}

std::pair<std::uint16_t, std::uint16_t> normalized_point_to_u16(NormalizedPoint p) {
    return {normalized_to_u16(p.x), normalized_to_u16(p.y)};
}

}  // namespace ravlon_proto::proto
