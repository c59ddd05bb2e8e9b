#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "ravlon_transport/webrtc/webrtc.hpp"

#include "../src/webrtc/webrtc_kallor.hpp"
#include "gst_matning.hpp"
#include "rtcp_paket.hpp"

namespace {

using ravlon_stream::rtcp::NackWindow;
using ravlon_transport::testing::all_lost;
using ravlon_transport::testing::Bytes;
using ravlon_transport::testing::description;
using ravlon_transport::testing::feedback;
using ravlon_transport::testing::fir;
using ravlon_transport::testing::joined;
using ravlon_transport::testing::nack;
using ravlon_transport::testing::packet;
using ravlon_transport::testing::pli;
using ravlon_transport::testing::put32;
using ravlon_transport::testing::report;
using ravlon_transport::testing::rtp;
using ravlon_transport::testing::srtcp;
using ravlon_transport::testing::Ssrcs;
using ravlon_transport::testing::transport_wide;
using ravlon_transport::webrtc::kRepeatWindow;
using ravlon_transport::webrtc::detail::Answerable;
using ravlon_transport::webrtc::detail::guard_sources;
using ravlon_transport::webrtc::detail::kCnames;
using ravlon_transport::webrtc::detail::kLargestRtcp;
using ravlon_transport::webrtc::detail::kNamedSources;
using ravlon_transport::webrtc::detail::kUnnamedSources;
using ravlon_transport::webrtc::detail::named_sources;
using ravlon_transport::webrtc::detail::protected_sources;
using ravlon_transport::webrtc::detail::read_rtcp;
using ravlon_transport::webrtc::detail::SourceAdmission;

constexpr std::uint32_t kNamed = 0x11111111, kRtx = 0x22222222, kOurs = 0x0a0b0c0d;
const Ssrcs kSending{kOurs};

TEST(Kallor, ProtectedSourcesAreReadAsTheDecoderReadsThem) {
    Bytes short_rtp = rtp(kNamed);
    short_rtp.resize(11);
    Bytes lying_contributors = rtp(kNamed);
    lying_contributors[0] = 0x8f;  // 15 contributors in a 16-byte packet
    Bytes long_extension = rtp(kNamed);
    long_extension[0] |= 0x10;
    Bytes marker_72 = rtp(kNamed);
    marker_72[1] = 0x48;  // payload type 72: RTCP's range, read as RTCP
    Bytes bye{0x81, 203, 0, 1};
    put32(bye, kNamed);
    struct Case {
        const char* name;
        Bytes packet;
        std::optional<Ssrcs> want;
    };
    const Case cases[] = {
        {"RTP", rtp(kNamed), Ssrcs{kNamed}},
        {"RTP with contributors", rtp(kNamed, {1, 2}), Ssrcs{kNamed, 1, 2}},
        {"SRTCP report", srtcp(report(kNamed, description({kNamed}, 1))), Ssrcs{kNamed}},
        {"SRTCP feedback alone", srtcp(pli(kRtx, kOurs)), Ssrcs{kRtx}},
        {"too short for an SSRC", Bytes{0x80, 201, 0, 1, 0x11, 0x11, 0x11}, std::nullopt},
        {"RTP shorter than its header", short_rtp, std::nullopt},
        {"RTP whose contributors run past its end", lying_contributors, std::nullopt},
        {"RTP whose extension runs past its end", long_extension, std::nullopt},
        {"RTCP beginning with a description", srtcp(description({kNamed}, 1)), std::nullopt},
        {"RTCP beginning with a goodbye", srtcp(bye), std::nullopt},
        {"RTCP whose first packet runs past its end", Bytes{0x81, 201, 0, 9, 0x11, 0x11, 0x11, 0x11}, std::nullopt},
        {"payload type in RTCP's range", marker_72, std::nullopt},
        {"not version 2", Bytes{0x40, 96, 0, 1, 0, 0, 0, 0, 0x11, 0x11, 0x11, 0x11}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(protected_sources(c.packet), c.want) << c.name;
}

TEST(Kallor, DecryptedRtcpNamesEverySourceTheSessionWouldMake) {
    Bytes padded = description({kNamed}, 1);
    padded[0] |= 0x20;
    padded[3] += 1;
    padded.insert(padded.end(), {0, 0, 0, 4});
    Bytes odd_padding = padded;
    odd_padding.back() = 3;
    Bytes goodbye{0x81, 203, 0, 2};
    put32(goodbye, kNamed);
    goodbye.insert(goodbye.end(), {3, 'b', 'y', 'e'});
    Bytes long_reason = goodbye;
    long_reason[8] = 4;
    Bytes long_item = description({kNamed}, 1);
    long_item[9] = 8;  // the CNAME's length runs past the packet
    Bytes two_blocks_in_one = report(9);
    two_blocks_in_one[0] = 0x82;
    Bytes private_item = description({kNamed}, 1);
    private_item[8] = 8;
    private_item[10] = 2;  // the prefix is as long as the whole item
    struct Case {
        const char* name;
        Bytes packet;
        std::optional<Ssrcs> want;
    };
    const Case cases[] = {
        {"report and description", report(kNamed, description({kNamed, kRtx}, 2)), Ssrcs{kNamed, kNamed, kRtx}},
        // The session reads a chunk beyond the count when the data holds one.
        {"description with more chunks than counted", report(kNamed, description({kNamed, 7, 8}, 1)),
         Ssrcs{kNamed, kNamed, 7}},
        {"reports from two senders", report(kNamed, report(9)), Ssrcs{kNamed, 9}},
        // Its demuxer keys the packet by the first sender, feedback's too.
        {"feedback first names its sender", pli(kNamed, kOurs), Ssrcs{kNamed}},
        {"feedback after a report names none", report(kNamed, pli(9, kOurs)), Ssrcs{kNamed}},
        {"goodbye within its length", report(kNamed, goodbye), Ssrcs{kNamed}},
        {"padding on the last packet", report(kNamed, padded), Ssrcs{kNamed, kNamed}},
        // The session takes a lone packet's padding as it is.
        {"padding on a lone packet", Bytes{0xa0, 201, 0, 1, 0, 0, 0, 3}, Ssrcs{3}},
        // Refused: the stack would not read it, or would read it otherwise.
        {"a packet running past the data", report(kNamed, Bytes{0x81, 201, 0, 9, 0, 0, 0, 5}), std::nullopt},
        {"bytes left after the last packet", report(kNamed, Bytes{0x80, 201}), std::nullopt},
        {"first packet of no report type", Bytes{0x80, 199, 0, 1, 0x11, 0x11, 0x11, 0x11}, std::nullopt},
        {"padding on the first of two packets", joined(Bytes{0xa0, 201, 0, 1, 0, 0, 0, 4}, report(kNamed)),
         std::nullopt},
        {"padding that is no multiple of four", report(kNamed, odd_padding), std::nullopt},
        {"description counting a chunk it has no room for", report(kNamed, Bytes{0x81, 202, 0, 0}), std::nullopt},
        {"the same before a packet whose header it would read",
         report(kNamed, Bytes{0x81, 202, 0, 0, 0x81, 201, 0, 1, 0, 0, 0, 9}), std::nullopt},
        {"description item running past the packet", report(kNamed, long_item), std::nullopt},
        {"private item whose prefix fills it", report(kNamed, private_item), std::nullopt},
        {"report counting more blocks than it holds", report(kNamed, two_blocks_in_one), std::nullopt},
        {"goodbye counting more sources than it holds", report(kNamed, Bytes{0x82, 203, 0, 1, 0, 0, 0, 9}),
         std::nullopt},
        {"goodbye whose reason runs past it", report(kNamed, long_reason), std::nullopt},
        {"extended report too short for its sender", report(kNamed, Bytes{0x80, 207, 0, 0}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = read_rtcp(c.packet, kSending);
        EXPECT_EQ(got ? std::optional(got->ssrcs) : std::nullopt, c.want) << c.name;
    }
}

TEST(Kallor, DecryptedRtcpBringsEveryCnameTheSessionReads) {
    Bytes name_then_cname = description({kNamed}, 1, "nm", 2);
    name_then_cname[3] += 1;
    name_then_cname.insert(name_then_cname.begin() + 12, {1, 2, 'c', 'n'});  // after the NAME, before the end
    struct Case {
        const char* name;
        Bytes packet;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"a report alone", report(kNamed), {}},
        {"one chunk's", report(kNamed, description({kNamed}, 1, "c1")), {"c1"}},
        {"each chunk's", report(kNamed, description({kNamed, kRtx}, 2, "c2")), {"c2", "c2"}},
        {"a chunk's beyond the count", report(kNamed, description({kNamed, 7, 8}, 1, "c3")), {"c3", "c3"}},
        {"after another item", report(kNamed, name_then_cname), {"cn"}},
        {"other items are none", report(kNamed, description({kNamed}, 1, "nm", 2)), {}},
    };
    for (const auto& c : cases) {
        const auto got = read_rtcp(c.packet, kSending);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(got->cnames, c.want) << c.name;
    }
}

// What becomes of one decrypted compound: what reaches the session (none,
// or the packet without what the program does not read), and whether it
// counts as refused (and is logged as from an unknown source) or as unread.
struct Row {
    const char* name;
    Bytes packet;
    std::optional<Bytes> reaches;
    bool refused;
    std::uint64_t unread;
};

void expect_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SourceAdmission admission;
        admission.name({kNamed});
        admission.sending(kOurs);
        const auto pass = admission.admit_rtcp(row.packet);
        EXPECT_EQ(pass.any ? std::optional(pass.instead.value_or(row.packet)) : std::nullopt, row.reaches) << row.name;
        EXPECT_EQ(admission.refused(), row.refused ? 1u : 0u) << row.name;
        EXPECT_EQ(admission.unread(), row.unread) << row.name;
    }
}

// A sender report from `sender`, with no blocks.
Bytes sender_report(std::uint32_t sender) {
    Bytes body;
    put32(body, sender);
    body.resize(24, 0);
    return packet(200, 0, body);
}

// An estimate of the bandwidth for our source, feedback of the application's format.
Bytes estimate(std::uint32_t sender) {
    Bytes fci{'R', 'E', 'M', 'B', 1, 0x0f, 0xff, 0xff};
    put32(fci, kOurs);
    return feedback(206, 15, sender, 0, fci);
}

// A NACK about our source of `count` entries, each for 17 packets.
Bytes nack_entries(std::size_t count) {
    Bytes fci;
    for (std::size_t e = 0; e < count; ++e) put32(fci, static_cast<std::uint32_t>(17 * e) << 16 | 0xffff);
    return feedback(205, 1, kNamed, kOurs, fci);
}

TEST(Kallor, WhatBrowsersSendIsTakenOrDroppedQuietly) {
    const Bytes empty_report{0x80, 201, 0, 1, 0x11, 0x11, 0x11, 0x11};
    const Bytes lone_transport_wide = transport_wide(kNamed, kOurs);
    ASSERT_EQ(report(kNamed, nack_entries(354)).size(), 1460u);
    ASSERT_EQ(lone_transport_wide[0] & 0x20, 0x20);  // padded with a single byte, as a browser does
    expect_rows({
        {"report and description", report(kNamed, description({kNamed}, 1)), report(kNamed, description({kNamed}, 1)),
         false, 0},
        {"sender report and description", joined(sender_report(kNamed), description({kNamed}, 1)),
         joined(sender_report(kNamed), description({kNamed}, 1)), false, 0},
        {"report and NACK", report(kNamed, nack(kNamed, kOurs)), report(kNamed, nack(kNamed, kOurs)), false, 0},
        {"report and PLI", report(kNamed, pli(kNamed, kOurs)), report(kNamed, pli(kNamed, kOurs)), false, 0},
        {"report, description and FIR", report(kNamed, joined(description({kNamed}, 1), fir(kNamed, kOurs))),
         report(kNamed, joined(description({kNamed}, 1), fir(kNamed, kOurs))), false, 0},
        {"an empty report", empty_report, empty_report, false, 0},
        {"a lone PLI", pli(kNamed, kOurs), pli(kNamed, kOurs), false, 0},
        {"a lone NACK", nack(kNamed, kOurs), nack(kNamed, kOurs), false, 0},
        {"a lone padded transport-wide feedback", lone_transport_wide, std::nullopt, false, 1},
        {"report and estimate", report(kNamed, estimate(kNamed)), report(kNamed), false, 1},
        {"report, estimate and description", report(kNamed, joined(estimate(kNamed), description({kNamed}, 1))),
         report(kNamed, description({kNamed}, 1)), false, 1},
        {"a NACK after a burst, as large as a browser makes one", report(kNamed, nack_entries(354)),
         report(kNamed, nack_entries(354)), false, 0},
        {"sender report, description and estimate",
         joined(sender_report(kNamed), joined(description({kNamed}, 1), estimate(kNamed))),
         joined(sender_report(kNamed), description({kNamed}, 1)), false, 1},
    });
}

TEST(Kallor, WhatTheProgramDoesNotReadNeverReachesTheSession) {
    const Bytes claims_all = all_lost(kNamed, kOurs);
    ASSERT_EQ(claims_all.size(), 48u);
    Bytes private_items;
    put32(private_items, kNamed);
    for (int n = 0; n < 150; ++n)
        private_items.insert(private_items.end(), {8, 4, 3, 'p', static_cast<std::uint8_t>(n), 'x'});
    private_items.push_back(0);
    // Requests for packet 5 and the sixteen after it, as many as fill `bytes`.
    const auto many_requests = [](std::size_t bytes) {
        Bytes fci;
        while (fci.size() < bytes) fci.insert(fci.end(), {0, 5, 0xff, 0xff});
        return fci;
    };
    const Bytes fullest = report(kNamed, feedback(205, 1, kNamed, kOurs, many_requests(kLargestRtcp - 32 - 12)));
    ASSERT_EQ(fullest.size(), kLargestRtcp);
    Bytes padded_nack = nack(kNamed, kOurs);
    padded_nack[0] |= 0x20;
    padded_nack[3] += 1;
    padded_nack.insert(padded_nack.end(), {0, 0, 0, 4});
    Bytes goodbye{0x81, 203, 0, 1};
    put32(goodbye, kNamed);
    // Transport-wide feedback before another packet: padded to the word without the padding bit.
    const Bytes transport_wide_inner = feedback(205, 15, kNamed, kOurs, Bytes(12, 0));
    expect_rows({
        {"transport-wide feedback claiming 65,535 packets", report(kNamed, claims_all), report(kNamed), false, 1},
        {"transport-wide feedback of 64,000 bytes", feedback(205, 15, kNamed, kOurs, Bytes(64000, 0)), std::nullopt,
         true, 0},
        {"a description with 150 private items", report(kNamed, packet(202, 1, private_items)), std::nullopt, true, 0},
        {"a description with an item of no known type", report(kNamed, description({kNamed}, 1, "ab", 9)), std::nullopt,
         true, 0},
        {"application feedback about our source", report(kNamed, feedback(206, 15, kNamed, kOurs, Bytes(1088, 0))),
         report(kNamed), false, 1},
        {"NACK about another source", report(kNamed, nack(kNamed, kNamed)), report(kNamed), false, 1},
        {"PLI about another source", pli(kNamed, kNamed), std::nullopt, false, 1},
        {"FIR for another source", report(kNamed, fir(kNamed, kNamed)), report(kNamed), false, 1},
        {"FIR for ours and another", report(kNamed, joined(fir(kNamed, kOurs), fir(kNamed, kNamed))),
         report(kNamed, fir(kNamed, kOurs)), false, 1},
        {"TMMBR about our source", report(kNamed, feedback(205, 3, kNamed, kOurs, Bytes(8, 0))), report(kNamed), false,
         1},
        {"APP", report(kNamed, packet(204, 0, Bytes(12, 'a'))), report(kNamed), false, 1},
        {"XR", report(kNamed, packet(207, 0, Bytes(16, 0))), report(kNamed), false, 1},
        {"a type of no name", report(kNamed, packet(210, 0, Bytes(8, 0))), report(kNamed), false, 1},
        {"as large as one packet on the path", fullest, fullest, false, 0},
        {"a word larger", report(kNamed, feedback(205, 1, kNamed, kOurs, many_requests(kLargestRtcp - 32 - 8))),
         std::nullopt, true, 0},
        // Read as they are, its padding would ask for packets.
        {"NACK with padding", report(kNamed, padded_nack), std::nullopt, true, 0},
        {"PLI with a request", report(kNamed, feedback(206, 1, kNamed, kOurs, Bytes(4, 0))), std::nullopt, true, 0},
        {"FIR with half a request", report(kNamed, feedback(206, 4, kNamed, 0, Bytes(4, 0))), std::nullopt, true, 0},
        // What passes begins with a report, or is feedback only: the demuxer
        // behind the session keeps for good a packet that begins otherwise.
        {"estimate, description and sender report",
         joined(estimate(kNamed), joined(description({kNamed}, 1), sender_report(kNamed))), std::nullopt, false, 3},
        {"estimate and goodbye", joined(estimate(kNamed), goodbye), std::nullopt, false, 2},
        {"transport-wide feedback, description and NACK",
         joined(transport_wide_inner, joined(description({kNamed}, 1), nack(kNamed, kOurs))), nack(kNamed, kOurs),
         false, 2},
        {"PLI and description", joined(pli(kNamed, kOurs), description({kNamed}, 1)), pli(kNamed, kOurs), false, 1},
    });
}

// A NACK of entries (packet, bitmask) about our source.
Bytes nack_of(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& entries) {
    Bytes fci;
    for (const auto& [pid, blp] : entries) put32(fci, std::uint32_t{pid} << 16 | blp);
    return feedback(205, 1, kNamed, kOurs, fci);
}

// `count` entries of 17 packets, the last ending just before `next`.
std::vector<std::pair<std::uint16_t, std::uint16_t>> runs_before(std::uint16_t next, std::size_t count) {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (std::size_t e = count; e >= 1; --e) out.emplace_back(static_cast<std::uint16_t>(next - 17 * e), 0xffff);
    return out;
}

// What reaches the RTP session of a NACK about the source we send from, the
// next packet it sends being `next` (none: nothing sent yet): the packets the
// resend window holds, each once, and the newest gone from it, which the
// program answers with a keyframe; the session asks the sending branch for
// each packet a NACK names.
TEST(Kallor, ANackReachesTheSessionWithOnlyWhatCanBeAnswered) {
    struct NackRow {
        const char* name;
        std::optional<std::uint16_t> next;
        Bytes packet;
        std::optional<Bytes> reaches;
        std::size_t trimmed;
    };
    const Bytes big = report(kNamed, nack_of(runs_before(1000, 297)));
    ASSERT_EQ(big.size(), 1232u);
    // The window's 128 (872 to 999) and 871, the newest gone, in runs of 17 from 871.
    const Bytes answerable = report(kNamed, nack_of({{871, 0xffff},
                                                     {888, 0xffff},
                                                     {905, 0xffff},
                                                     {922, 0xffff},
                                                     {939, 0xffff},
                                                     {956, 0xffff},
                                                     {973, 0xffff},
                                                     {990, 0x01ff}}));
    const NackRow rows[] = {
        {"a NACK naming 5,049 packets", 1000, big, answerable, 5049 - 129},
        {"the same, wrapping round", 100, report(kNamed, nack_of(runs_before(100, 297))),
         report(kNamed, nack_of({{65507, 0xffff},
                                 {65524, 0xffff},
                                 {5, 0xffff},
                                 {22, 0xffff},
                                 {39, 0xffff},
                                 {56, 0xffff},
                                 {73, 0xffff},
                                 {90, 0x01ff}})),
         5049 - 129},
        {"inside the window: as it came", 1000, report(kNamed, nack_of({{990, 0b101}, {880, 0}})),
         report(kNamed, nack_of({{990, 0b101}, {880, 0}})), 0},
        {"one gone from the window: as it came", 1000, report(kNamed, nack_of({{871, 0}})),
         report(kNamed, nack_of({{871, 0}})), 0},
        {"gone from the window: the newest stands for them", 1000, report(kNamed, nack_of({{500, 0xffff}, {800, 3}})),
         report(kNamed, nack_of({{802, 0}})), 19},
        {"not sent yet: left out", 1000, report(kNamed, nack_of({{1000, 0xffff}})), report(kNamed), 17},
        {"not sent yet, alone", 1000, nack_of({{1000, 0}}), std::nullopt, 1},
        {"nothing sent at all", std::nullopt, report(kNamed, nack_of({{5, 3}})), report(kNamed), 3},
        {"named again in the compound", 1000,
         report(kNamed,
                joined(nack_of({{990, 0}, {990, 1}}), joined(nack_of({{991, 0}}), nack_of({{500, 0}, {501, 0}})))),
         report(kNamed, joined(nack_of({{990, 1}}), nack_of({{501, 0}}))), 3},
    };
    for (const auto& row : rows) {
        SourceAdmission admission;
        admission.name({kNamed});
        admission.sending(kOurs, [next = row.next] { return next; });
        const auto pass = admission.admit_rtcp(row.packet);
        EXPECT_EQ(pass.any ? std::optional(pass.instead.value_or(row.packet)) : std::nullopt, row.reaches) << row.name;
        EXPECT_EQ(admission.refused(), 0u) << row.name;
        const auto read =
            read_rtcp(row.packet, kSending,
                      Answerable{row.next ? std::optional(NackWindow{*row.next, kRepeatWindow}) : std::nullopt});
        ASSERT_TRUE(read) << row.name;
        EXPECT_EQ(read->trimmed, row.trimmed) << row.name;
    }
}

TEST(Kallor, TheNamedAndTheFirstFewUnnamedPassAndNoMore) {
    SourceAdmission admission;
    SourceAdmission::Input input;
    admission.name({kNamed, kRtx});
    admission.sending(kOurs);
    struct Step {
        const char* name;
        Bytes packet;
        bool decrypted;
        bool want;
    };
    std::vector<Step> steps = {
        {"named RTP", rtp(kNamed), false, true},
        {"named RTCP", srtcp(report(kRtx)), false, true},
    };
    for (std::uint32_t n = 0; n < kUnnamedSources; ++n)
        steps.push_back({"unnamed within the number, authenticated", srtcp(report(0x100 + n)), false, true});
    const std::uint32_t beyond = 0x100 + kUnnamedSources;
    steps.insert(
        steps.end(),
        {
            {"the next unnamed RTCP", srtcp(report(beyond)), false, false},
            {"the next unnamed RTP", rtp(beyond), false, false},
            {"an unnamed one taken before", rtp(0x100), false, true},
            {"named RTP with an unknown contributor", rtp(kNamed, {beyond}), false, false},
            {"too short for an SSRC", Bytes{0x80, 201, 0}, false, false},
            {"decrypted: a description of an unknown source", report(kNamed, description({beyond}, 1)), true, false},
            {"decrypted: a report from an unknown sender", report(kNamed, report(beyond)), true, false},
            {"decrypted: descriptions of known sources", report(kNamed, description({kNamed, 0x100}, 2)), true, true},
            {"decrypted: feedback about our own source", pli(kNamed, kOurs), true, true},
        });
    // The descriptions so far brought one CNAME ("ab"); the receiving side
    // keeps something for each new one.
    for (std::size_t n = 1; n < kCnames; ++n) {
        const char text[3] = {'c', static_cast<char>('0' + n), 0};
        steps.push_back(
            {"decrypted: a new CNAME within the number", report(kNamed, description({kNamed}, 1, text)), true, true});
    }
    steps.insert(steps.end(),
                 {
                     {"decrypted: the next new CNAME", report(kNamed, description({kNamed}, 1, "x1")), true, false},
                     {"decrypted: a CNAME taken before", report(kNamed, description({kRtx}, 1, "c1")), true, true},
                 });
    std::uint64_t refusals = 0;
    for (const auto& s : steps) {
        admission.settle(input);
        const bool got = s.decrypted ? admission.admit_rtcp(s.packet).any : admission.admit_protected(s.packet, input);
        EXPECT_EQ(got, s.want) << s.name;
        // Each protected packet let through authenticates.
        if (got && !s.decrypted) admission.authenticated(s.packet);
        refusals += got ? 0 : 1;
    }
    EXPECT_EQ(admission.refused(), refusals);
}

TEST(Kallor, AnUnnamedSourceKeepsItsPlaceOnlyOnceAuthenticated) {
    // What one connection's decoder inputs (a and b) let through, what comes
    // out of the decoder, and what is given back before each input's next packet.
    enum class Kind { InputA, InputB, Authenticated, Decrypted };
    struct Step {
        const char* name;
        Kind kind;
        Bytes packet;
        bool want;
        Ssrcs given_back;
    };
    Ssrcs forged;
    for (std::uint32_t n = 0; n < 1000; ++n) forged.push_back(0x5000 + n);
    std::vector<Step> steps;
    for (std::size_t n = 0; n < forged.size(); ++n)
        steps.push_back({"a forged packet from a new source", Kind::InputA, srtcp(report(forged[n])), true,
                         n == 0 ? Ssrcs{} : Ssrcs{forged[n - 1]}});
    steps.insert(
        steps.end(),
        {
            {"the console's report after the flood", Kind::InputA, srtcp(report(0x900)), true, {forged.back()}},
            {"its report authenticated", Kind::Authenticated, report(0x900), true, {}},
            {"the console's next report", Kind::InputA, srtcp(report(0x900)), true, {}},
            {"three new sources in one forged packet take the last places",
             Kind::InputA,
             rtp(0x901, {0x902, 0x903}),
             true,
             {}},
            {"no room left while they are on trial", Kind::InputB, rtp(0x904), false, {}},
            {"a forged packet from a source on trial, through the other input", Kind::InputB, rtp(0x902), true, {}},
            {"given back only when neither input's packet could still authenticate",
             Kind::InputA,
             rtp(kNamed),
             true,
             {0x901, 0x903}},
            {"the other input's", Kind::InputB, rtp(kNamed), true, {0x902}},
            {"a decrypted report keeps its sender and takes the sources it describes",
             Kind::InputA,
             srtcp(report(0x905)),
             true,
             {}},
            {"decrypted", Kind::Decrypted, report(0x905, description({0x905, 0x906}, 2)), true, {}},
            {"both kept", Kind::InputA, rtp(0x906), true, {}},
            {"the places left: one", Kind::InputA, rtp(0x907), true, {}},
            {"none", Kind::InputB, rtp(0x908), false, {}},
        });
    SourceAdmission admission;
    admission.name({kNamed});
    SourceAdmission::Input a, b;
    for (const auto& s : steps) {
        bool got = true;
        Ssrcs given_back;
        switch (s.kind) {
            case Kind::InputA:
            case Kind::InputB: {
                auto& input = s.kind == Kind::InputA ? a : b;
                given_back = admission.settle(input);
                got = admission.admit_protected(s.packet, input);
                break;
            }
            case Kind::Authenticated: admission.authenticated(s.packet); break;
            case Kind::Decrypted: got = admission.admit_rtcp(s.packet).any; break;
        }
        ASSERT_EQ(got, s.want) << s.name;
        ASSERT_EQ(given_back, s.given_back) << s.name;
    }
}

// GStreamer's SRTP decoder behind the guard, fed on the test's thread, and
// an encoder with the same key that makes packets which authenticate.
class GuardedDecoder {
public:
    GuardedDecoder() {
        GstBuffer* key = gst_buffer_new_allocate(nullptr, 30, nullptr);
        gst_buffer_memset(key, 0, 0x11, 30);
        caps_ =
            gst_caps_new_simple("application/x-srtp", "srtp-key", GST_TYPE_BUFFER, key, "srtp-cipher", G_TYPE_STRING,
                                "aes-128-icm", "srtp-auth", G_TYPE_STRING, "hmac-sha1-80", "srtcp-cipher",
                                G_TYPE_STRING, "aes-128-icm", "srtcp-auth", G_TYPE_STRING, "hmac-sha1-80", nullptr);

        decoding_ = gst_pipeline_new(nullptr);
        guard_sources(decoding_, admission_);
        decoder_ = gst_element_factory_make("srtpdec", nullptr);
        g_signal_connect(decoder_, "request-key", G_CALLBACK(+[](GstElement*, guint, gpointer caps) {
                             return gst_caps_ref(static_cast<GstCaps*>(caps));
                         }),
                         caps_);
        gst_bin_add(GST_BIN(decoding_), decoder_);
        feed_ = feed(decoder_, "rtp_sink");
        catch_out(decoder_, "rtp_src", &rtp_out_);
        catch_out(decoder_, "rtcp_src", &rtcp_out_);

        encoding_ = gst_pipeline_new(nullptr);
        encoder_ = gst_element_factory_make("srtpenc", nullptr);
        g_object_set(encoder_, "key", key, nullptr);
        gst_bin_add(GST_BIN(encoding_), encoder_);
        GstPad* request = gst_element_request_pad_simple(encoder_, "rtcp_sink_0");
        gst_object_unref(request);
        encoder_feed_ = feed(encoder_, "rtcp_sink_0");
        catch_out(encoder_, "rtcp_src_0", &encoded_);
        gst_buffer_unref(key);

        gst_element_set_state(decoding_, GST_STATE_PLAYING);
        gst_element_set_state(encoding_, GST_STATE_PLAYING);
        ravlon_transport::testing::start_feed(feed_, "application/x-srtp");
        ravlon_transport::testing::start_feed(encoder_feed_, "application/x-rtcp");
    }
    ~GuardedDecoder() {
        gst_element_set_state(decoding_, GST_STATE_NULL);
        gst_element_set_state(encoding_, GST_STATE_NULL);
        for (GstPad* pad : pads_) gst_object_unref(pad);
        gst_object_unref(decoding_);
        gst_object_unref(encoding_);
        gst_caps_unref(caps_);
    }
    GuardedDecoder(const GuardedDecoder&) = delete;
    GuardedDecoder& operator=(const GuardedDecoder&) = delete;

    void push(const Bytes& packet) { gst_pad_push(feed_, gst_buffer_new_memdup(packet.data(), packet.size())); }
    // RTCP protected with the decoder's key.
    Bytes protect(const Bytes& rtcp) {
        encoded_.clear();
        gst_pad_push(encoder_feed_, gst_buffer_new_memdup(rtcp.data(), rtcp.size()));
        return encoded_.empty() ? Bytes{} : encoded_.back();
    }
    // The SSRCs the decoder holds a stream for.
    std::size_t streams() const {
        GstStructure* stats = nullptr;
        g_object_get(decoder_, "stats", &stats, nullptr);
        const std::size_t n = gst_value_array_get_size(gst_structure_get_value(stats, "streams"));
        gst_structure_free(stats);
        return n;
    }
    const std::vector<Bytes>& rtcp_out() const { return rtcp_out_; }

private:
    GstPad* feed(GstElement* element, const char* pad_name) {
        GstPad* sink = gst_element_get_static_pad(element, pad_name);
        GstPad* pad = ravlon_transport::testing::feeding(sink);
        gst_object_unref(sink);
        pads_.push_back(pad);
        return pad;
    }
    void catch_out(GstElement* element, const char* pad_name, std::vector<Bytes>* into) {
        GstPad* pad = gst_pad_new(nullptr, GST_PAD_SINK);
        gst_pad_set_element_private(pad, into);
        gst_pad_set_chain_function(
            pad, +[](GstPad* self, GstObject*, GstBuffer* buffer) {
                auto* out = static_cast<std::vector<Bytes>*>(gst_pad_get_element_private(self));
                Bytes data(gst_buffer_get_size(buffer));
                gst_buffer_extract(buffer, 0, data.data(), data.size());
                out->push_back(std::move(data));
                gst_buffer_unref(buffer);
                return GST_FLOW_OK;
            });
        gst_pad_set_active(pad, TRUE);
        GstPad* src = gst_element_get_static_pad(element, pad_name);
        gst_pad_link(src, pad);
        gst_object_unref(src);
        pads_.push_back(pad);
    }

    std::shared_ptr<SourceAdmission> admission_ = std::make_shared<SourceAdmission>();
    GstCaps* caps_ = nullptr;
    GstElement* decoding_ = nullptr;
    GstElement* decoder_ = nullptr;
    GstElement* encoding_ = nullptr;
    GstElement* encoder_ = nullptr;
    GstPad* feed_ = nullptr;
    GstPad* encoder_feed_ = nullptr;
    std::vector<GstPad*> pads_;
    std::vector<Bytes> rtp_out_, rtcp_out_, encoded_;
};

TEST(Kallor, ForgedSourcesLeaveTheDecoderNoStreamsAndTakeNoPlace) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    GuardedDecoder decoder;
    // Reports from a thousand new sources whose tags no key made.
    for (std::uint32_t n = 0; n < 1000; ++n) decoder.push(srtcp(report(0x5000 + n)));
    EXPECT_TRUE(decoder.rtcp_out().empty());
    // The last one's stream waits for the next packet to be given back.
    EXPECT_LE(decoder.streams(), 1u);

    // A browser's report from a source it names nowhere still finds a place.
    const Bytes console = decoder.protect(report(0x900));
    ASSERT_FALSE(console.empty());
    decoder.push(console);
    ASSERT_EQ(decoder.rtcp_out().size(), 1u);
    EXPECT_EQ(decoder.rtcp_out().front(), report(0x900));
    EXPECT_EQ(decoder.streams(), 1u);
}

TEST(Kallor, APacketIsTakenWholeOrNotAtAll) {
    // More new sources in one packet than the unnamed number has room for:
    // none of them is taken, so a later packet still finds the room.
    SourceAdmission admission;
    SourceAdmission::Input input;
    Ssrcs many;
    for (std::uint32_t n = 0; n <= kUnnamedSources; ++n) many.push_back(0x200 + n);
    EXPECT_FALSE(admission.admit_protected(rtp(0x1ff, many), input));
    EXPECT_TRUE(admission.admit_protected(rtp(0x1ff), input));
}

TEST(Kallor, TheDescriptionNamesABoundedNumber) {
    const std::string sdp =
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=ssrc-group:FID 1111 2222\r\n"
        "a=ssrc:1111 cname:x\r\na=ssrc:1111 msid:a b\r\na=ssrc:2222 cname:x\r\na=ssrc:4294967295 cname:y\r\n"
        "a=ssrc:99999999999 cname:too-large\r\na=ssrc:12ab cname:no\r\n";
    EXPECT_EQ(named_sources(sdp), (Ssrcs{1111, 2222, 4294967295u}));

    SourceAdmission admission;
    SourceAdmission::Input input;
    Ssrcs lots;
    for (std::uint32_t n = 0; n < kNamedSources + 8; ++n) lots.push_back(0x300 + n);
    admission.name(lots);
    EXPECT_TRUE(admission.admit_protected(rtp(0x300 + kNamedSources - 1), input));
    // Beyond the named number, the rest count as unnamed.
    for (std::uint32_t n = 0; n < kUnnamedSources; ++n)
        EXPECT_TRUE(admission.admit_protected(rtp(0x300 + kNamedSources + n), input));
    EXPECT_FALSE(admission.admit_protected(rtp(0x300 + kNamedSources + kUnnamedSources), input));
}

}  // namespace
