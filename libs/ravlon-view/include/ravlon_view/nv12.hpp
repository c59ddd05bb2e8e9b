#pragma once
// Namespace ravlon_view::nv12: the H.264 decoder of the technician's video.
// libavcodec with slice threads (frame threads would hold pictures back),
// its planes repacked into our NV12 layout so that the exact NV12-to-RGBA
// conversion of the encoder side serves the view too.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ravlon_video/farg.hpp"
#include "ravlon_video/lib.hpp"
#include "ravlon_video/mf.hpp"
#include "ravlon_view/yta.hpp"

namespace ravlon_view::nv12 {

using ravlon_video::farg::Utformat;
using ravlon_video::mf::VideoError;
template <typename T>
using VideoResult = ravlon_video::mf::VideoResult<T>;

// One RGBA picture, bredd × hojd × 4 bytes, rows packed, alpha 255, of the
// decoder's picture of source_width × source_height (the same or larger).
struct DecodedPicture {
    std::vector<std::uint8_t> rgba;
    std::uint32_t bredd = 0;
    std::uint32_t hojd = 0;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
};

// The largest picture the decoder takes: the pixels of the largest screens
// made (7680 × 4320) and no side beyond what the view publishes.
inline constexpr std::uint64_t kMaxPicturePixels = std::uint64_t{7680} * 4320;
// The most the decoder may hold for one stream (decoder_bytes): a quarter GiB
// is what a helper may take on a computer of a few GiB; it admits 7680 × 4320
// with one reference, 3840 × 2160 with 13.
inline constexpr std::uint64_t kMaxDecoderBytes = std::uint64_t{256} << 20;

// What libavcodec holds for a sequence at its largest: each picture's planes
// as its pool allocates them and its per-macroblock tables, for the
// references, the pictures held back for reordering, the picture being
// decoded and the one put out, and the stream's own per-macroblock tables.
std::uint64_t decoder_bytes(const ravlon_video::SequenceSize& size);

// Whether a sequence is decoded: the view shows 8-bit 4:2:0 only (monochrome
// comes as that), and its pictures and what the decoder holds for them must
// fit the bounds above.
enum class Fit { Fits, FormNotShown, LargerThanAScreen };
Fit fits_a_screen(const ravlon_video::SequenceSize& size);

// How the decoder reads each SPS before libavcodec sees it; none: it cannot
// be read whole and is refused. Tests put a reader that errs in its place.
using SequenceReader = std::optional<ravlon_video::SequenceSize> (*)(std::span<const std::uint8_t> sps);

// The size a width × height picture is converted at to be shown within `fit`:
// shrunk keeping its aspect (to an even width), never enlarged.
std::pair<std::uint32_t, std::uint32_t> shown_size(std::uint32_t width, std::uint32_t height, const yta::ViewSize& fit);

// How the newest picture is converted.
struct Conversion {
    std::optional<yta::ViewSize> fit;  // none: at its own size
    std::vector<std::uint8_t> buffer;  // its capacity takes the RGBA bytes
};

// "Utformat { bredd: 1920, hojd: 1080, stride: 1920, uv_offset: 2088960 }", or "inget".
std::string format_debug(const std::optional<Utformat>& format);

// Owned by the decode thread.
class H264Decoder {
public:
    H264Decoder();
    H264Decoder(H264Decoder&&) noexcept;
    H264Decoder& operator=(H264Decoder&&) noexcept;
    ~H264Decoder();

    const std::optional<Utformat>& format() const;
    // 100-ns units; +330,000 per access unit.
    std::uint64_t sample_time() const;

    struct State;

private:
    friend VideoResult<H264Decoder> new_h264_decoder(SequenceReader);
    friend VideoResult<std::optional<DecodedPicture>> decode_frame(H264Decoder&, std::span<const std::uint8_t>, bool,
                                                                   Conversion);
    std::unique_ptr<State> state_;
};

// Builds the decoder: slice threads clamp(processors, 1, 8), low delay.
// NoDecoder when libavcodec has no H.264 decoder.
VideoResult<H264Decoder> new_h264_decoder(SequenceReader read = &ravlon_video::sequence_size);

// Feeds one access unit. With `convert` false its pictures are decoded and
// dropped; with true the last picture of this call comes back as RGBA, as
// `conversion` says. An error leaves the decoder usable for the next unit. A
// unit with an SPS that cannot be read whole or does not fit a screen never
// reaches the decoder; a sequence libavcodec itself reads as larger than a
// screen, or in a form the view does not show, is refused before it allocates
// a picture. A picture narrower than two pixels is not converted (the
// conversion works on pairs of columns).
VideoResult<std::optional<DecodedPicture>> decode_frame(H264Decoder& decoder, std::span<const std::uint8_t> bytes,
                                                        bool convert, Conversion conversion = {});

}  // namespace ravlon_view::nv12
