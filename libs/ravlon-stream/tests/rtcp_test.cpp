/*
 * Builds RTCP packets byte by byte and checks what rtcp::read_feedback draws from them for one
 * SSRC: keyframe requests from PLI and FIR, receiver reports from RR and SR blocks, and NACKs
 * sorted against a window of recently sent numbers. The small builders below each make one packet,
 * and join turns several into a compound. Each row compares the whole returned vector with the
 * expected Feedback values, which come in packet order. The second table checks how the NACKed
 * numbers are split into listed, before, unsent and repeated.
 */
#include "ravlon_stream/rtcp.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace ravlon_stream::rtcp {
// A NACK as the numbers listed and the counts, for a failure's message.
void PrintTo(const Nack& n, std::ostream* os) {
    *os << "Nack{" << n.sequence_numbers.size() << " listed";
    if (!n.sequence_numbers.empty()) *os << " from " << n.sequence_numbers.front();
    *os << ", before " << n.before << ", unsent " << n.unsent << ", repeated " << n.repeated << "}";
}
}  // namespace ravlon_stream::rtcp

namespace rtcp = ravlon_stream::rtcp;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kOurs = 0x11223344;
constexpr std::uint32_t kOther = 0x55667788;
constexpr std::uint32_t kTech = 0x0A0B0C0D;

// Writes the word big-endian, most significant byte first, which is RTCP's wire order.
void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One RTCP packet: header with count/FMT and type, the length filled in.
Bytes packet(std::uint8_t count, std::uint8_t type, const Bytes& body) {
    // 0x80 puts version 2 in the top two bits; the count or FMT goes in the low five bits.
    Bytes b{static_cast<std::uint8_t>(0x80 | count), type};
    // The length field counts 32-bit words minus one. The header is the word left out, so the
    // body's word count is exactly that value, and every builder here appends whole words.
    const auto words = static_cast<std::uint16_t>(body.size() / 4);
    b.push_back(static_cast<std::uint8_t>(words >> 8));
    b.push_back(static_cast<std::uint8_t>(words));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A 24-byte report block. The loss count is masked to 24 bits and shares its word with the
// fraction, which sits in the top byte.
Bytes report_block(std::uint32_t ssrc, std::uint8_t fraction, std::uint32_t lost24, std::uint32_t jitter) {
    Bytes b;
    put32(b, ssrc);
    put32(b, std::uint32_t{fraction} << 24 | (lost24 & 0xFFFFFF));
    put32(b, 70000);  // highest sequence
    put32(b, jitter);
    put32(b, 0xAABBCCDD);  // last SR
    put32(b, 65536);       // one second since it
    return b;
}

// Sender SSRC kTech comes first, then the blocks. The header's count is the number of blocks, and
// 201 is RR.
Bytes rr(std::vector<Bytes> blocks) {
    Bytes body;
    put32(body, kTech);
    for (const auto& bl : blocks) body.insert(body.end(), bl.begin(), bl.end());
    return packet(static_cast<std::uint8_t>(blocks.size()), 201, body);
}

// Like rr but with type 200, and with the five sender-info words between the SSRC and the blocks.
Bytes sr(std::vector<Bytes> blocks) {
    Bytes body;
    put32(body, kTech);
    for (int i = 0; i < 5; ++i) put32(body, 0);  // NTP, RTP time, counts
    for (const auto& bl : blocks) body.insert(body.end(), bl.begin(), bl.end());
    return packet(static_cast<std::uint8_t>(blocks.size()), 200, body);
}

// Payload-specific feedback (206) with FMT 1: the sender SSRC, then the media SSRC.
Bytes pli(std::uint32_t media) {
    Bytes body;
    put32(body, kTech);
    put32(body, media);
    return packet(1, 206, body);
}

// FMT 4 leaves the media SSRC at 0 and names the track in the FCI. The table's rows show that the
// match is made on this FCI SSRC.
Bytes fir(std::uint32_t named) {
    Bytes body;
    put32(body, kTech);
    put32(body, 0);
    put32(body, named);
    put32(body, 0x07000000);  // sequence 7
    return packet(4, 206, body);
}

// Generic NACK (205, FMT 1). Each entry holds the packet ID in its high half and, in its low half,
// a bitmask of the 16 numbers that follow it.
Bytes nack(std::uint32_t media, std::vector<std::pair<std::uint16_t, std::uint16_t>> entries) {
    Bytes body;
    put32(body, kTech);
    put32(body, media);
    for (auto [pid, blp] : entries) put32(body, std::uint32_t{pid} << 16 | blp);
    return packet(1, 205, body);
}

Bytes join(std::vector<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The report read_feedback should give for a report_block, with the fixed highest sequence, last
// SR and delay that report_block writes.
rtcp::ReceiverReport report(std::uint8_t fraction, std::int32_t lost, std::uint32_t jitter) {
    return {fraction, lost, 70000, jitter, 0xAABBCCDD, 65536};
}

TEST(RtcpFeedback, Table) {
    struct Row {
        std::string name;
        Bytes bytes;
        std::vector<rtcp::Feedback> want;
    };
    Bytes truncated = join({pli(kOurs), rr({report_block(kOurs, 1, 1, 1)})});
    // Dropping three bytes leaves the RR's length claiming more than is there, while the PLI
    // before it stays whole.
    truncated.resize(truncated.size() - 3);
    Bytes not_v2 = pli(kOurs);
    // 0x41 keeps count 1 but puts 1 in the version bits.
    not_v2[0] = 0x41;
    // 0xFFFFFF read as a signed 24-bit count is -1, which is why that row expects a loss of -1.
    const std::vector<Row> rows = {
        {"PLI for our track", pli(kOurs), {rtcp::KeyframeRequest{false}}},
        {"PLI for another track", pli(kOther), {}},
        {"FIR naming our track", fir(kOurs), {rtcp::KeyframeRequest{true}}},
        {"FIR naming another", fir(kOther), {}},
        {"RR block for us among others",
         rr({report_block(kOther, 200, 9, 9), report_block(kOurs, 64, 12, 300)}),
         {report(64, 12, 300)}},
        {"RR with a negative cumulative loss", rr({report_block(kOurs, 0, 0xFFFFFF, 0)}), {report(0, -1, 0)}},
        {"SR carries report blocks too", sr({report_block(kOurs, 26, 3, 5)}), {report(26, 3, 5)}},
        {"NACK with a bitmask", nack(kOurs, {{100, 0b101}, {65535, 0b1}}), {rtcp::Nack{{100, 101, 103, 65535, 0}}}},
        {"NACK for another track", nack(kOther, {{5, 0}}), {}},
        {"compound in order: PLI, RR, NACK",
         join({pli(kOurs), rr({report_block(kOurs, 10, 1, 2)}), nack(kOurs, {{7, 0}})}),
         {rtcp::KeyframeRequest{false}, report(10, 1, 2), rtcp::Nack{{7}}}},
        {"a cut packet keeps what came before", truncated, {rtcp::KeyframeRequest{false}}},
        {"not version 2", not_v2, {}},
        {"empty", {}, {}},
    };
    for (const auto& row : rows) {
        // Window {104, 128} covers the 128 numbers from 65512 through 103. So 100 plus bitmask
        // 0b101 (giving 101 and 103), and 65535 plus bit 0 (wrapping to 0), are all listed.
        EXPECT_EQ(rtcp::read_feedback(row.bytes, kOurs, rtcp::NackWindow{104, 128}), row.want) << row.name;
    }
}

// Entries from 0 upward, each naming 17 packets, round all 65,536 numbers
// and 16 more.
Bytes nack_all() {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
    // The pid runs from 0 to 65535 in steps of 17, giving 3856 entries. Each entry names 17
    // numbers, and the last one, from 65535, wraps round to name 0 through 15 a second time.
    for (std::uint32_t pid = 0; pid < 65536; pid += 17) entries.emplace_back(static_cast<std::uint16_t>(pid), 0xFFFF);
    return nack(kOurs, entries);
}

rtcp::Nack listed(std::uint16_t first, std::size_t count, std::size_t before, std::size_t unsent,
                  std::size_t repeated) {
    // Aggregate order: the listed numbers, then the before, unsent and repeated counts.
    rtcp::Nack n{{}, before, unsent, repeated};
    // The cast wraps, so listed(65530, 17, ...) runs 65530 to 65535 and then 0 to 10.
    for (std::size_t i = 0; i < count; ++i) n.sequence_numbers.push_back(static_cast<std::uint16_t>(first + i));
    return n;
}

// Only numbers inside the window are listed, once in a packet however often
// it names them; the rest are counted.
TEST(RtcpFeedback, NacksListOnlyTheWindow) {
    struct Row {
        std::string name;
        Bytes bytes;
        std::optional<rtcp::NackWindow> window;
        std::vector<rtcp::Feedback> want;
    };
    // This window lists 872 through 999, and 1000 onward counts as not yet sent.
    const rtcp::NackWindow window{1000, 128};
    // Of all numbers round 1000: 32,768 from 1000 on not sent, the window's
    // 128, and 32,640 older; the 16 named twice (0 to 15) are older too.
    const std::vector<Row> rows = {
        {"every number, four times over: the window's once",
         join({nack_all(), nack_all(), nack_all(), nack_all()}),
         window,
         {listed(872, 128, 32656, 32768, 0), listed(0, 0, 32656, 32768, 128), listed(0, 0, 32656, 32768, 128),
          listed(0, 0, 32656, 32768, 128)}},
        {"an entry across the window's oldest edge", nack(kOurs, {{870, 0xFFFF}}), window, {listed(872, 15, 2, 0, 0)}},
        {"an entry across the newest", nack(kOurs, {{990, 0xFFFF}}), window, {listed(990, 10, 0, 7, 0)}},
        {"a window through 0", nack(kOurs, {{65530, 0xFFFF}}), rtcp::NackWindow{50, 128}, {listed(65530, 17, 0, 0, 0)}},
        {"a number twice", nack(kOurs, {{999, 0}, {998, 0b1}}), window, {rtcp::Nack{{999, 998}, 0, 0, 1}}},
        {"nothing sent yet", nack(kOurs, {{5, 0b11}}), std::nullopt, {listed(0, 0, 0, 3, 0)}},
    };
    // {870, 0xFFFF} names 870 to 886: two fall before 872 and 15 are listed. {990, 0xFFFF} lists
    // 990 to 999 and counts 1000 to 1006 as unsent. With no window, 5, 6 and 7 all count as
    // unsent. In the four-fold compound, later packets list none of the window again and count all
    // 128 as repeated, so repeats are tracked across the packets of one call. Outside numbers
    // named twice stay in before: 32,640 + 16.
    for (const auto& row : rows) EXPECT_EQ(rtcp::read_feedback(row.bytes, kOurs, row.window), row.want) << row.name;
}

}  // namespace
