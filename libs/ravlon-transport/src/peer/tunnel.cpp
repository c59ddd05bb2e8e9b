#include "ravlon_transport/peer/tunnel.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ravlon_grund/log.hpp"

namespace ravlon_transport::tunnel {

namespace rlog = ravlon_grund::log;
using natvag::IpAddress;

std::vector<boost::asio::ip::udp::endpoint> choose_bind_addresses(
    const ravlon_grund::Result<std::vector<natvag::Adapter>>& adapters) {
    std::vector<IpAddress> all;
    if (adapters) {
        all = natvag::interface_addresses(*adapters);
    } else {
        LOG_DEBUG("ravlon_transport::tunnel", "kunde inte räkna upp nätverkskorten, binder jokeradressen",
                  rlog::field("err", adapters.error().display()));
    }

    std::vector<IpAddress> candidates;
    for (const auto& a : all) {
        if (!a.is_v4()) continue;
        const auto b = a.to_v4().to_bytes();
        if (b[0] == 127 || a.to_v4().to_uint() == 0 || (b[0] == 169 && b[1] == 254)) continue;
        if (std::find(candidates.begin(), candidates.end(), a) != candidates.end()) continue;
        candidates.push_back(a);
    }

    std::vector<IpAddress> preferred;
    std::span<const IpAddress> rest(candidates);
    while (auto a = natvag::next_non_tailscale_address(rest)) preferred.push_back(*a);

    std::vector<IpAddress> chosen;
    if (!preferred.empty())
        chosen = preferred;
    else if (!candidates.empty())
        chosen = candidates;
    else
        chosen = {IpAddress(boost::asio::ip::address_v4::any())};

    std::vector<std::string> skipped;
    std::span<const IpAddress> scan(all);
    while (auto a = natvag::find_tailscale_address(scan)) skipped.push_back(a->to_string());
    if (!skipped.empty())
        LOG_INFO("ravlon_transport::tunnel", "hoppar över Tailscale-kort i ICE",
                 rlog::field("bortvalda", fmt::format("[{}]", fmt::join(skipped, ", "))));

    std::vector<boost::asio::ip::udp::endpoint> out;
    out.reserve(chosen.size());
    for (const auto& a : chosen) out.emplace_back(a, 0);
    return out;
}

}  // namespace ravlon_transport::tunnel
