#pragma once
// Namespace ravlon_view::mottagning: the intake of the technician's tile
// frames into the shared picture, the display-delay measurement, and the
// decode thread's policy (decode every unit, convert only the newest, ask for
// keyframes after losses, at most one request every 300 ms).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ravlon_grund/kanal.hpp"
#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_transport/bildsamlare/bildsamlare.hpp"
#include "ravlon_view/nv12.hpp"
#include "ravlon_view/yta.hpp"

namespace ravlon_view::mottagning {

using Instant = std::chrono::steady_clock::time_point;

// What goes back to the technician: a delay report and/or a keyframe request.
struct ViewReply {
    std::optional<std::uint32_t> queue_ms;
    bool keyframe = false;
    bool operator==(const ViewReply&) const = default;
};

struct Mottagning {
    Instant epoch;
    Instant window_start;
    std::optional<std::int64_t> window_min;
    std::optional<std::int64_t> previous_min;
    Instant keyframe_requested_at;
    Instant reported_at;
    std::uint64_t last_tile_seq = 0;
    std::uint32_t reported_delay = 0;
};

Mottagning new_reception(Instant now);

struct Timing {
    std::uint32_t delay_ms = 0;
    bool report = false;
    bool operator==(const Timing&) const = default;
};

// The delay of a picture stamped `sender_ms` by the technician's clock: its
// offset above the smallest offset of the last 15 to 30 seconds.
Timing record_timing(Mottagning& m, std::uint64_t sender_ms, Instant now);

// One tile frame into the shared picture.
ViewReply take_tile_frame(yta::SharedYta& shared, const ravlon_proto::proto::TileFrame& frame, Instant now);

// ---------------------------------------------------------------- the decode thread

// The decoder as the decode thread sees it (a fake one in tests).
class FrameDecoder {
public:
    virtual ~FrameDecoder() = default;
    virtual nv12::VideoResult<std::optional<nv12::DecodedPicture>> decode(std::span<const std::uint8_t> unit,
                                                                          bool convert,
                                                                          nv12::Conversion conversion) = 0;
};

struct DecodeThreadPorts {
    std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

// Which access units may reach the decoder. It starts at an IDR once an SPS
// and a PPS have come, in its unit or before it; after a picture was given
// up (a unit that counts losses) the pictures that refer to it would show
// garbage, so it waits again for the next IDR. Until then each unit is held
// back and a keyframe asked for. Called once per unit, in order.
class KeyframeGate {
public:
    struct Verdict {
        bool decode = false;        // the unit goes to the decoder
        bool ask_keyframe = false;  // ask the sender for one (the limiter decides when)
        bool operator==(const Verdict&) const = default;
    };
    // An IDR that starts the decoding gets the parameter sets kept before it
    // in front of it.
    Verdict take(ravlon_transport::bildsamlare::AssembledFrame& unit);
    // The decoder refused a unit: its pictures are wrong until the next IDR.
    void decoding_failed() { started_ = false; }
    // How often the decoding started at a keyframe.
    std::uint64_t starts() const { return starts_; }

private:
    bool keep_parameter_sets(std::span<const std::uint8_t> unit);

    bool started_ = false;
    bool decoder_has_sets_ = false;  // a start gave the decoder its SPS and PPS
    std::uint64_t held_back_ = 0;
    std::uint64_t starts_ = 0;
    // The newest SPS and PPS seen while held, with their start codes: a
    // sender may send them in units of their own ahead of the IDR.
    std::vector<std::uint8_t> kept_sps_;
    std::vector<std::uint8_t> kept_pps_;
};

// The keyframe limiter (its name kept from when it allowed one every 2 s):
// the first request at once; while the keyframe asked for last has not come,
// again every 300 ms; once it has come (`answered`), a new loss asks no
// sooner than 500 ms after the request it answered.
void every_two_seconds(std::optional<Instant>& last, Instant now, const std::function<void(ViewReply)>& send,
                       bool answered = false);

// The body of the decode thread: runs until `units` is closed and empty.
void decode_thread_main(FrameDecoder& decoder,
                        ravlon_grund::Receiver<ravlon_transport::bildsamlare::AssembledFrame> units,
                        yta::SharedYta& shared, std::function<void(ViewReply)> replies,
                        const DecodeThreadPorts& ports = {});

}  // namespace ravlon_view::mottagning
