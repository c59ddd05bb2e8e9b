#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../src/webrtc/webrtc_kallor.hpp"

namespace {

using ravlon_transport::webrtc::detail::kNamedSources;
using ravlon_transport::webrtc::detail::kUnnamedSources;
using ravlon_transport::webrtc::detail::named_sources;
using ravlon_transport::webrtc::detail::protected_sources;
using ravlon_transport::webrtc::detail::rtcp_sources;
using ravlon_transport::webrtc::detail::SourceAdmission;
using Bytes = std::vector<std::uint8_t>;
using Ssrcs = std::vector<std::uint32_t>;

void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An RTP packet (payload type 96) with a four-byte payload; as SRTP its header stays in clear.
Bytes rtp(std::uint32_t ssrc, const Ssrcs& contributors = {}) {
    Bytes out{static_cast<std::uint8_t>(0x80 | contributors.size()), 96, 0, 1, 0, 0, 0, 0};
    put32(out, ssrc);
    for (auto c : contributors) put32(out, c);
    put32(out, 0xdeadbeef);
    return out;
}

// A receiver report with one block, followed by `rest`.
Bytes report(std::uint32_t sender, const Bytes& rest = {}) {
    Bytes out{0x81, 201, 0, 7};
    put32(out, sender);
    put32(out, 0xabcdef01);
    for (int i = 0; i < 20; ++i) out.push_back(0);
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// A description packet with a CNAME chunk for each of `chunks`; `count` as given.
Bytes description(const Ssrcs& chunks, std::uint8_t count) {
    Bytes out{static_cast<std::uint8_t>(0x80 | count), 202, 0, static_cast<std::uint8_t>(3 * chunks.size())};
    for (auto c : chunks) {
        put32(out, c);
        for (int b : {1, 2, int{'a'}, int{'b'}, 0, 0, 0, 0})
            out.push_back(static_cast<std::uint8_t>(b));  // CNAME "ab", end, padding
    }
    return out;
}

// A picture loss indication from `sender` about `media`.
Bytes pli(std::uint32_t sender, std::uint32_t media) {
    Bytes out{0x81, 206, 0, 2};
    put32(out, sender);
    put32(out, media);
    return out;
}

// SRTCP's trailer: the index word and a ten-byte tag.
Bytes srtcp(Bytes packet) {
    packet.insert(packet.end(), 14, 0x5a);
    return packet;
}

constexpr std::uint32_t kNamed = 0x11111111, kRtx = 0x22222222, kOurs = 0x0a0b0c0d;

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
        // Refused: the stack would not read it, or would read it otherwise.
        {"a packet running past the data", report(kNamed, Bytes{0x81, 201, 0, 9, 0, 0, 0, 5}), std::nullopt},
        {"bytes left after the last packet", report(kNamed, Bytes{0x80, 201}), std::nullopt},
        {"first packet of no report type", Bytes{0x80, 199, 0, 1, 0x11, 0x11, 0x11, 0x11}, std::nullopt},
        {"padding on the first packet", Bytes{0xa0, 201, 0, 1, 0, 0, 0, 4}, std::nullopt},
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
    for (const auto& c : cases) EXPECT_EQ(rtcp_sources(c.packet), c.want) << c.name;
}

TEST(Kallor, TheNamedAndTheFirstFewUnnamedPassAndNoMore) {
    SourceAdmission admission;
    admission.name({kNamed, kRtx});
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
        steps.push_back({"unnamed within the number", srtcp(report(0x100 + n)), false, true});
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
    std::uint64_t refusals = 0;
    for (const auto& s : steps) {
        const bool got = s.decrypted ? admission.admit_rtcp(s.packet) : admission.admit_protected(s.packet);
        EXPECT_EQ(got, s.want) << s.name;
        refusals += got ? 0 : 1;
    }
    EXPECT_EQ(admission.refused(), refusals);
}

TEST(Kallor, APacketIsTakenWholeOrNotAtAll) {
    // More new sources in one packet than the unnamed number has room for:
    // none of them is taken, so a later packet still finds the room.
    SourceAdmission admission;
    Ssrcs many;
    for (std::uint32_t n = 0; n <= kUnnamedSources; ++n) many.push_back(0x200 + n);
    EXPECT_FALSE(admission.admit_protected(rtp(0x1ff, many)));
    EXPECT_TRUE(admission.admit_protected(rtp(0x1ff)));
}

TEST(Kallor, TheDescriptionNamesABoundedNumber) {
    const std::string sdp =
        "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=ssrc-group:FID 1111 2222\r\n"
        "a=ssrc:1111 cname:x\r\na=ssrc:1111 msid:a b\r\na=ssrc:2222 cname:x\r\na=ssrc:4294967295 cname:y\r\n"
        "a=ssrc:99999999999 cname:too-large\r\na=ssrc:12ab cname:no\r\n";
    EXPECT_EQ(named_sources(sdp), (Ssrcs{1111, 2222, 4294967295u}));

    SourceAdmission admission;
    Ssrcs lots;
    for (std::uint32_t n = 0; n < kNamedSources + 8; ++n) lots.push_back(0x300 + n);
    admission.name(lots);
    EXPECT_TRUE(admission.admit_protected(rtp(0x300 + kNamedSources - 1)));
    // Beyond the named number, the rest count as unnamed.
    for (std::uint32_t n = 0; n < kUnnamedSources; ++n)
        EXPECT_TRUE(admission.admit_protected(rtp(0x300 + kNamedSources + n)));
    EXPECT_FALSE(admission.admit_protected(rtp(0x300 + kNamedSources + kUnnamedSources)));
}

}  // namespace
