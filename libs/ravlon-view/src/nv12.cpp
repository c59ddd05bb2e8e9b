#include "ravlon_view/nv12.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_plattform/bibliotek.hpp"
#include "ravlon_video/lib.hpp"
#include "ravlon_view/krympning.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libavutil/version.h>
}

namespace ravlon_view::nv12 {

namespace {

constexpr const char* kTarget = "ravlon_video::mf";
constexpr std::uint64_t kSampleStep = 330'000;  // 33 ms in 100-ns units

// libavcodec is loaded with the first decoder. Only the view's window
// decodes, and the library with the codecs it pulls in is some ten megabytes
// resident in every process that starts with it.
struct Av {
    decltype(&avcodec_find_decoder) find_decoder;
    decltype(&avcodec_alloc_context3) alloc_context;
    decltype(&avcodec_open2) open;
    decltype(&avcodec_free_context) free_context;
    decltype(&avcodec_send_packet) send_packet;
    decltype(&avcodec_receive_frame) receive_frame;
    decltype(&av_packet_alloc) packet_alloc;
    decltype(&av_packet_free) packet_free;
    decltype(&av_packet_unref) packet_unref;
    decltype(&av_new_packet) new_packet;
    decltype(&av_frame_alloc) frame_alloc;
    decltype(&av_frame_free) frame_free;
    decltype(&av_frame_unref) frame_unref;
    decltype(&av_strerror) strerror;
    decltype(&av_log_set_callback) log_set_callback;
    decltype(&av_pix_fmt_desc_get) pix_fmt_desc_get;
};

// The library of the headers this was compiled with.
constexpr const char* kAvcodecFile = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvutilFile = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

template <typename F>
ravlon_grund::Result<void> take(const ravlon_plattform::bibliotek::Library& lib, const char* name, F& out) {
    auto address = lib.symbol(name);
    if (!address) return tl::unexpected(address.error());
    out = reinterpret_cast<F>(*address);
    return {};
}

ravlon_grund::Result<Av> load_av() {
    using ravlon_plattform::bibliotek::Library;
    auto codec = Library::open(kAvcodecFile);
    if (!codec) return tl::unexpected(codec.error());
    auto util = Library::open(kAvutilFile);
    if (!util) return tl::unexpected(util.error());
    Av av{};
    for (auto r :
         {take(*codec, "avcodec_find_decoder", av.find_decoder),
          take(*codec, "avcodec_alloc_context3", av.alloc_context), take(*codec, "avcodec_open2", av.open),
          take(*codec, "avcodec_free_context", av.free_context), take(*codec, "avcodec_send_packet", av.send_packet),
          take(*codec, "avcodec_receive_frame", av.receive_frame), take(*codec, "av_packet_alloc", av.packet_alloc),
          take(*codec, "av_packet_free", av.packet_free), take(*codec, "av_packet_unref", av.packet_unref),
          take(*codec, "av_new_packet", av.new_packet), take(*util, "av_frame_alloc", av.frame_alloc),
          take(*util, "av_frame_free", av.frame_free), take(*util, "av_frame_unref", av.frame_unref),
          take(*util, "av_strerror", av.strerror), take(*util, "av_log_set_callback", av.log_set_callback),
          take(*util, "av_pix_fmt_desc_get", av.pix_fmt_desc_get)})
        if (!r) return tl::unexpected(r.error());
    return av;
}

// Loaded once; every later call gets the same answer.
const ravlon_grund::Result<Av>& loaded_av() {
    static const ravlon_grund::Result<Av> kLoaded = load_av();
    return kLoaded;
}

// Only reached through a decoder, which exists only once the library is loaded.
const Av& av() { return *loaded_av(); }

std::string av_text(int rc) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av().strerror(rc, text, sizeof text);
    return text;
}

VideoError failure(std::string_view what, int rc) {
    return VideoError::failure(fmt::format("{}: {}", what, av_text(rc)));
}

// libavcodec's own lines (a broken slice, a missing reference) go into our
// log at debug level instead of stderr.
void av_log_to_ours(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    char line[256];
    std::vsnprintf(line, sizeof line, format, args);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    LOG_DEBUG(kTarget, "meddelande från avkodaren", ravlon_grund::log::field("text", text));
}

// libavcodec's tables of each picture, per macroblock: motion vectors of
// both lists (two 16-bit numbers for each 4 × 4 block), reference indices of
// both lists, its type and its QP.
constexpr std::uint64_t kPictureTableBytesPerMacroblock = 2 * 16 * 2 * 2 + 2 * 4 + 4 + 1;
// Its tables of a stream beside its pictures, per macroblock, as measured
// with 8 slice threads (the most we give it): some 20 MB at 7680 × 4320.
constexpr std::uint64_t kStreamTableBytesPerMacroblock = 160;

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t step) { return (value + step - 1) / step * step; }

constexpr std::uint8_t kIdrSlice = 5;  // NAL unit types
constexpr std::uint8_t kSps = 7;

bool is_420(int format) { return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P; }

// "4:4:4" for chroma_format_idc 3.
const char* chroma_text(std::uint64_t chroma_format) {
    static constexpr const char* kTexts[] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
    return chroma_format < std::size(kTexts) ? kTexts[chroma_format] : "okänd";
}

// libavcodec's own reading of a sequence, held to the bound before it
// allocates a picture of it: what gets past a reader that disagrees with it
// stops here. `opaque` is the decoder's state.
AVPixelFormat choose_format(AVCodecContext* context, const AVPixelFormat* offered);

VideoResult<AVCodecContext*> open_context(void* state) {
    const AVCodec* codec = av().find_decoder(AV_CODEC_ID_H264);
    if (!codec) return tl::unexpected(VideoError(VideoError::NoDecoder{ravlon_video::mf::Codec::H264}));
    AVCodecContext* context = av().alloc_context(codec);
    if (!context) return tl::unexpected(VideoError::failure("slut på minne"));
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->opaque = state;
    context->get_format = choose_format;
    // An SPS that decode_frame could not read is held to the same bound here,
    // before the decoder allocates its frames.
    context->max_pixels = static_cast<std::int64_t>(kMaxPicturePixels);
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, 8U));
    if (int rc = av().open(context, codec, nullptr); rc < 0) {
        av().free_context(&context);
        return tl::unexpected(failure("avkodaren gick inte att öppna", rc));
    }
    return context;
}

}  // namespace

std::uint64_t decoder_bytes(const ravlon_video::SequenceSize& size) {
    const std::uint64_t macroblocks = (size.width + 15) / 16 * ((size.height + 15) / 16);
    // Planes as its frame pool lays them out: rows a multiple of 128 bytes
    // (a chroma row of 64), 32 lines and 2 more for its motion compensation;
    // monochrome comes as 4:2:0.
    const std::uint64_t row = round_up(std::max<std::uint64_t>(size.width, 32), 128);
    const std::uint64_t lines = round_up(size.height, 32) + 2;
    // Both chroma planes together, in halves of the luma plane.
    const std::uint64_t chroma_halves = size.chroma_format == 3 ? 4 : size.chroma_format == 2 ? 2 : 1;
    const std::uint64_t sample = size.luma_bits > 8 || size.chroma_bits > 8 ? 2 : 1;
    const std::uint64_t picture =
        sample * row * lines * (2 + chroma_halves) / 2 + macroblocks * kPictureTableBytesPerMacroblock;
    // Its references, those held back for reordering, the one being decoded
    // and the one before it (put out, and kept to conceal errors with).
    const std::uint64_t pictures = size.reference_frames + size.reorder_frames + 2;
    return pictures * picture + macroblocks * kStreamTableBytesPerMacroblock;
}

Fit fits_a_screen(const ravlon_video::SequenceSize& size) {
    if (size.chroma_format > 1 || size.luma_bits != 8 || size.chroma_bits != 8) return Fit::FormNotShown;
    if (size.width > yta::kMaxSide || size.height > yta::kMaxSide || size.width * size.height > kMaxPicturePixels ||
        decoder_bytes(size) > kMaxDecoderBytes)
        return Fit::LargerThanAScreen;
    return Fit::Fits;
}

std::pair<std::uint32_t, std::uint32_t> shown_size(std::uint32_t width, std::uint32_t height,
                                                   const yta::ViewSize& fit) {
    if (fit.width == 0 || fit.height == 0 || (width <= fit.width && height <= fit.height)) return {width, height};
    // An even width: an odd last column would stay transparent.
    std::uint64_t w = 0, h = 0;
    if (std::uint64_t{width} * fit.height >= std::uint64_t{height} * fit.width) {
        w = std::max<std::uint64_t>(fit.width & ~1U, 2);
        h = (std::uint64_t{height} * w + width / 2) / width;
    } else {
        h = fit.height;
        w = ((std::uint64_t{width} * h + height / 2) / height) & ~std::uint64_t{1};
    }
    w = std::min<std::uint64_t>(std::max<std::uint64_t>(w, 2), width);
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1))};
}

struct H264Decoder::State {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::optional<Utformat> format;
    int coded_height = 0;
    int pixel_format = -1;
    std::vector<std::uint8_t> nv12;
    std::uint64_t sample_time = 0;
    ravlon_video::farg::BandPool pool;
    krympning::Shrinker shrinker;
    SequenceReader read = &ravlon_video::sequence_size;
    // What libavcodec's format callback refused in this call, and why.
    std::optional<std::pair<ravlon_video::SequenceSize, Fit>> refused_by_decoder;
    // Each kind of refusal is logged once: a sender could fill the uploaded log.
    bool oversize_logged = false;
    bool unreadable_logged = false;
    bool decoder_refusal_logged = false;
    bool form_logged = false;

    ~State() {
        av().frame_free(&frame);
        av().packet_free(&packet);
        av().free_context(&context);
    }

    // A fresh decoder in place of one that has gone wrong; the format stays
    // until the new one reports another.
    VideoResult<void> reopen() {
        auto fresh = open_context(this);
        if (!fresh) return tl::unexpected(fresh.error());
        av().free_context(&context);
        context = *fresh;
        return {};
    }

    // Feeds the packet; the last picture as RGBA when `convert`, and whether
    // the packet's own picture came out.
    struct Fed {
        std::optional<DecodedPicture> picture;
        bool own = false;
    };
    VideoResult<Fed> feed(bool convert, Conversion& conversion);

    // A new size or pixel format of the decoder's output is a stream change.
    VideoResult<void> follow_format() {
        const auto bredd = static_cast<std::uint32_t>(frame->width);
        const auto hojd = static_cast<std::uint32_t>(frame->height);
        const int coded = std::max(context->coded_height, frame->height);
        if (format && format->bredd == bredd && format->hojd == hojd && coded_height == coded &&
            pixel_format == frame->format)
            return {};
        if (!is_420(frame->format) || frame->width <= 0 || frame->height <= 0) {
            format.reset();
            pixel_format = frame->format;
            return tl::unexpected(VideoError::failure("avkodaren erbjuder inte NV12"));
        }
        Utformat f;
        f.bredd = bredd;
        f.hojd = hojd;
        f.stride = (static_cast<std::size_t>(bredd) + 1) & ~std::size_t{1};
        f.uv_offset = f.stride * static_cast<std::size_t>(coded);
        format = f;
        coded_height = coded;
        pixel_format = frame->format;
        LOG_DEBUG(kTarget, "avkodaren bytte utformat", ravlon_grund::log::field("format", format_debug(format)));
        return {};
    }

    // The NV12 buffer sized for `need` bytes; a buffer much larger than that is
    // given back, so one large picture does not keep its size for good.
    void size_nv12(std::size_t need) {
        nv12.resize(need);
        if (nv12.capacity() > 2 * need) nv12.shrink_to_fit();
    }

    // The frame into the NV12 buffer at the size it is shown within `fit`;
    // the layout it was written in.
    VideoResult<Utformat> pack(const std::optional<yta::ViewSize>& fit) {
        const Utformat& f = *format;
        if (f.bredd < 2)
            return tl::unexpected(
                VideoError::failure(fmt::format("bilden är för smal att visa: {}×{}", f.bredd, f.hojd)));
        const auto [w, h] = fit ? shown_size(f.bredd, f.hojd, *fit) : std::pair{f.bredd, f.hojd};
        if (w == f.bredd && h == f.hojd) {
            if (auto r = repack(); !r) return tl::unexpected(r.error());
            return f;
        }
        Utformat s;
        s.bredd = w;
        s.hojd = h;
        s.stride = (std::size_t{w} + 1) & ~std::size_t{1};
        s.uv_offset = s.stride * h;
        size_nv12(s.uv_offset + s.stride * ((h + 1) / 2));
        const auto plane = [&](int i) {
            return krympning::Plane{frame->data[i], static_cast<std::size_t>(frame->linesize[i])};
        };
        const krympning::Source source{plane(0), plane(1), plane(2), f.bredd, f.hojd};
        if (!shrinker.shrink(source, {nv12.data(), s.stride, s.uv_offset, w, h}, pool))
            return tl::unexpected(VideoError::failure(fmt::format("bilden gick inte att krympa till {}×{}", w, h)));
        return s;
    }

    // Interleaves the decoder's U and V planes behind its luma rows.
    VideoResult<void> repack() {
        const Utformat& f = *format;
        const std::size_t chroma_rows = (f.hojd + 1) / 2;
        const std::size_t chroma_width = (f.bredd + 1) / 2;
        size_nv12(f.uv_offset + f.stride * chroma_rows);
        if (nv12.size() < f.uv_offset + f.stride * chroma_rows || f.stride < f.bredd)
            return tl::unexpected(VideoError::failure("avkodad bild är för kort"));
        for (std::size_t r = 0; r < f.hojd; ++r)
            std::memcpy(nv12.data() + r * f.stride, frame->data[0] + r * static_cast<std::size_t>(frame->linesize[0]),
                        f.bredd);
        for (std::size_t r = 0; r < chroma_rows; ++r) {
            const std::uint8_t* u = frame->data[1] + r * static_cast<std::size_t>(frame->linesize[1]);
            const std::uint8_t* v = frame->data[2] + r * static_cast<std::size_t>(frame->linesize[2]);
            std::uint8_t* out = nv12.data() + f.uv_offset + r * f.stride;
            for (std::size_t c = 0; c < chroma_width; ++c) {
                out[2 * c] = u[c];
                out[2 * c + 1] = v[c];
            }
        }
        return {};
    }
};

H264Decoder::H264Decoder() = default;
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

const std::optional<Utformat>& H264Decoder::format() const { return state_->format; }
std::uint64_t H264Decoder::sample_time() const { return state_->sample_time; }

std::string format_debug(const std::optional<Utformat>& format) {
    if (!format) return "inget";
    return fmt::format("Utformat {{ bredd: {}, hojd: {}, stride: {}, uv_offset: {} }}", format->bredd, format->hojd,
                       format->stride, format->uv_offset);
}

VideoResult<H264Decoder> new_h264_decoder(SequenceReader read) {
    // There is no graphics-card decoder on this platform; say so once per
    // decoder, as the Windows build did when its device failed.
    if (std::getenv("RAVLON_INGEN_HARDVARUAVKODNING") == nullptr)
        LOG_DEBUG(kTarget, "grafikkortet avkodar inte, avkodar i mjukvara",
                  ravlon_grund::log::field("fel", "ingen grafikkortsavkodare på den här plattformen"));
    const auto& loaded = loaded_av();
    if (!loaded)
        return tl::unexpected(VideoError::failure(fmt::format("avkodaren saknas: {}", loaded.error().display())));
    static std::once_flag routed;
    std::call_once(routed, [] { av().log_set_callback(av_log_to_ours); });
    H264Decoder decoder;
    decoder.state_ = std::make_unique<H264Decoder::State>();
    auto& st = *decoder.state_;
    st.read = read;
    auto context = open_context(&st);
    if (!context) return tl::unexpected(context.error());
    st.context = *context;
    st.packet = av().packet_alloc();
    st.frame = av().frame_alloc();
    if (!st.packet || !st.frame) return tl::unexpected(VideoError::failure("slut på minne"));
    return decoder;
}

VideoResult<H264Decoder::State::Fed> H264Decoder::State::feed(bool convert, Conversion& conversion) {
    // The technician's screen is a live source without reordering: a picture
    // held back for a reordering window that a stream declared (or that the
    // decoder guessed) only makes every later one late.
    context->has_b_frames = 0;
    if (int rc = av().send_packet(context, packet); rc < 0 && rc != AVERROR(EAGAIN))
        return tl::unexpected(failure("avkodaren tog inte emot enheten", rc));
    Fed fed;
    for (;;) {
        const int rc = av().receive_frame(context, frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
        if (rc < 0) return tl::unexpected(failure("avkodningen misslyckades", rc));
        if (frame->pts == packet->pts) fed.own = true;
        auto followed = follow_format();
        if (!followed) {
            av().frame_unref(frame);
            return tl::unexpected(followed.error());
        }
        if (convert) {
            auto packed = pack(conversion.fit);
            av().frame_unref(frame);
            if (!packed) return tl::unexpected(packed.error());
            DecodedPicture p;
            p.bredd = packed->bredd;
            p.hojd = packed->hojd;
            p.source_width = format->bredd;
            p.source_height = format->hojd;
            p.rgba = fed.picture ? std::move(fed.picture->rgba) : std::move(conversion.buffer);
            auto converted = ravlon_video::farg::nv12_to_rgba_parallel(nv12, packed->stride, packed->uv_offset, p.bredd,
                                                                       p.hojd, p.rgba, pool);
            if (!converted) return tl::unexpected(VideoError::failure(converted.error().display()));
            fed.picture = std::move(p);
        } else {
            av().frame_unref(frame);
        }
    }
    return fed;
}

namespace {

// An SPS of the unit that is refused, if any: one that cannot be read whole,
// or what one asks for that is not decoded.
struct Refusal {
    std::size_t unreadable_bytes = 0;  // 0: readable
    ravlon_video::SequenceSize size;
    Fit fit = Fit::Fits;
};

std::optional<Refusal> refused_sequence(std::span<const std::uint8_t> bytes, SequenceReader read) {
    std::optional<Refusal> found;
    ravlon_video::for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) {
        if (found || (unit[0] & 0x1F) != kSps) return;
        if (auto size = read(unit); !size)
            found = Refusal{unit.size(), {}};
        else if (const Fit fit = fits_a_screen(*size); fit != Fit::Fits)
            found = Refusal{0, *size, fit};
    });
    return found;
}

// The error of a sequence that is not decoded; its line logged once per
// decoder and kind (`larger_line` for one larger than a screen).
VideoError not_decoded(H264Decoder::State& st, const ravlon_video::SequenceSize& size, Fit fit, const char* larger_line,
                       bool& larger_logged) {
    using ravlon_grund::log::field;
    if (fit == Fit::FormNotShown) {
        if (!std::exchange(st.form_logged, true))
            LOG_WARN(kTarget, "teknikerns bild är inte 8 bitar 4:2:0, avkodas inte",
                     field("kroma", chroma_text(size.chroma_format)), field("luma_bitar", size.luma_bits),
                     field("kroma_bitar", size.chroma_bits), field("bredd", size.width), field("hojd", size.height));
        return VideoError::failure(fmt::format("bilden är inte 8 bitar 4:2:0: {} med {}/{} bitar",
                                               chroma_text(size.chroma_format), size.luma_bits, size.chroma_bits));
    }
    if (!std::exchange(larger_logged, true))
        LOG_WARN(kTarget, larger_line, field("bredd", size.width), field("hojd", size.height),
                 field("referenser", size.reference_frames));
    return VideoError::failure(fmt::format("bilden är större än en skärm: {}×{}", size.width, size.height));
}

// A sequence as libavcodec reads it, its samples as `format` holds them.
ravlon_video::SequenceSize sequence_seen(const AVCodecContext& context, AVPixelFormat format) {
    ravlon_video::SequenceSize seen{static_cast<std::uint64_t>(std::max(context.coded_width, 0)),
                                    static_cast<std::uint64_t>(std::max(context.coded_height, 0)),
                                    static_cast<std::uint64_t>(std::max(context.refs, 0)), 0};
    if (const AVPixFmtDescriptor* form = av().pix_fmt_desc_get(format)) {
        const bool planes = form->nb_components >= 3;
        seen.chroma_format = !planes                                                ? 0
                             : form->log2_chroma_w == 1 && form->log2_chroma_h == 1 ? 1
                             : form->log2_chroma_w == 1 && form->log2_chroma_h == 0 ? 2
                             : form->log2_chroma_w == 0 && form->log2_chroma_h == 0 ? 3
                                                                                    : 4;
        seen.luma_bits = static_cast<std::uint64_t>(form->comp[0].depth);
        seen.chroma_bits = planes ? static_cast<std::uint64_t>(form->comp[1].depth) : seen.luma_bits;
    }
    return seen;
}

AVPixelFormat choose_format(AVCodecContext* context, const AVPixelFormat* offered) {
    auto& st = *static_cast<H264Decoder::State*>(context->opaque);
    // Our own pick from the list, never libavcodec's default: the software
    // format it would give is the last one offered.
    const AVPixelFormat* chosen = offered;
    while (*chosen != AV_PIX_FMT_NONE && !is_420(*chosen)) ++chosen;
    const AVPixelFormat* software = offered;
    while (software[0] != AV_PIX_FMT_NONE && software[1] != AV_PIX_FMT_NONE) ++software;
    const auto seen = sequence_seen(*context, *chosen != AV_PIX_FMT_NONE ? *chosen : *software);
    Fit fit = fits_a_screen(seen);
    if (fit == Fit::Fits && *chosen == AV_PIX_FMT_NONE) fit = Fit::FormNotShown;
    if (fit != Fit::Fits) {
        st.refused_by_decoder = std::pair(seen, fit);
        return AV_PIX_FMT_NONE;
    }
    return *chosen;
}

}  // namespace

VideoResult<std::optional<DecodedPicture>> decode_frame(H264Decoder& decoder, std::span<const std::uint8_t> bytes,
                                                        bool convert, Conversion conversion) {
    auto& st = *decoder.state_;
    st.sample_time += kSampleStep;
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return tl::unexpected(VideoError::failure("åtkomstenheten är för stor"));
    // Refused before the decoder sees it: it would allocate its frames first.
    if (const auto refused = refused_sequence(bytes, st.read)) {
        if (refused->unreadable_bytes == 0)
            return tl::unexpected(not_decoded(st, refused->size, refused->fit,
                                              "teknikerns bild är större än en skärm, avkodas inte",
                                              st.oversize_logged));
        if (!std::exchange(st.unreadable_logged, true))
            LOG_WARN(kTarget, "teknikerns SPS går inte att läsa hela, avkodas inte",
                     ravlon_grund::log::field("byte", refused->unreadable_bytes));
        return tl::unexpected(
            VideoError::failure(fmt::format("SPS:en går inte att läsa hela ({} byte)", refused->unreadable_bytes)));
    }
    av().packet_unref(st.packet);
    // libavcodec reads past the end of its input; give it a padded copy.
    if (int rc = av().new_packet(st.packet, static_cast<int>(bytes.size())); rc < 0)
        return tl::unexpected(failure("paketet gick inte att skapa", rc));
    if (!bytes.empty()) std::memcpy(st.packet->data, bytes.data(), bytes.size());
    st.packet->pts = static_cast<std::int64_t>(st.sample_time);
    const auto feed = [&]() -> VideoResult<H264Decoder::State::Fed> {
        st.refused_by_decoder.reset();
        auto fed = st.feed(convert, conversion);
        if (st.refused_by_decoder)
            return tl::unexpected(not_decoded(st, st.refused_by_decoder->first, st.refused_by_decoder->second,
                                              "avkodaren läste teknikerns bild som större än en skärm, avkodas inte",
                                              st.decoder_refusal_logged));
        return fed;
    };
    auto fed = feed();
    if (!fed) return tl::unexpected(fed.error());
    if (fed->own || !ravlon_video::contains_nal_type(bytes, kIdrSlice)) return std::move(fed->picture);
    // A keyframe that does not give its own picture at once means the
    // decoder's state is wrong (a picture it still waits to put in order, a
    // broken order count): no later keyframe would mend it. A fresh decoder
    // takes the keyframe again.
    LOG_DEBUG(kTarget, "nyckelbilden gav ingen bild, avkodaren byggs om");
    if (auto reopened = st.reopen(); !reopened) return tl::unexpected(reopened.error());
    auto again = feed();
    if (!again) return tl::unexpected(again.error());
    if (again->picture) return std::move(again->picture);
    return std::move(fed->picture);
}

}  // namespace ravlon_view::nv12
