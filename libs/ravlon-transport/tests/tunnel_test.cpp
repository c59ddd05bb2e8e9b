/*
 * Checks how tunnel::choose_bind_addresses turns an adapter enumeration, or its failure, into the
 * local endpoints to bind, and what it logs while doing so. The first test runs a table of
 * hand-made adapter lists through it and compares the bound addresses and two log lines captured
 * per case. The second runs the real natvag::enumerate_adapters by re-running this same binary
 * inside a fresh network namespace with chosen addresses on its loopback device.
 */
#include "ravlon_transport/peer/tunnel.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"

namespace rlog = ravlon_grund::log;
using namespace ravlon_transport;
using natvag::Adapter;

namespace {

// Every entry gets the same name, so only the parsed address differs between adapters.
std::vector<Adapter> adapters(std::initializer_list<std::string_view> addresses) {
    std::vector<Adapter> out;
    for (auto a : addresses) out.push_back({"if", natvag::parse_ip_literal(a)});
    return out;
}

}  // namespace

TEST(Tunnel, BindChoice) {
    struct Case {
        std::string_view name;
        ravlon_grund::Result<std::vector<Adapter>> adapters;
        std::vector<std::string> bound;
        std::string skipped;  // field `bortvalda`, empty: no INFO line
        bool enumeration_failed;
    };
    const Case cases[] = {
        {"mixed",
         adapters({"127.0.0.1", "169.254.3.4", "192.168.1.10", "192.168.1.10", "100.101.102.103"}),
         {"192.168.1.10"},
         "[100.101.102.103]",
         false},
        {"only overlay and loopback",
         adapters({"127.0.0.1", "100.101.102.103"}),
         {"100.101.102.103"},
         "[100.101.102.103]",
         false},
        {"several overlay, repeats logged",
         adapters({"100.64.0.1", "fd7a:115c:a1e0::2", "100.64.0.1", "127.0.0.1"}),
         {"100.64.0.1"},
         "[100.64.0.1, fd7a:115c:a1e0::2, 100.64.0.1]",
         false},
        {"order kept",
         adapters({"10.0.0.2", "0.0.0.0", "10.0.0.1", "10.0.0.2", "169.254.0.1"}),
         {"10.0.0.2", "10.0.0.1"},
         "",
         false},
        {"ipv6 only", adapters({"::1", "2001:db8::1", "fe80::1"}), {"0.0.0.0"}, "", false},
        {"ipv6 overlay only", adapters({"fd7a:115c:a1e0::2"}), {"0.0.0.0"}, "[fd7a:115c:a1e0::2]", false},
        {"no adapters", std::vector<Adapter>{}, {"0.0.0.0"}, "", false},
        {"entries without address", std::vector<Adapter>{{"eth0", std::nullopt}}, {"0.0.0.0"}, "", false},
        {"enumeration failed", tl::unexpected(ravlon_grund::Error("getifaddrs: nej")), {"0.0.0.0"}, "", true},
    };
    for (const auto& c : cases) {
        rlog::Capture capture;
        // A fresh Capture per case means the log counts below are per call. Every returned
        // endpoint must have port 0, and the expected list keeps first-seen order without repeats;
        // where nothing usable is left, the single expected address is the IPv4 wildcard.
        const auto bound = tunnel::choose_bind_addresses(c.adapters);
        std::vector<std::string> got;
        for (const auto& e : bound) {
            EXPECT_EQ(e.port(), 0) << c.name;
            got.push_back(e.address().to_string());
        }
        EXPECT_EQ(got, c.bound) << c.name;

        // The skipped adapters come in one INFO line whose field lists all of them, repeats
        // included. Where they are the only non-loopback addresses, the line is still expected
        // even though the first of them is bound.
        const auto info = capture.find("hoppar över Tailscale-kort i ICE");
        if (c.skipped.empty()) {
            EXPECT_TRUE(info.empty()) << c.name;
        } else {
            ASSERT_EQ(info.size(), 1u) << c.name;
            EXPECT_EQ(info[0].level, rlog::Level::Info);
            EXPECT_EQ(info[0].target, "ravlon_transport::tunnel");
            EXPECT_EQ(info[0].get("bortvalda"), c.skipped) << c.name;
        }
        // This DEBUG line, carrying the error text in `err`, is expected only in the case whose
        // enumeration failed.
        const auto debug = capture.find("kunde inte räkna upp nätverkskorten, binder jokeradressen");
        ASSERT_EQ(debug.size(), c.enumeration_failed ? 1u : 0u) << c.name;
        if (c.enumeration_failed) {
            EXPECT_EQ(debug[0].level, rlog::Level::Debug);
            EXPECT_EQ(debug[0].target, "ravlon_transport::tunnel");
            EXPECT_EQ(debug[0].get("err"), "getifaddrs: nej");
        }
    }
}

// The real enumeration inside a network namespace of our own, with the
// addresses of the mixed case on its loopback device.
TEST(Tunnel, BindChoiceInANamespace) {
    // When the variable is set, this process is the child started below inside the namespace, and
    // it checks the real enumeration against the mixed case.
    if (std::getenv("RAVLON_TUNNEL_NETNS") != nullptr) {
        rlog::Capture capture;
        const auto bound = tunnel::choose_bind_addresses(natvag::enumerate_adapters());
        ASSERT_EQ(bound.size(), 1u);
        EXPECT_EQ(bound[0].address().to_string(), "192.168.1.10");
        const auto info = capture.find("hoppar över Tailscale-kort i ICE");
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].get("bortvalda"), "[100.101.102.103]");
        return;
    }
    // The test needs root and a working unshare; the trial run under a timeout decides whether to
    // skip.
    if (geteuid() != 0 || std::system("timeout 20 unshare --net true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no network namespace can be made here";
    char self[4096] = {};
    // The path of this binary, without a terminator, is used with its returned length `n`.
    const auto n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // The shell brings loopback up, adds the three addresses, then execs this binary (passed as
    // $0) filtered to this one test, with the variable set.
    const std::string cmd = std::string("timeout 60 unshare --net sh -c '") +
                            "ip link set lo up && ip addr add 169.254.3.4/16 dev lo && "
                            "ip addr add 192.168.1.10/24 dev lo && ip addr add 100.101.102.103/32 dev lo && "
                            "RAVLON_TUNNEL_NETNS=1 exec \"$0\" --gtest_filter=Tunnel.BindChoiceInANamespace' " +
                            "\"" + std::string(self, static_cast<std::size_t>(n)) + "\"";
    // The child's exit status is 0 only if its assertions passed.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}
