#pragma once
// Annex-B scanning shared by the encoder and the decoder; the file keeps the name of the library root it had on
// Windows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ravlon_video {

inline constexpr std::size_t kNoUnit = static_cast<std::size_t>(-1);

// The position just after the first 00 00 01 at or after `from`, or kNoUnit.
std::size_t next_unit_start(std::span<const std::uint8_t> bytes, std::size_t from);

// Calls visit(unit) for every NAL unit of an Annex-B stream, as nal_units lists
// them, without building the list.
template <typename F>
void for_each_nal_unit(std::span<const std::uint8_t> bytes, F&& visit) {
    std::size_t start = next_unit_start(bytes, 0);
    while (start != kNoUnit) {
        const std::size_t next = next_unit_start(bytes, start);
        std::size_t end = bytes.size();
        if (next != kNoUnit) {
            end = next - 3;
            while (end > start && bytes[end - 1] == 0) --end;
        }
        if (end > start) visit(bytes.subspan(start, end - start));
        start = next;
    }
}

// The NAL units of an Annex-B stream, without their start codes. A unit ends at
// the next start code with its trailing zero bytes removed; empty units are left out.
std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> bytes);

// Every SPS (7) and PPS (8) in input order, each behind 00 00 00 01; nothing
// when there is no SPS.
std::optional<std::vector<std::uint8_t>> extract_parameter_sets(std::span<const std::uint8_t> bytes);

// The same into `out`, whose capacity is reused; false (and `out` untouched) when
// there is no SPS.
bool extract_parameter_sets_into(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

// Whether a non-empty unit has the given type (first byte & 0x1F).
bool contains_nal_type(std::span<const std::uint8_t> bytes, std::uint8_t type);

// What a sequence parameter set asks a decoder to hold: its coded picture in
// pixels (whole macroblocks, before cropping), its reference pictures, the
// pictures it may hold back for reordering (its VUI's bitstream restriction;
// 0 without one), and the form of its samples: chroma_format_idc (0
// monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4) and bits per sample, 4:2:0 at 8 bits
// for the profiles that carry no such fields.
struct SequenceSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t reference_frames = 0;
    std::uint64_t reorder_frames = 0;
    std::uint64_t chroma_format = 1;
    std::uint64_t luma_bits = 8;
    std::uint64_t chroma_bits = 8;
    bool operator==(const SequenceSize&) const = default;
};

// Read from one SPS NAL unit (header byte first, emulation prevention bytes
// still in), whole: through its VUI to the stop bit that ends it, as
// libavcodec reads one. None when it is not an SPS, when it ends early or goes
// on past that stop bit, or when a field holds a value libavcodec refuses or
// would read otherwise (a profile's chroma fields are read for the profiles
// the installed libavcodec reads them for). A decoder that took such an SPS
// would read its own guess of the rest.
std::optional<SequenceSize> sequence_size(std::span<const std::uint8_t> sps);

}  // namespace ravlon_video
