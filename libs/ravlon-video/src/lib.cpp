#include "ravlon_video/lib.hpp"

#include <cstring>

namespace ravlon_video {

std::size_t next_unit_start(std::span<const std::uint8_t> bytes, std::size_t from) {
    // The first 00 00 01 at j ≥ from is the first 01 at p ≥ from + 2 behind two zeros.
    const std::size_t n = bytes.size();
    const std::uint8_t* b = bytes.data();
    for (std::size_t p = from + 2; p < n;) {
        const void* hit = std::memchr(b + p, 1, n - p);
        if (hit == nullptr) break;
        p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - b);
        if (b[p - 1] == 0 && b[p - 2] == 0) return p + 1;
        ++p;
    }
    return kNoUnit;
}

std::vector<std::span<const std::uint8_t>> nal_units(std::span<const std::uint8_t> bytes) {
    std::vector<std::span<const std::uint8_t>> units;
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) { units.push_back(unit); });
    return units;
}

bool extract_parameter_sets_into(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
    bool has_sps = false;
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) { has_sps = has_sps || (unit[0] & 0x1F) == 7; });
    if (!has_sps) return false;
    out.clear();
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) {
        const std::uint8_t type = unit[0] & 0x1F;
        if (type != 7 && type != 8) return;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    });
    return true;
}

std::optional<std::vector<std::uint8_t>> extract_parameter_sets(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    if (!extract_parameter_sets_into(bytes, out)) return std::nullopt;
    return out;
}

bool contains_nal_type(std::span<const std::uint8_t> bytes, std::uint8_t type) {
    bool found = false;
    for_each_nal_unit(bytes, [&](std::span<const std::uint8_t> unit) { found = found || (unit[0] & 0x1F) == type; });
    return found;
}

namespace {

// The largest Exp-Golomb value libavcodec's short reading takes (12 leading
// zeros); a longer code in a field it reads that way would put its reading
// out of step with ours.
constexpr std::uint64_t kMaxShortCode = 8190;
constexpr std::int64_t kMaxShortSigned = 4095;
// The largest value of its 9-bit table, which it reads the id and the HRD's
// buffer count with.
constexpr std::uint64_t kMaxShortestCode = 30;

// Bits of an SPS's payload, emulation prevention bytes (00 00 03) skipped. A
// read past the end or of a value out of its range spoils the reader: every
// later read gives 0 and ok() stays false.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> payload) : bytes_(payload) {}

    bool ok() const { return ok_; }
    void refuse() { ok_ = false; }

    std::uint64_t u(unsigned n) {
        std::uint64_t out = 0;
        for (unsigned i = 0; i < n && ok_; ++i) out = (out << 1) | next_bit();
        return ok_ ? out : 0;
    }
    bool flag() { return u(1) != 0; }
    // Exp-Golomb, unsigned, at most `max`.
    std::uint64_t ue(std::uint64_t max) {
        unsigned zeros = 0;
        while (ok_ && next_bit() == 0)
            if (++zeros >= 32) refuse();
        const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + u(zeros);
        if (!ok_ || value > max) refuse();
        return ok_ ? value : 0;
    }
    // Exp-Golomb, signed, within [lo, hi].
    std::int64_t se(std::int64_t lo, std::int64_t hi) {
        const std::uint64_t v = ue(kMaxShortCode);
        const std::int64_t value =
            (v & 1U) != 0 ? static_cast<std::int64_t>((v + 1) / 2) : -static_cast<std::int64_t>(v / 2);
        if (value < lo || value > hi) refuse();
        return ok_ ? value : 0;
    }
    // The stop bit, then only zeros to the end.
    bool at_trailing_bits() {
        if (!ok_ || next_bit() != 1 || !ok_) return false;
        while (pos_ < bytes_.size() || bit_ > 0)
            if (next_bit() != 0) return false;
        return true;
    }

private:
    unsigned next_bit() {
        if (bit_ == 0 && !next_byte()) {
            refuse();
            return 0;
        }
        --bit_;
        return (byte_ >> bit_) & 1U;
    }
    bool next_byte() {
        if (pos_ < bytes_.size() && zeros_ >= 2 && bytes_[pos_] == 3) {
            zeros_ = 0;
            ++pos_;
        }
        if (pos_ >= bytes_.size()) return false;
        byte_ = bytes_[pos_++];
        zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
        bit_ = 8;
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    unsigned zeros_ = 0;
    unsigned byte_ = 0;
    unsigned bit_ = 0;
    bool ok_ = true;
};

// The profiles whose SPS carries chroma format, bit depths and scaling lists,
// as libavcodec 5.1 (the one this program loads) lists them: 144 (the old
// High 4:4:4) in, 134, 135 and 139 out.
bool has_chroma_fields(std::uint64_t profile) {
    for (std::uint64_t p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 144})
        if (profile == p) return true;
    return false;
}

void skip_scaling_list(BitReader& r, int size) {
    std::int64_t last = 8, next = 8;
    for (int j = 0; j < size && next != 0; ++j) {
        next = (last + r.se(-128, 127) + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// From chroma_format_idc to the last scaling list, into `size`.
void read_chroma_fields(BitReader& r, SequenceSize& size) {
    size.chroma_format = r.ue(3);
    if (size.chroma_format == 3 && r.flag()) r.refuse();  // separate colour planes: libavcodec decodes none
    size.luma_bits = 8 + r.ue(6);
    size.chroma_bits = 8 + r.ue(6);
    if (size.luma_bits != size.chroma_bits) r.refuse();  // libavcodec refuses it
    r.flag();                                            // transform bypass
    if (r.flag())
        for (int i = 0; i < (size.chroma_format != 3 ? 8 : 12); ++i)
            if (r.flag()) skip_scaling_list(r, i < 6 ? 16 : 64);
}

void read_picture_order(BitReader& r) {
    const std::uint64_t type = r.ue(2);
    if (type == 0) {
        r.ue(12);
    } else if (type == 1) {
        r.flag();
        r.se(-kMaxShortSigned, kMaxShortSigned);
        r.se(-kMaxShortSigned, kMaxShortSigned);
        const std::uint64_t cycle = r.ue(255);
        for (std::uint64_t i = 0; i < cycle && r.ok(); ++i) r.se(-kMaxShortSigned, kMaxShortSigned);
    }
}

void read_cropping(BitReader& r, bool frames_only, const SequenceSize& size) {
    const std::uint64_t chroma = size.chroma_format;
    const std::uint64_t step_x = chroma == 1 || chroma == 2 ? 2 : 1;
    const std::uint64_t step_y = (frames_only ? 1 : 2) * (chroma == 1 ? 2 : 1);
    const std::uint64_t left = r.ue(kMaxShortCode), right = r.ue(kMaxShortCode);
    const std::uint64_t top = r.ue(kMaxShortCode), bottom = r.ue(kMaxShortCode);
    if ((left + right) * step_x >= size.width || (top + bottom) * step_y >= size.height) r.refuse();
}

void read_hrd(BitReader& r) {
    const std::uint64_t count = r.ue(kMaxShortestCode) + 1;
    r.u(8);  // bit rate and buffer size scales
    for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
        r.ue(0xFFFF'FFFE);
        r.ue(0xFFFF'FFFE);
        r.flag();
    }
    r.u(20);  // four delay lengths
}

// The VUI; the pictures held back for reordering.
std::uint64_t read_vui(BitReader& r) {
    constexpr std::uint64_t kExtendedSar = 255;
    if (r.flag()) {
        const std::uint64_t aspect = r.u(8);
        if (aspect == kExtendedSar)
            r.u(32);
        else if (aspect > 16)
            r.refuse();  // libavcodec 5.1 refuses the SPS
    }
    if (r.flag()) r.flag();  // overscan
    if (r.flag()) {          // video signal type
        r.u(4);
        if (r.flag()) r.u(24);  // colour description
    }
    if (r.flag()) {  // chroma sample locations
        r.ue(5);
        r.ue(5);
    }
    if (r.flag()) {  // timing
        if (r.u(32) == 0 || r.u(32) == 0) r.refuse();
        r.flag();
    }
    const bool nal_hrd = r.flag();
    if (nal_hrd) read_hrd(r);
    const bool vcl_hrd = r.flag();
    if (vcl_hrd) read_hrd(r);
    if (nal_hrd || vcl_hrd) r.flag();  // low delay
    r.flag();                          // picture structure
    if (!r.flag()) return 0;           // no bitstream restriction
    r.flag();
    r.ue(16);  // bytes per picture
    r.ue(16);  // bits per macroblock
    r.ue(16);  // motion vector lengths
    r.ue(16);
    const std::uint64_t reorder = r.ue(16);
    r.ue(16);  // decoded picture buffering
    return reorder;
}

}  // namespace

std::optional<SequenceSize> sequence_size(std::span<const std::uint8_t> sps) {
    if (sps.empty() || (sps[0] & 0x1F) != 7) return std::nullopt;
    BitReader r(sps.subspan(1));
    const std::uint64_t profile = r.u(8);
    r.u(16);                 // constraints, level
    r.ue(kMaxShortestCode);  // id
    SequenceSize size;
    if (has_chroma_fields(profile)) read_chroma_fields(r, size);
    r.ue(12);  // log2_max_frame_num − 4
    read_picture_order(r);
    size.reference_frames = r.ue(16);
    r.flag();  // gaps in frame numbers
    const std::uint64_t width_mbs = r.ue(kMaxShortCode) + 1;
    const std::uint64_t height_units = r.ue(kMaxShortCode) + 1;
    const bool frames_only = r.flag();
    if (!frames_only) r.flag();  // macroblock-adaptive frames and fields
    r.flag();                    // direct 8×8 inference
    size.width = width_mbs * 16;
    size.height = height_units * 16 * (frames_only ? 1 : 2);
    if (r.flag()) read_cropping(r, frames_only, size);
    if (r.flag()) size.reorder_frames = read_vui(r);
    if (!r.at_trailing_bits() || !r.ok()) return std::nullopt;
    return size;
}

}  // namespace ravlon_video
