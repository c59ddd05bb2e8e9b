#pragma once
// Keeps overlay-network (Tailscale) addresses out of ICE: the address and
// candidate tests, the removal of overlay candidates from a session
// description, and the local adapter list that the bind choice starts from.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ravlon_grund/error.hpp"
#include "ravlon_plattform/natverk.hpp"

namespace ravlon_transport::natvag {

using IpAddress = boost::asio::ip::address;

// 100.64.0.0/10 and fd7a:115c:a1e0::/48.
bool is_tailscale_address(const IpAddress& address);

// A plain IPv4 or IPv6 literal (no zone, no brackets, no port); nothing for
// host names and anything else.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Whether an ICE candidate line ("candidate:…", with or without "a=")
// carries an overlay address as its connection address. Unreadable lines and
// host names are no overlay candidates.
bool is_tailscale_candidate(std::string_view line);

// The SDP without its overlay candidate lines; every other line, line end
// included, exactly as it was.
std::string strip_tailscale_candidates(std::string_view sdp);

// One network adapter entry as the enumeration gives it.
using Adapter = ravlon_plattform::natverk::Adapter;

// The operating system's adapter entries, in kernel order.
ravlon_grund::Result<std::vector<Adapter>> enumerate_adapters();

// The address of each entry that has one, in adapter order.
std::vector<IpAddress> interface_addresses(std::vector<Adapter> adapters);

// Iterator steps: yield the next address of `rest` that is (not) an overlay
// address and move `rest` past it; nothing at the end.
std::optional<IpAddress> next_non_tailscale_address(std::span<const IpAddress>& rest);
std::optional<IpAddress> find_tailscale_address(std::span<const IpAddress>& rest);

}  // namespace ravlon_transport::natvag
