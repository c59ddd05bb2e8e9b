#include "ravlon_video/mf.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "ravlon_grund/intervall.hpp"
#include "ravlon_grund/log.hpp"
#include <wels/codec_api.h>

#include "ravlon_video/farg.hpp"
#include "ravlon_video/lib.hpp"

namespace ravlon_video::mf {

namespace {

constexpr const char* kTarget = "ravlon_video::mf";
// OpenH264 refuses pictures below 16 pixels on either side only when it encodes;
// we refuse them when building.
constexpr std::uint32_t kMinSide = 16;

std::string_view codec_name(Codec) { return "H264"; }

VideoError call_failed(std::string_view function, long rc) {
    return VideoError::failure(fmt::format("OpenH264 {} gav {}", function, rc));
}

// OpenH264's own log lines go into ours instead of stderr.
void trace_to_log(void*, int level, const char* text) {
    std::string_view line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    namespace rlog = ravlon_grund::log;
    const char* niva = level <= WELS_LOG_ERROR ? "fel" : level <= WELS_LOG_WARNING ? "varning" : "info";
    LOG_DEBUG(kTarget, "meddelande från OpenH264", rlog::field("niva", niva), rlog::field("text", line));
}

// quality 0..100 to a QP window for the Quality rate mode: 100 is QP 10, 0 is QP 51.
std::pair<int, int> qp_window(std::uint32_t quality) {
    const int q = static_cast<int>(std::min<std::uint32_t>(quality, 100));
    const int qp = 51 - (q * 41) / 100;
    return {std::max(qp - 4, 0), std::min(qp + 4, 51)};
}

ECOMPLEXITY_MODE complexity(std::uint32_t quality_vs_speed) {
    if (quality_vs_speed < 34) return LOW_COMPLEXITY;
    if (quality_vs_speed < 67) return MEDIUM_COMPLEXITY;
    return HIGH_COMPLEXITY;
}

bool above_full_hd(std::uint32_t width, std::uint32_t height) { return std::uint64_t{width} * height > 1920ULL * 1080; }

// Up to 1920 × 1080 one slice on the calling thread; above it one slice per
// processor the process may use, at most four, so that 4K keeps its pace on a
// few cores.
std::uint32_t slice_threads(std::uint32_t width, std::uint32_t height, const EncoderSettings& s) {
    if (s.threads != 0) return std::min<std::uint32_t>(s.threads, 4);
    if (!above_full_hd(width, height)) return 1;
    const unsigned cpus = s.processors != 0 ? s.processors : std::thread::hardware_concurrency();
    return std::clamp<std::uint32_t>(cpus, 1, 4);
}

// The even-aligned luma row ranges that `changed` touches in an h-row picture,
// sorted and joined where they meet, into `rows` (its capacity kept).
void changed_rows(std::span<const ChangedArea> changed, std::uint32_t h, std::vector<ravlon_grund::Range>& rows) {
    rows.clear();
    for (const ChangedArea& a : changed) {
        if (a.width == 0 || a.height == 0 || a.y >= h) continue;
        const std::uint64_t end = std::min<std::uint64_t>((std::uint64_t{a.y} + a.height + 1) & ~std::uint64_t{1}, h);
        rows.push_back({a.y & ~1U, static_cast<std::uint32_t>(end)});
    }
    ravlon_grund::join_ranges(rows);
}

// Collects every NAL unit of every layer (each already behind a 4-byte start code).
void append_layers(const SFrameBSInfo& info, std::vector<std::uint8_t>& out) {
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t size = 0;
        for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
}

}  // namespace

std::string VideoError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NoEncoder>) {
                return fmt::format("ingen kodare för {} på den här datorn", codec_name(v.codec));
            } else if constexpr (std::is_same_v<T, NoDecoder>) {
                return fmt::format("ingen avkodare för {} på den här datorn", codec_name(v.codec));
            } else if constexpr (std::is_same_v<T, OddOrZeroSize>) {
                return fmt::format("udda eller noll mått: {}×{}", v.width, v.height);
            } else {
                return v.text;
            }
        },
        value_);
}

std::string video_error_display(const VideoError& e) { return e.display(); }

H264Encoder::H264Encoder(H264Encoder&& other) noexcept { *this = std::move(other); }

H264Encoder& H264Encoder::operator=(H264Encoder&& other) noexcept {
    if (this != &other) {
        release();
        encoder_ = std::exchange(other.encoder_, nullptr);
        i420_ = std::move(other.i420_);
        i420_filled_ = std::exchange(other.i420_filled_, false);
        rows_ = std::move(other.rows_);
        header_ = std::move(other.header_);
        width_ = other.width_;
        height_ = other.height_;
        fps_ = other.fps_;
        kbps_ = other.kbps_;
        threads_ = other.threads_;
    }
    return *this;
}

H264Encoder::~H264Encoder() { release(); }

void H264Encoder::release() {
    if (encoder_ == nullptr) return;
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
    encoder_ = nullptr;
    std::vector<std::uint8_t>().swap(i420_);
    // The library's reference pictures and search tables are tens of megabytes
    // in blocks the heap keeps once it has seen blocks of their size freed; a
    // rebuilt or swapped encoder would otherwise leave a whole encoder's worth
    // resident for the rest of the process.
    malloc_trim(0);
}

VideoResult<H264Encoder> new_h264_encoder(std::uint32_t width, std::uint32_t height, const EncoderSettings& settings) {
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0)
        return tl::unexpected(VideoError(VideoError::OddOrZeroSize{width, height}));
    if (width < kMinSide || height < kMinSide)
        return tl::unexpected(
            VideoError::failure(fmt::format("OpenH264 kodar inte bilder under 16 bildpunkter: {}×{}", width, height)));
    if (width > 16384 || height > 16384)  // far beyond any level; also keeps the int fields below in range
        return tl::unexpected(
            VideoError::failure(fmt::format("bilden är för stor för OpenH264: {}×{}", width, height)));

    H264Encoder enc;
    if (WelsCreateSVCEncoder(&enc.encoder_) != 0 || enc.encoder_ == nullptr)
        return tl::unexpected(VideoError(VideoError::NoEncoder{Codec::H264}));

    WelsTraceCallback callback = &trace_to_log;
    int trace_level = WELS_LOG_WARNING;
    enc.encoder_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
    enc.encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level);

    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    enc.encoder_->GetDefaultParams(&p);
    const std::uint32_t fps = std::clamp<std::uint32_t>(settings.fps, 1, 60);
    // kbps × 1000 must fit the library's int.
    const int bitrate =
        static_cast<int>(std::clamp<std::uint64_t>(std::uint64_t{settings.kbps} * 1000, 1000, 2'000'000'000));
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = bitrate;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.iComplexityMode = complexity(settings.quality_vs_speed);
    p.uiIntraPeriod = fps * 60;         // a keyframe at least every minute
    p.eSpsPpsIdStrategy = CONSTANT_ID;  // a stored header must still fit later IDRs
    // The library's camera mode: its screen-content mode needs a whole-picture
    // analysis against each reference for every picture and a search index beside
    // each of them (more time and memory than the stream can spare). Scene-change
    // detection off, or every large change would be an IDR; background detection
    // on, which keeps a still picture with a small change at a few hundred bytes.
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.bEnableSceneChangeDetect = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableLongTermReference = false;
    const std::uint32_t threads = slice_threads(width, height, settings);
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.iEntropyCodingModeFlag = settings.high_profile ? 1 : 0;
    // At its highest quantiser the camera mode still spends about twice the
    // bitrate on a window switched every other picture. In the bitrate modes a
    // picture that would take the stream over is skipped instead (the caller
    // gives it again): what goes out stays as sharp as before, where a higher
    // quantiser ceiling would blur every picture.
    p.bEnableFrameSkip = settings.rate_mode != RateControlMode::Quality;
    switch (settings.rate_mode) {
        case RateControlMode::Cbr:
            p.iRCMode = RC_BITRATE_MODE;
            p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
            break;
        case RateControlMode::LowDelayVbr:
            p.iRCMode = RC_BITRATE_MODE;
            p.iMaxBitrate = static_cast<int>(std::min<std::int64_t>(std::int64_t{bitrate} * 3 / 2, 2'000'000'000));
            break;
        case RateControlMode::Quality: {
            p.iRCMode = RC_QUALITY_MODE;
            const auto [lo, hi] = qp_window(settings.quality);
            p.iMinQp = lo;
            p.iMaxQp = hi;
            break;
        }
    }
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = settings.high_profile ? PRO_HIGH : PRO_BASELINE;
    layer.uiLevelIdc = LEVEL_UNKNOWN;
    if (threads > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = threads;
    } else {
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    // Say in the SPS how the pictures were converted (BT.601, limited range):
    // without it decoders guess BT.709 for screen sizes and shift every colour.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_SMPTE170M;
    layer.uiTransferCharacteristics = TRC_SMPTE170M;
    layer.uiColorMatrix = CM_SMPTE170M;

    if (const int rc = enc.encoder_->InitializeExt(&p); rc != cmResultSuccess)
        return tl::unexpected(call_failed("InitializeExt", rc));
    int format = videoFormatI420;
    enc.encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (enc.encoder_->EncodeParameterSets(&info) == cmResultSuccess) {
        std::vector<std::uint8_t> sets;
        append_layers(info, sets);
        enc.header_ = extract_parameter_sets(sets);
    }
    enc.i420_.resize(std::size_t{width} * height * 3 / 2);
    enc.width_ = width;
    enc.height_ = height;
    enc.fps_ = fps;
    enc.kbps_ = settings.kbps;
    enc.threads_ = threads;
    return enc;
}

VideoResult<std::optional<EncodedFrame>> encode_frame(H264Encoder& enc, const EncoderInput& input,
                                                      bool force_keyframe) {
    EncodedFrame frame;
    auto r = encode_frame_into(enc, input, force_keyframe, frame);
    if (!r) return tl::unexpected(std::move(r.error()));
    if (!*r) return std::nullopt;
    return frame;
}

VideoResult<bool> encode_frame_into(H264Encoder& enc, const EncoderInput& input, bool force_keyframe,
                                    EncodedFrame& frame) {
    if (input.width < enc.width_ || input.height < enc.height_)
        return tl::unexpected(VideoError(VideoError::OddOrZeroSize{input.width, input.height}));
    if (enc.encoder_ == nullptr) return tl::unexpected(VideoError::failure("kodaren är redan stängd"));

    // The whole input as the caller describes it must lie in its bytes, even though
    // only the top-left encoder-sized area is read.
    std::size_t need = 0;
    if (__builtin_mul_overflow(std::size_t{input.height} - 1, input.pitch, &need) ||
        __builtin_add_overflow(need, std::size_t{input.width} * 4, &need) || input.pixels.size() < need)
        return tl::unexpected(
            VideoError::failure(fmt::format("bilden har {} byte, för lite för {}×{} med radavstånd {}",
                                            input.pixels.size(), input.width, input.height, input.pitch)));

    // Straight into the planes the library reads. They keep the last picture,
    // so only the rows of what changed since are converted again.
    const std::size_t w = enc.width_, h = enc.height_;
    const std::size_t cw = w / 2, ch = h / 2;
    std::uint8_t* luma = enc.i420_.data();
    std::uint8_t* u = luma + w * h;
    std::uint8_t* v = u + cw * ch;
    std::vector<ravlon_grund::Range>& bands = enc.rows_;
    if (input.changed && enc.i420_filled_) {
        changed_rows(*input.changed, enc.height_, bands);
    } else {
        bands.clear();
        bands.push_back({0, enc.height_});
    }
    enc.i420_filled_ = false;  // until every band is in
    for (const auto& band : bands) {
        const std::size_t top = band.begin, rows = band.end - band.begin, c0 = top / 2;
        if (auto r = farg::bgra_to_i420(input.pixels.subspan(top * input.pitch), input.pitch, enc.width_,
                                        static_cast<std::uint32_t>(rows), {luma + top * w, rows * w},
                                        {u + c0 * cw, rows / 2 * cw}, {v + c0 * cw, rows / 2 * cw});
            !r)
            return tl::unexpected(VideoError::failure(r.error().display()));
    }
    enc.i420_filled_ = true;

    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(cw);
    pic.pData[0] = luma;
    pic.pData[1] = u;
    pic.pData[2] = v;
    pic.uiTimeStamp = std::chrono::duration_cast<std::chrono::milliseconds>(input.time).count();

    if (force_keyframe) enc.encoder_->ForceIntraFrame(true);

    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (const int rc = enc.encoder_->EncodeFrame(&pic, &info); rc != cmResultSuccess)
        return tl::unexpected(call_failed("EncodeFrame", rc));
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return false;

    frame.data.clear();
    append_layers(info, frame.data);
    if (frame.data.empty()) return false;
    frame.keyframe = info.eFrameType == videoFrameTypeIDR;
    frame.time = input.time;
    complete_output_frame(enc.header_, frame);
    return true;
}

bool has_idr_and_sps(std::span<const std::uint8_t> bytes) {
    bool idr = false, sps = false;
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) {
        idr = idr || (unit[0] & 0x1F) == 5;
        sps = sps || (unit[0] & 0x1F) == 7;
    });
    return idr && sps;
}

EncodedFrame make_output_frame(std::optional<std::vector<std::uint8_t>>& sequence_header,
                               std::vector<std::uint8_t> bytes, bool keyframe) {
    EncodedFrame frame{std::move(bytes), keyframe};
    complete_output_frame(sequence_header, frame);
    return frame;
}

void complete_output_frame(std::optional<std::vector<std::uint8_t>>& sequence_header, EncodedFrame& frame) {
    std::vector<std::uint8_t> sets;
    std::vector<std::uint8_t>& target = sequence_header ? *sequence_header : sets;
    if (extract_parameter_sets_into(frame.data, target)) {
        if (!sequence_header) sequence_header = std::move(sets);
        return;
    }
    if (sequence_header && contains_nal_type(frame.data, 5)) {
        frame.data.insert(frame.data.begin(), sequence_header->begin(), sequence_header->end());
        frame.keyframe = true;
    }
}

}  // namespace ravlon_video::mf
