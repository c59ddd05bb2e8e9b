#include "ravlon_transport/peer/natvag.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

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
    // inet_pton wants a terminated string; literals are short.
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    const std::string s(text);
    if (s.find('\0') != std::string::npos) return std::nullopt;
    boost::asio::ip::address_v4::bytes_type v4{};
    if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return IpAddress(boost::asio::ip::address_v4(v4));
    boost::asio::ip::address_v6::bytes_type v6{};
    if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return IpAddress(boost::asio::ip::address_v6(v6));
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
        const auto content = blank::trim_end(line);
        if (content.starts_with("a=candidate:") && is_tailscale_candidate(content)) continue;
        out.append(line);
    }
    return out;
}

ravlon_grund::Result<std::vector<Adapter>> enumerate_adapters() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        const int err = errno;
        return ravlon_grund::fail("getifaddrs: {}", std::strerror(err));
    }
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, &freeifaddrs);
    std::vector<Adapter> out;
    for (auto* it = list; it != nullptr; it = it->ifa_next) {
        Adapter a{it->ifa_name != nullptr ? it->ifa_name : "", std::nullopt};
        if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET) {
            sockaddr_in sin{};
            std::memcpy(&sin, it->ifa_addr, sizeof sin);
            boost::asio::ip::address_v4::bytes_type b{};
            std::memcpy(b.data(), &sin.sin_addr, b.size());
            a.address = IpAddress(boost::asio::ip::address_v4(b));
        } else if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 sin6{};
            std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
            boost::asio::ip::address_v6::bytes_type b{};
            std::memcpy(b.data(), &sin6.sin6_addr, b.size());
            // The zone is left off: nothing here binds IPv6, and the texts
            // that show addresses have no zone either.
            a.address = IpAddress(boost::asio::ip::address_v6(b));
        }
        out.push_back(std::move(a));
    }
    return out;
}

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
