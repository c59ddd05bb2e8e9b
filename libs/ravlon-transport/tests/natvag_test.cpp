#include "ravlon_transport/peer/natvag.hpp"

#include <gtest/gtest.h>

using namespace ravlon_transport::natvag;

namespace {
IpAddress ip(std::string_view s) { return *parse_ip_literal(s); }
}  // namespace

TEST(Natvag, OverlayRangeEdges) {
    struct Case {
        std::string_view address;
        bool overlay;
    };
    const Case cases[] = {
        {"100.64.0.1", true},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"100.63.255.255", false},
        {"100.128.0.0", false},
        {"101.64.0.1", false},
        {"192.168.1.10", false},
        {"fd7a:115c:a1e0::", true},
        {"fd7a:115c:a1e0:ffff:ffff:ffff:ffff:ffff", true},
        {"fd7a:115c:a1e1::", false},
        {"fd7a:115c:a1df:ffff:ffff:ffff:ffff:ffff", false},
        {"::ffff:100.64.0.1", false},  // a mapped IPv4 address is no IPv4 address
        {"::1", false},
    };
    for (const auto& c : cases) {
        const auto a = parse_ip_literal(c.address);
        ASSERT_TRUE(a) << c.address;
        EXPECT_EQ(is_tailscale_address(*a), c.overlay) << c.address;
    }
}

TEST(Natvag, IpLiterals) {
    const std::string_view refused[] = {"",          "host.local", "1.2.3",        "1.2.3.4.5", "01.2.3.4",
                                        "1.2.3.4:5", "[::1]",      "fe80::1%eth0", "1.2.3.4 ",  "256.1.1.1"};
    for (auto r : refused) EXPECT_FALSE(parse_ip_literal(r)) << r;
    EXPECT_EQ(parse_ip_literal("fd7a:115c:a1e0::1")->to_string(), "fd7a:115c:a1e0::1");
}

TEST(Natvag, CandidateLines) {
    struct Case {
        std::string_view line;
        bool overlay;
    };
    const Case cases[] = {
        {"candidate:1 1 UDP 2122252543 100.101.102.103 54321 typ host", true},
        {"a=candidate:1 1 UDP 2122252543 100.101.102.103 54321 typ host", true},
        {"candidate:1 1 UDP 2122252543 192.168.1.10 54321 typ host", false},
        {"a=candidate:1 1 udp 2122262783 fd7a:115c:a1e0::5 40000 typ host generation 0", true},
        {"candidate:1  1\tUDP \xE2\x80\x83 2122252543 100.101.102.103 54321 typ host", true},
        {"candidate:1 1 UDP 2122252543 0b1f2e3d-aaaa-bbbb-cccc-0123456789ab.local 54321 typ host", false},
        {"candidate:1 1 UDP 2122252543 relay.example.net 3478 typ relay", false},
        {"candidate:1 1 UDP 2122252543", false},
        {"candidate:1 1 UDP 2122252543 100.101.102.103", true},
        {"", false},
        {"a=", false},
        {"garbage", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_tailscale_candidate(c.line), c.overlay) << c.line;
}

TEST(Natvag, Stripping) {
    struct Case {
        std::string_view name;
        std::string_view sdp;
        std::string_view want;
    };
    const Case cases[] = {
        {"crlf kept",
         "v=0\r\na=candidate:1 1 UDP 1 100.101.102.103 5 typ host\r\na=candidate:2 1 UDP 1 192.168.1.10 5 typ "
         "host\r\na=end-of-candidates\r\n",
         "v=0\r\na=candidate:2 1 UDP 1 192.168.1.10 5 typ host\r\na=end-of-candidates\r\n"},
        {"lf and a last line without end",
         "v=0\na=candidate:1 1 UDP 1 fd7a:115c:a1e0::9 5 typ host\na=candidate:1 1 UDP 1 100.64.0.1 5 typ host",
         "v=0\n"},
        {"trailing blanks do not hide a candidate", "a=candidate:1 1 UDP 1 100.64.0.1 5 typ host \t\r\nx=1\r\n",
         "x=1\r\n"},
        {"leading blank is never a candidate line", " a=candidate:1 1 UDP 1 100.64.0.1 5 typ host\r\n",
         " a=candidate:1 1 UDP 1 100.64.0.1 5 typ host\r\n"},
        {"other attribute with the address kept", "a=remote-candidates:1 1 UDP 1 100.64.0.1 5 typ host\n",
         "a=remote-candidates:1 1 UDP 1 100.64.0.1 5 typ host\n"},
        {"empty", "", ""},
        {"only line ends", "\r\n\n\r\n", "\r\n\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_tailscale_candidates(c.sdp), c.want) << c.name;
}

TEST(Natvag, NothingToStripIsByteIdentical) {
    const std::string sdp =
        "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "a=candidate:842163049 1 udp 1677729535 203.0.113.7 61665 typ srflx raddr 0.0.0.0 rport 0\r\n"
        "a=candidate:1 1 UDP 1 abcd.local 5 typ host\n\r\n  \t\r\na=x\xC2\xA0\r\nlast";
    EXPECT_EQ(strip_tailscale_candidates(sdp), sdp);
}

TEST(Natvag, AddressStepsAndAdapters) {
    std::vector<Adapter> adapters = {
        {"lo", ip("127.0.0.1")},
        {"eth0", std::nullopt},
        {"tailscale0", ip("100.101.102.103")},
        {"eth0", ip("192.168.1.10")},
        {"tailscale0", ip("fd7a:115c:a1e0::1")},
    };
    const auto all = interface_addresses(adapters);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1], ip("100.101.102.103"));

    std::span<const IpAddress> rest(all);
    EXPECT_EQ(next_non_tailscale_address(rest), ip("127.0.0.1"));
    EXPECT_EQ(next_non_tailscale_address(rest), ip("192.168.1.10"));
    EXPECT_EQ(next_non_tailscale_address(rest), std::nullopt);
    EXPECT_TRUE(rest.empty());

    std::span<const IpAddress> scan(all);
    EXPECT_EQ(find_tailscale_address(scan), ip("100.101.102.103"));
    EXPECT_EQ(find_tailscale_address(scan), ip("fd7a:115c:a1e0::1"));
    EXPECT_EQ(find_tailscale_address(scan), std::nullopt);
}

TEST(Natvag, EnumeratesThisMachine) {
    const auto adapters = enumerate_adapters();
    ASSERT_TRUE(adapters) << adapters.error().display();
    // Every namespace has a loopback entry, with or without an address.
    EXPECT_TRUE(std::any_of(adapters->begin(), adapters->end(), [](const Adapter& a) { return a.name == "lo"; }));
}
