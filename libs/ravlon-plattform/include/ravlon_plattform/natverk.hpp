#pragma once
// The machine's network adapters, as the kernel lists them.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ravlon_grund/error.hpp"

namespace ravlon_plattform::natverk {

// One entry of the list: an adapter with one of its addresses, or without
// one (an entry of another address family).
struct Adapter {
    std::string name;
    // IPv4 or IPv6, without the IPv6 zone.
    std::optional<boost::asio::ip::address> address;
};

// Every entry, in kernel order.
ravlon_grund::Result<std::vector<Adapter>> list_adapters();

}  // namespace ravlon_plattform::natverk
