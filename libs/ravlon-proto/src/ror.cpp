/*
 * Wraps a message body in a length prefix for a pipe, refusing bodies above the given ceiling.
 */
#include "ravlon_proto/ror.hpp"

namespace ravlon_proto::proto {

ravlon_grund::Result<Bytes> frame_of(std::span<const std::uint8_t> body, std::uint32_t ceiling) {
    if (body.size() > ceiling)
        return ravlon_grund::fail("meddelandet är {} byte, rörets tak är {}", body.size(), ceiling);
    // The cast cannot truncate, since the size has just been checked against a 32-bit ceiling.
    const auto prefix = length_prefix(static_cast<std::uint32_t>(body.size()));
    Bytes frame;
    frame.reserve(kLengthBytes + body.size());
    frame.insert(frame.end(), prefix.begin(), prefix.end());
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

}  // namespace ravlon_proto::proto
