/*
 * Parses one compound RTCP packet for the feedback about a single media source `ssrc`, returning
 * report blocks, NACKs and keyframe requests in packet order. read_feedback walks the packets
 * header by header and stops at the first malformed one. It hands each body to read_reports,
 * read_nack or fir_names according to the packet type. When a NackWindow is given, one Named
 * tracker is shared by every NACK in the compound packet, so a sequence number asked for twice is
 * wanted once and repeated after that. Without a window, each NACKed packet is only counted as
 * unsent.
 */
#include "ravlon_stream/rtcp.hpp"

#include <bit>

namespace ravlon_stream::rtcp {

namespace {

constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kTransportFeedback = 205;  // FMT 1: generic NACK
constexpr std::uint8_t kPayloadFeedback = 206;    // FMT 1: PLI, FMT 4: FIR
// One report block in an SR or RR: reporter SSRC, fraction and cumulative loss, highest sequence,
// jitter, last SR and delay since it.
constexpr std::size_t kReportBlock = 24;

// Big-endian reads; every caller's loop bound or size check keeps `at + 3` (or `at + 1` for u16)
// inside the span.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void read_reports(std::span<const std::uint8_t> body, std::size_t count, std::uint32_t ssrc,
                  std::vector<Feedback>& out) {
    // Takes at most `count` blocks and stops early when the body holds fewer whole 24-byte blocks
    // than the header claims, e.g. count 3 over a 60-byte body reads 2.
    for (std::size_t i = 0; i < count && (i + 1) * kReportBlock <= body.size(); ++i) {
        const auto block = body.subspan(i * kReportBlock, kReportBlock);
        // Blocks about other sources are skipped; only a block whose first word equals `ssrc`
        // becomes feedback.
        if (u32(block, 0) != ssrc) continue;
        ReceiverReport r;
        r.fraction_lost = block[4];
        // 24-bit signed count.
        const std::uint32_t lost = u32(block, 4) & 0xFFFFFF;
        // Sign-extends the 24-bit field: 0xFFFFFF gives -1 and 0x800000 gives -8388608, while
        // 0x7FFFFF stays positive.
        r.cumulative_lost =
            (lost & 0x800000) != 0 ? static_cast<std::int32_t>(lost) - 0x1000000 : static_cast<std::int32_t>(lost);
        r.highest_seq = u32(block, 8);
        r.jitter = u32(block, 12);
        r.last_sr = u32(block, 16);
        r.delay_since_sr = u32(block, 20);
        out.emplace_back(r);
    }
}

// The window's places already named in one compound packet.
class Named {
public:
    explicit Named(std::optional<NackWindow> window) : window_(window) {}
    const std::optional<NackWindow>& window() const { return window_; }
    // Whether `back` (1: the newest sent) is named for the first time.
    bool first(std::uint16_t back) {
        // Sized on first use, so a compound packet with no in-window NACK entry allocates nothing;
        // first() is only reached with the window set, and `back` must lie in 1..size.
        if (seen_.empty()) seen_.resize(window_->size);
        const bool was = seen_[back - 1U];
        seen_[back - 1U] = true;
        return !was;
    }

private:
    std::optional<NackWindow> window_;
    // Slot back - 1 is set once that place has been named, across all NACKs of the same compound
    // packet.
    std::vector<bool> seen_;
};

// One entry: the packet `pid` and, for each bit of `blp`, one of the 16 after.
void read_entry(std::uint16_t pid, std::uint16_t blp, Named& named, Nack& nack) {
    // Bit 0 is `pid` itself and bit i+1 is blp bit i, so one entry names up to 17 packets; blp
    // 0x0005 adds pid+1 and pid+3.
    const std::uint32_t bits = 1U | std::uint32_t{blp} << 1;  // bit i: pid + i
    const auto& window = named.window();
    if (!window) {
        nack.unsent += static_cast<std::size_t>(std::popcount(bits));
        return;
    }
    // How far the entry starts behind `next`, with the packets not sent yet
    // at 0 and above. An entry wholly outside the window is only counted.
    const int start = static_cast<std::int16_t>(static_cast<std::uint16_t>(pid - window->next));
    // The whole entry lies at or ahead of `next` without reaching the signed limit (start up to
    // 32751), so every named bit counts as unsent.
    if (start >= 0 && start + 16 <= 0x7FFF) {
        nack.unsent += static_cast<std::size_t>(std::popcount(bits));
        return;
    }
    // Even the entry's last place is more than `size` behind `next`, so all its bits fall before
    // the window.
    if (start + 16 < -int{window->size}) {
        nack.before += static_cast<std::size_t>(std::popcount(bits));
        return;
    }
    // Otherwise each set bit is judged alone; `rest &= rest - 1` clears the lowest set bit, so the
    // loop runs once per named packet.
    for (std::uint32_t rest = bits; rest != 0; rest &= rest - 1) {
        const auto seq = static_cast<std::uint16_t>(pid + std::countr_zero(rest));
        const int at = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - window->next));
        // With next 100 and size 50, `at` from -50 (back 50, the oldest kept) to -1 (back 1, the
        // newest sent) is inside the window; -51 or less is before it, 0 or more was never sent. A
        // place already named earlier in this compound packet counts as repeated.
        if (at >= 0) {
            ++nack.unsent;
        } else if (at < -int{window->size}) {
            ++nack.before;
        } else if (named.first(static_cast<std::uint16_t>(-at))) {
            nack.sequence_numbers.push_back(seq);
        } else {
            ++nack.repeated;
        }
    }
}

void read_nack(std::span<const std::uint8_t> fci, Named& named, std::vector<Feedback>& out) {
    Nack nack;
    // Reads whole 4-byte entries only, ignoring a trailing fragment; all entries add into one
    // Nack.
    for (std::size_t at = 0; at + 4 <= fci.size(); at += 4) read_entry(u16(fci, at), u16(fci, at + 2), named, nack);
    // Emitted only when named() is nonzero; the unsent, before and repeated tallies go out with
    // it.
    if (nack.named() != 0) out.emplace_back(std::move(nack));
}

bool fir_names(std::span<const std::uint8_t> fci, std::uint32_t ssrc) {
    // FIR entries are 8 bytes, the target SSRC first; any entry naming `ssrc` is enough.
    for (std::size_t at = 0; at + 8 <= fci.size(); at += 8) {
        if (u32(fci, at) == ssrc) return true;
    }
    return false;
}

}  // namespace

std::vector<Feedback> read_feedback(std::span<const std::uint8_t> packet, std::uint32_t ssrc,
                                    std::optional<NackWindow> window) {
    std::vector<Feedback> out;
    Named named(window);
    std::size_t at = 0;
    // Each packet needs a 4-byte header; a trailing fragment shorter than that ends the walk.
    while (at + 4 <= packet.size()) {
        const std::uint8_t first = packet[at];
        // The version field must be 2; anything else drops the rest of the buffer.
        if ((first >> 6) != 2) break;
        const std::uint8_t count = first & 0x1F;
        const std::uint8_t type = packet[at + 1];
        // The header length is in 32-bit words minus one: 7 means a 32-byte packet, header
        // included.
        const std::size_t length = (std::size_t{u16(packet, at + 2)} + 1) * 4;
        // A packet running past the buffer ends the walk rather than being read short.
        if (at + length > packet.size()) break;
        std::size_t body_length = length - 4;
        if ((first & 0x20) != 0) {  // padding: its count is the last byte
            const std::uint8_t pad = packet[at + length - 1];
            // The pad count must lie in 1..body_length; 0 or more than the body ends the walk.
            if (pad == 0 || pad > body_length) break;
            body_length -= pad;
        }
        const auto body = packet.subspan(at + 4, body_length);
        // Advancing before dispatch lets every branch below, and any unknown type, move on to the
        // next packet.
        at += length;
        if (type == kReceiverReport && body.size() >= 4) {
            // An RR body starts with the reporter's 4-byte SSRC; an SR carries 24 bytes of SSRC
            // and sender info first. Here `count` is the number of report blocks.
            read_reports(body.subspan(4), count, ssrc, out);
        } else if (type == kSenderReport && body.size() >= 24) {
            read_reports(body.subspan(24), count, ssrc, out);
        } else if ((type == kPayloadFeedback || type == kTransportFeedback) && body.size() >= 8) {
            // The feedback body is sender SSRC, media SSRC at offset 4, then the FCI; `count`
            // holds the FMT.
            const std::uint32_t media = u32(body, 4);
            const auto fci = body.subspan(8);
            // Generic NACK (205/1) and PLI (206/1) count only when aimed at our source; a PLI
            // gives KeyframeRequest{false}.
            if (type == kTransportFeedback && count == 1 && media == ssrc) read_nack(fci, named, out);
            if (type == kPayloadFeedback && count == 1 && media == ssrc) out.emplace_back(KeyframeRequest{false});
            // FIR names the source in its entries; the media field is 0.
            if (type == kPayloadFeedback && count == 4 && fir_names(fci, ssrc)) out.emplace_back(KeyframeRequest{true});
        }
    }
    return out;
}

}  // namespace ravlon_stream::rtcp
