/*
 * Checks the decision that a failed peer setup points to blocked outgoing UDP, and the text naming
 * the UDP targets. Verdict pairs each failure kind and candidate outcome with a verdict and checks
 * that only a blocked verdict logs one warning. TargetText runs ICE server URL lists through
 * udp_target_text and one list of servers through udp_target_text_of.
 */
#include "ravlon_transport/peer/udp_blocked.hpp"

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"

namespace rlog = ravlon_grund::log;
using namespace ravlon_transport::peer;

TEST(UdpBlocked, Verdict) {
    struct Case {
        SetupFailure failure;
        bool reflexive, relay;
        UdpVerdict want;
    };
    const Case cases[] = {
        {SetupFailure::Timeout, false, false, UdpVerdict::UdpBlocked},
        {SetupFailure::ConnectionFailed, false, false, UdpVerdict::UdpBlocked},
        {SetupFailure::Timeout, false, true, UdpVerdict::Unchanged},
        {SetupFailure::Timeout, true, false, UdpVerdict::Unchanged},
        {SetupFailure::ConnectionFailed, true, true, UdpVerdict::Unchanged},
        {SetupFailure::Other, false, false, UdpVerdict::Unchanged},  // Verification, PeerLeft, …
    };
    const auto warning =
        "inga srflx- eller reläkandidater samlades in -- utgående UDP verkar blockerat i det här nätet";
    for (const auto& c : cases) {
        rlog::Capture capture;
        // Only Timeout or ConnectionFailed with neither a reflexive nor a relay candidate gives
        // UdpBlocked. Then exactly one Warn line carries the given text in its `mal` field.
        EXPECT_EQ(warn_udp_blocked(c.failure, c.reflexive, c.relay, "port 3478 mot turn.example.net"), c.want);
        const auto lines = capture.find(warning);
        if (c.want == UdpVerdict::UdpBlocked) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, rlog::Level::Warn);
            EXPECT_EQ(lines[0].target, "ravlon_transport::peer");
            EXPECT_EQ(lines[0].get("mal"), "port 3478 mot turn.example.net");
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(UdpBlocked, TargetText) {
    struct Case {
        std::string_view name;
        std::vector<std::string> urls;
        std::string want;
    };
    const Case cases[] = {
        {"stun with port, turn udp, turn tcp",
         {"stun:stun.example.net:19302", "turn:turn.example.net?transport=udp",
          "turn:turn.example.net:443?transport=tcp"},
         "port 19302 mot stun.example.net och port 3478 mot turn.example.net"},
        {"none", {}, "utgående"},
        {"only secure schemes and others",
         {"stuns:stun.example.net:5349", "turns:turn.example.net:443", "https://example.net"},
         "utgående"},
        {"equal urls once", {"stun:a.example:3478", "stun:a.example:3478"}, "port 3478 mot a.example"},
        {"same pair from stun and turn",
         {"stun:a.example", "turn:a.example:3478?transport=udp"},
         "port 3478 mot a.example"},
        {"scheme is case-sensitive", {"STUN:a.example"}, "utgående"},
        {"tcp anywhere in the query", {"turn:b.example:80?x=1&transport=tcp"}, "utgående"},
        {"ip address", {"turn:203.0.113.5:3479"}, "port 3479 mot 203.0.113.5"},
    };
    // Per the table, only lowercase stun: and turn: URLs count, and a turn URL with transport=tcp
    // anywhere in its query does not. A missing port becomes 3478, equal host and port pairs
    // appear once, and no pair at all gives the fallback word.
    for (const auto& c : cases) EXPECT_EQ(udp_target_text(c.urls), c.want) << c.name;

    // A local struct with just a `urls` member is enough for udp_target_text_of, which joins the
    // pairs of all servers in order.
    struct Server {
        std::vector<std::string> urls;
    };
    const std::vector<Server> servers = {{{"stun:s.example:19302"}}, {{"turn:t.example?transport=udp"}}};
    EXPECT_EQ(udp_target_text_of(servers), "port 19302 mot s.example och port 3478 mot t.example");
}
