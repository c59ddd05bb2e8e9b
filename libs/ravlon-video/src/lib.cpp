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

// Bits of an SPS's payload, emulation prevention bytes (00 00 03) skipped.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> payload) : bytes_(payload) {}

    bool bit(std::uint64_t& out) {
        if (bit_ == 0 && !next_byte()) return false;
        --bit_;
        out = (byte_ >> bit_) & 1U;
        return true;
    }
    bool bits(unsigned n, std::uint64_t& out) {
        out = 0;
        for (unsigned i = 0; i < n; ++i) {
            std::uint64_t b = 0;
            if (!bit(b)) return false;
            out = (out << 1) | b;
        }
        return true;
    }
    // Exp-Golomb, unsigned; 32 leading zeros or more is no value a stream has.
    bool ue(std::uint64_t& out) {
        unsigned zeros = 0;
        for (std::uint64_t b = 0; bit(b) && b == 0;) {
            if (++zeros >= 32) return false;
        }
        if (at_end_) return false;
        std::uint64_t rest = 0;
        if (!bits(zeros, rest)) return false;
        out = (std::uint64_t{1} << zeros) - 1 + rest;
        return true;
    }
    bool se(std::int64_t& out) {
        std::uint64_t v = 0;
        if (!ue(v)) return false;
        out = (v & 1U) != 0 ? static_cast<std::int64_t>((v + 1) / 2) : -static_cast<std::int64_t>(v / 2);
        return true;
    }

private:
    bool next_byte() {
        if (pos_ >= bytes_.size()) {
            at_end_ = true;
            return false;
        }
        if (zeros_ >= 2 && bytes_[pos_] == 3) {
            zeros_ = 0;
            if (++pos_ >= bytes_.size()) {
                at_end_ = true;
                return false;
            }
        }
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
    bool at_end_ = false;
};

// The profiles whose SPS carries chroma format, bit depths and scaling lists.
bool has_chroma_fields(std::uint64_t profile) {
    for (std::uint64_t p : {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135})
        if (profile == p) return true;
    return false;
}

bool skip_scaling_list(BitReader& r, int size) {
    std::int64_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            std::int64_t delta = 0;
            if (!r.se(delta)) return false;
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
    return true;
}

// From chroma_format_idc to the last scaling list.
bool skip_chroma_fields(BitReader& r) {
    std::uint64_t chroma = 0, v = 0;
    if (!r.ue(chroma)) return false;
    if (chroma == 3 && !r.bit(v)) return false;
    if (!r.ue(v) || !r.ue(v) || !r.bit(v)) return false;  // bit depths, qpprime flag
    std::uint64_t matrices = 0;
    if (!r.bit(matrices)) return false;
    if (matrices == 0) return true;
    for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i) {
        std::uint64_t present = 0;
        if (!r.bit(present)) return false;
        if (present != 0 && !skip_scaling_list(r, i < 6 ? 16 : 64)) return false;
    }
    return true;
}

bool skip_picture_order(BitReader& r) {
    std::uint64_t type = 0, v = 0;
    std::int64_t s = 0;
    if (!r.ue(type)) return false;
    if (type == 0) return r.ue(v);
    if (type != 1) return true;
    std::uint64_t cycle = 0;
    if (!r.bit(v) || !r.se(s) || !r.se(s) || !r.ue(cycle) || cycle > 255) return false;
    for (std::uint64_t i = 0; i < cycle; ++i)
        if (!r.se(s)) return false;
    return true;
}

}  // namespace

std::optional<SequenceSize> sequence_size(std::span<const std::uint8_t> sps) {
    if (sps.empty() || (sps[0] & 0x1F) != 7) return std::nullopt;
    BitReader r(sps.subspan(1));
    std::uint64_t profile = 0, v = 0;
    if (!r.bits(8, profile) || !r.bits(16, v) || !r.ue(v)) return std::nullopt;  // constraints, level, id
    if (has_chroma_fields(profile) && !skip_chroma_fields(r)) return std::nullopt;
    if (!r.ue(v) || !skip_picture_order(r)) return std::nullopt;  // log2_max_frame_num first
    SequenceSize size;
    std::uint64_t width_mbs = 0, height_units = 0, frames_only = 0;
    if (!r.ue(size.reference_frames) || !r.bit(v) || !r.ue(width_mbs) || !r.ue(height_units) || !r.bit(frames_only))
        return std::nullopt;
    size.width = (width_mbs + 1) * 16;
    size.height = (height_units + 1) * 16 * (frames_only != 0 ? 1 : 2);
    return size;
}

}  // namespace ravlon_video
