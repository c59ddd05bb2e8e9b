#pragma once
// Namespace ravlon_transport::webrtc.
// A data channel of the WebRTC stack as the rest of the program sees it: its
// label, state, send buffer, and the stream of what arrives on it. The stack's
// own channel (GStreamer) and the tests' stand-in both implement it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_transport/webrtc/webrtc_queue.hpp"

namespace ravlon_transport::webrtc {

using Bytes = std::vector<std::uint8_t>;

// The stack's numbering of a data channel's ready state.
enum class DataChannelState : std::uint8_t { Connecting = 1, Open = 2, Closing = 3, Closed = 4 };

// One thing that happened on a channel. Text and binary messages are not told
// apart: both arrive as their payload bytes.
struct ChannelEvent {
    enum class Kind : std::uint8_t { Message, Closed, Error };
    Kind kind = Kind::Message;
    Bytes data;         // Message: the payload
    std::string error;  // Error: the stack's text
};

// What the channels of one connection may hold unread, all together, before
// the session takes them over: until the technician has proven the code
// nobody reads them, and nothing legitimate is sent on them before then. The
// session then widens it.
inline constexpr std::size_t kUntakenLimit = 1'048'576;  // 1 MiB for all channels of a connection

// The bytes one queued event keeps alive, its allocations included.
inline std::size_t event_weight(const ChannelEvent& event) {
    return sizeof(ChannelEvent) + event.data.size() + event.error.size() + 2 * kPerAllocation;
}

class DataChannel {
public:
    virtual ~DataChannel() = default;

    virtual ravlon_grund::Result<std::string> label() const = 0;
    virtual DataChannelState ready_state() const = 0;
    // Bytes accepted for sending and not yet passed on by the stack.
    virtual ravlon_grund::Result<std::uint64_t> buffered_amount() const = 0;
    // Bytes accepted for sending that the transport has not yet taken: the
    // stack may pass a message on and still drop it when the channel closes
    // before its transport took it. Where nothing lies between the two, the
    // buffered amount.
    virtual ravlon_grund::Result<std::uint64_t> unsent_amount() const { return buffered_amount(); }
    virtual ravlon_grund::Result<void> send(std::span<const std::uint8_t> data) = 0;
    virtual void close() = 0;

    // Everything that arrived since the channel was announced; closed when the
    // channel closed. Filled from the stack's threads; the stack's own channels
    // hold it to a ByteBudget that all channels of the connection share
    // (kUntakenLimit until widened).
    virtual Queue<ChannelEvent>& events() = 0;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace ravlon_transport::webrtc
