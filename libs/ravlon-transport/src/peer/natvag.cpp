/*
 * Separates addresses and SDP candidate lines by whether the address falls in the two prefixes
 * is_tailscale_address tests, and drops such candidate lines from an SDP. parse_ip_literal reads a
 * candidate's address field, is_tailscale_candidate tests it, and strip_tailscale_candidates
 * applies that test to each line. The adapter helpers list local addresses, and the next_* helpers
 * walk a span of them, each call shortening the span past the address it returns.
 */
#include "ravlon_transport/peer/natvag.hpp"

#include <boost/system/error_code.hpp>

#include "ravlon_grund/blanksteg.hpp"

namespace ravlon_transport::natvag {

namespace blank = ravlon_grund::blanksteg;

bool is_tailscale_address(const IpAddress& address) {
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return b[0] == 100 && (b[1] & 0xc0) == 0x40;
    }
    const auto b = address.to_v6().to_bytes();
    return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    // The longest IPv6 text with its terminating zero; literals are short.
    constexpr std::size_t kLongestLiteral = 46;
    if (text.empty() || text.size() > kLongestLiteral) return std::nullopt;
    const std::string s(text);
    // A zone ("%eth0") is no plain literal; the parser would take it.
    if (s.find('\0') != std::string::npos || s.find('%') != std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    if (const auto v4 = boost::asio::ip::make_address_v4(s.c_str(), ec); !ec) return IpAddress(v4);
    ec.clear();
    if (const auto v6 = boost::asio::ip::make_address_v6(s.c_str(), ec); !ec) return IpAddress(v6);
    return std::nullopt;
}

bool is_tailscale_candidate(std::string_view line) {
    if (line.starts_with("a=")) line.remove_prefix(2);
    const auto fields = blank::split(line);
    if (fields.size() < 5) return false;
    const auto address = parse_ip_literal(fields[4]);
    return address && is_tailscale_address(*address);
}

std::string strip_tailscale_candidates(std::string_view sdp) {
    std::string out;
    out.reserve(sdp.size());
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        const auto lf = sdp.find('\n', pos);
        const auto end = lf == std::string_view::npos ? sdp.size() : lf + 1;
        const auto line = sdp.substr(pos, end - pos);
        pos = end;
        // Trimmed only for the test, so "\r\n" lines still match, while a kept line is copied with
        // its ending unchanged.
        const auto content = blank::trim_end(line);
        if (content.starts_with("a=candidate:") && is_tailscale_candidate(content)) continue;
        out.append(line);
    }
    return out;
}

ravlon_grund::Result<std::vector<Adapter>> enumerate_adapters() { return ravlon_plattform::natverk::list_adapters(); }

std::vector<IpAddress> interface_addresses(std::vector<Adapter> adapters) {
    std::vector<IpAddress> out;
    for (auto& a : adapters)
        if (a.address) out.push_back(*a.address);
    return out;
}

namespace {

std::optional<IpAddress> next_where(std::span<const IpAddress>& rest, bool overlay) {
    while (!rest.empty()) {
        const auto a = rest.front();
        rest = rest.subspan(1);
        if (is_tailscale_address(a) == overlay) return a;
    }
    return std::nullopt;
}

}  // namespace

std::optional<IpAddress> next_non_tailscale_address(std::span<const IpAddress>& rest) {
    return next_where(rest, false);
}

std::optional<IpAddress> find_tailscale_address(std::span<const IpAddress>& rest) { return next_where(rest, true); }

}  // namespace ravlon_transport::natvag
