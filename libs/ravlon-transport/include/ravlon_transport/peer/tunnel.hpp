#pragma once
// The local addresses that the ICE agent binds its UDP sockets to.

#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "ravlon_grund/error.hpp"
#include "ravlon_transport/peer/natvag.hpp"

namespace ravlon_transport::tunnel {

// IPv4 only, no loopback, link-local or unspecified address, no repeats, no
// overlay address while another remains; the wildcard address when nothing
// is left or the enumeration failed. Never empty; every port is 0.
std::vector<boost::asio::ip::udp::endpoint> choose_bind_addresses(
    const ravlon_grund::Result<std::vector<natvag::Adapter>>& adapters);

}  // namespace ravlon_transport::tunnel
