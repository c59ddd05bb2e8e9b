#include "ravlon_stream/rtcp.hpp"

#include <string>

#include <gtest/gtest.h>

namespace rtcp = ravlon_stream::rtcp;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kOurs = 0x11223344;
constexpr std::uint32_t kOther = 0x55667788;
constexpr std::uint32_t kTech = 0x0A0B0C0D;

void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One RTCP packet: header with count/FMT and type, the length filled in.
Bytes packet(std::uint8_t count, std::uint8_t type, const Bytes& body) {
    Bytes b{static_cast<std::uint8_t>(0x80 | count), type};
    const auto words = static_cast<std::uint16_t>(body.size() / 4);
    b.push_back(static_cast<std::uint8_t>(words >> 8));
    b.push_back(static_cast<std::uint8_t>(words));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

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

Bytes rr(std::vector<Bytes> blocks) {
    Bytes body;
    put32(body, kTech);
    for (const auto& bl : blocks) body.insert(body.end(), bl.begin(), bl.end());
    return packet(static_cast<std::uint8_t>(blocks.size()), 201, body);
}

Bytes sr(std::vector<Bytes> blocks) {
    Bytes body;
    put32(body, kTech);
    for (int i = 0; i < 5; ++i) put32(body, 0);  // NTP, RTP time, counts
    for (const auto& bl : blocks) body.insert(body.end(), bl.begin(), bl.end());
    return packet(static_cast<std::uint8_t>(blocks.size()), 200, body);
}

Bytes pli(std::uint32_t media) {
    Bytes body;
    put32(body, kTech);
    put32(body, media);
    return packet(1, 206, body);
}

Bytes fir(std::uint32_t named) {
    Bytes body;
    put32(body, kTech);
    put32(body, 0);
    put32(body, named);
    put32(body, 0x07000000);  // sequence 7
    return packet(4, 206, body);
}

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
    truncated.resize(truncated.size() - 3);
    Bytes not_v2 = pli(kOurs);
    not_v2[0] = 0x41;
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
        EXPECT_EQ(rtcp::read_feedback(row.bytes, kOurs), row.want) << row.name;
    }
}

}  // namespace
