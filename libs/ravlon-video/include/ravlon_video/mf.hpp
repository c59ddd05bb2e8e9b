#pragma once
// Named mf after the Windows Media Foundation encoder it replaced; here it wraps OpenH264.
// The H.264 encoder: one BGRA picture in, one Annex-B access unit out, or none
// when the rate control holds the picture back to keep the bitrate. A
// synchronous software encoder (OpenH264) fed from our exact colour conversion,
// straight into its I420 planes; there is no graphics-card path on this platform.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/intervall.hpp"
#include <tl/expected.hpp>

class ISVCEncoder;

namespace ravlon_video::mf {

enum class Codec : std::uint8_t { H264 };

// The video library's error, shared with the decoder.
class VideoError {
public:
    struct NoEncoder {
        Codec codec;
    };
    struct NoDecoder {
        Codec codec;
    };
    struct OddOrZeroSize {
        std::uint32_t width, height;
    };
    struct Failure {
        std::string text;
    };
    using Value = std::variant<NoEncoder, NoDecoder, OddOrZeroSize, Failure>;

    VideoError(Value v) : value_(std::move(v)) {}  // NOLINT: implicit from a variant
    static VideoError failure(std::string text) { return VideoError(Failure{std::move(text)}); }

    const Value& value() const { return value_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    // "ingen kodare för H264 på den här datorn", "udda eller noll mått: 1921×1080", …
    std::string display() const;
    ravlon_grund::Error to_error() const { return ravlon_grund::Error(display()); }

private:
    Value value_;
};

std::string video_error_display(const VideoError& e);

template <typename T>
using VideoResult = tl::expected<T, VideoError>;

enum class RateControlMode : std::uint8_t { Cbr = 0, LowDelayVbr = 1, Quality = 2 };

struct EncoderSettings {
    std::uint32_t fps = 30;
    std::uint32_t kbps = 2000;
    std::uint32_t quality_vs_speed = 0;  // 0..100
    std::uint32_t quality = 70;          // 0..100, only for RateControlMode::Quality
    RateControlMode rate_mode = RateControlMode::Cbr;
    bool high_profile = true;
    // Slices encoded side by side; 0 chooses by size: one up to 1920 × 1080,
    // above that one per processor, at most four.
    std::uint32_t threads = 0;
    // The processors this process may run on, for the choice above; 0: all
    // the machine has.
    std::uint32_t processors = 0;
};

// An area of the picture that differs from the one before.
struct ChangedArea {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// One picture to encode; the pixels are borrowed for the call.
struct EncoderInput {
    std::chrono::nanoseconds time{0};      // since the capture thread started
    std::span<const std::uint8_t> pixels;  // BGRA, top row first
    std::size_t pitch = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Where this picture differs from the last one given to the same encoder;
    // none: anywhere. Only those rows are converted again.
    std::optional<std::span<const ChangedArea>> changed{};
};

// One encoded access unit, as it goes from the encoder through the capture
// thread's video channel to the RTP packetiser.
struct EncodedFrame {
    std::vector<std::uint8_t> data;  // Annex-B
    bool keyframe = false;
    // The picture's time from its EncoderInput; the capture thread moves it on
    // where it would not come after the frame before.
    std::chrono::nanoseconds time{0};
};

// Owned by one thread at a time; built for one size and one settings value.
class H264Encoder {
public:
    H264Encoder(H264Encoder&& other) noexcept;
    H264Encoder& operator=(H264Encoder&& other) noexcept;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;
    ~H264Encoder();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::uint32_t fps() const { return fps_; }
    std::uint32_t kbps() const { return kbps_; }
    // Slices encoded side by side.
    std::uint32_t threads() const { return threads_; }
    // There is no graphics-card encoder here.
    bool hardware() const { return false; }
    // The newest SPS and PPS of this encoder, Annex-B.
    const std::optional<std::vector<std::uint8_t>>& sequence_header() const { return header_; }

private:
    friend VideoResult<H264Encoder> new_h264_encoder(std::uint32_t, std::uint32_t, const EncoderSettings&);
    friend VideoResult<bool> encode_frame_into(H264Encoder&, const EncoderInput&, bool, EncodedFrame&);
    H264Encoder() = default;
    void release();

    ISVCEncoder* encoder_ = nullptr;
    std::vector<std::uint8_t> i420_;         // luma, U, V planes; sized once when built
    bool i420_filled_ = false;               // holds the last picture, so a change converts only its rows
    std::vector<ravlon_grund::Range> rows_;  // the rows to convert, reused
    std::optional<std::vector<std::uint8_t>> header_;
    std::uint32_t width_ = 0, height_ = 0, fps_ = 0, kbps_ = 0, threads_ = 1;
};

// Width and height must be even and non-zero (else OddOrZeroSize, before
// anything else), at least 16 and within the encoder's size limit.
VideoResult<H264Encoder> new_h264_encoder(std::uint32_t width, std::uint32_t height, const EncoderSettings& settings);

// Encodes one picture; no frame when the encoder produced none for it: in the
// bitrate modes its rate control skips a picture that would take the stream
// over its bitrate. A skipped picture stays the encoder's last one, so the
// caller gives it again (with nothing changed) until a frame comes, or the
// receiver keeps the picture before it. Forced keyframes are never skipped. A
// picture smaller than the encoder is OddOrZeroSize with its own size; a larger
// one has its top-left area encoded. After an error the encoder is left as it is.
VideoResult<std::optional<EncodedFrame>> encode_frame(H264Encoder& encoder, const EncoderInput& input,
                                                      bool force_keyframe);

// The same, into `frame`, whose buffer is reused: once it has grown to the
// largest access unit, encoding allocates nothing. False when there is no frame
// (then `frame` holds nothing useful).
VideoResult<bool> encode_frame_into(H264Encoder& encoder, const EncoderInput& input, bool force_keyframe,
                                    EncodedFrame& frame);

// Whether an access unit holds both an IDR slice (5) and an SPS (7).
bool has_idr_and_sps(std::span<const std::uint8_t> bytes);

// Output with its own parameter sets replaces the stored header; an IDR without
// them gets the stored header in front and counts as a keyframe.
EncodedFrame make_output_frame(std::optional<std::vector<std::uint8_t>>& sequence_header,
                               std::vector<std::uint8_t> bytes, bool keyframe);

// The same rule applied to a frame in place, reusing the header's and the
// frame's buffers.
void complete_output_frame(std::optional<std::vector<std::uint8_t>>& sequence_header, EncodedFrame& frame);

}  // namespace ravlon_video::mf

template <>
struct fmt::formatter<ravlon_video::mf::VideoError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_video::mf::VideoError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
