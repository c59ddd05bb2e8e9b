#include "ravlon_stream/rtcp.hpp"

namespace ravlon_stream::rtcp {

namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kTransportFeedback = 205;  // FMT 1: generic NACK
constexpr std::uint8_t kPayloadFeedback = 206;    // FMT 1: PLI, FMT 4: FIR
constexpr std::size_t kReportBlock = 24;

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void read_reports(std::span<const std::uint8_t> body, std::size_t count, std::uint32_t ssrc,
                  std::vector<Feedback>& out) {
    for (std::size_t i = 0; i < count && (i + 1) * kReportBlock <= body.size(); ++i) {
        const auto block = body.subspan(i * kReportBlock, kReportBlock);
        if (u32(block, 0) != ssrc) continue;
        ReceiverReport r;
        r.fraction_lost = block[4];
        // 24-bit signed count.
        const std::uint32_t lost = u32(block, 4) & 0xFFFFFF;
        r.cumulative_lost =
            (lost & 0x800000) != 0 ? static_cast<std::int32_t>(lost) - 0x1000000 : static_cast<std::int32_t>(lost);
        r.highest_seq = u32(block, 8);
        r.jitter = u32(block, 12);
        r.last_sr = u32(block, 16);
        r.delay_since_sr = u32(block, 20);
        out.emplace_back(r);
    }
}

void read_nack(std::span<const std::uint8_t> fci, std::vector<Feedback>& out) {
    Nack nack;
    for (std::size_t at = 0; at + 4 <= fci.size(); at += 4) {
        const std::uint16_t pid = u16(fci, at);
        const std::uint16_t blp = u16(fci, at + 2);
        nack.sequence_numbers.push_back(pid);
        for (unsigned bit = 0; bit < 16; ++bit) {
            if ((blp >> bit) & 1U) nack.sequence_numbers.push_back(static_cast<std::uint16_t>(pid + bit + 1));
        }
    }
    if (!nack.sequence_numbers.empty()) out.emplace_back(std::move(nack));
}

bool fir_names(std::span<const std::uint8_t> fci, std::uint32_t ssrc) {
    for (std::size_t at = 0; at + 8 <= fci.size(); at += 8) {
        if (u32(fci, at) == ssrc) return true;
    }
    return false;
}

}  // namespace

std::vector<Feedback> read_feedback(std::span<const std::uint8_t> packet, std::uint32_t ssrc) {
    std::vector<Feedback> out;
    std::size_t at = 0;
    while (at + 4 <= packet.size()) {
        const std::uint8_t first = packet[at];
        if ((first >> 6) != 2) break;
        const std::uint8_t count = first & 0x1F;
        const std::uint8_t type = packet[at + 1];
        const std::size_t length = (std::size_t{u16(packet, at + 2)} + 1) * 4;
        if (at + length > packet.size()) break;
        std::size_t body_length = length - 4;
        if ((first & 0x20) != 0) {  // padding: its count is the last byte
            const std::uint8_t pad = packet[at + length - 1];
            if (pad == 0 || pad > body_length) break;
            body_length -= pad;
        }
        const auto body = packet.subspan(at + 4, body_length);
        at += length;
        if (type == kReceiverReport && body.size() >= 4) {
            read_reports(body.subspan(4), count, ssrc, out);
        } else if (type == kSenderReport && body.size() >= 24) {
            read_reports(body.subspan(24), count, ssrc, out);
        } else if ((type == kPayloadFeedback || type == kTransportFeedback) && body.size() >= 8) {
            const std::uint32_t media = u32(body, 4);
            const auto fci = body.subspan(8);
            if (type == kTransportFeedback && count == 1 && media == ssrc) read_nack(fci, out);
            if (type == kPayloadFeedback && count == 1 && media == ssrc) out.emplace_back(KeyframeRequest{false});
            // FIR names the source in its entries; the media field is 0.
            if (type == kPayloadFeedback && count == 4 && fir_names(fci, ssrc)) out.emplace_back(KeyframeRequest{true});
        }
    }
    return out;
}

}  // namespace ravlon_stream::rtcp
