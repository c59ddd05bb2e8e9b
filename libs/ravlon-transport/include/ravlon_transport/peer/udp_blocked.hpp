#pragma once
// Namespace ravlon_transport::peer.
// The diagnosis of a set-up that failed without a single server-reflexive,
// peer-reflexive or relay candidate of our own: outgoing UDP is blocked.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ravlon_transport::peer {

// The two set-up failures the diagnosis applies to; every other error is
// `Other` and passes through.
enum class SetupFailure { Timeout, ConnectionFailed, Other };

enum class UdpVerdict {
    Unchanged,   // keep the error as it is
    UdpBlocked,  // replace it by UdpBlocked with the target text
};

// Logs the warning (field `mal`) and answers UdpBlocked for a Timeout or
// ConnectionFailed when neither flag is set; Unchanged otherwise.
UdpVerdict warn_udp_blocked(SetupFailure failure, bool reflexive_gathered, bool relay_gathered, std::string_view mal);

// "port 19302 mot stun.example.net och port 3478 mot turn.example.net": the
// UDP targets of the STUN and TURN URLs, in order, or "utgående" when there
// are none. Takes the URLs of all ICE servers, in order.
std::string udp_target_text(std::span<const std::string> urls);

// The same over a list of ICE servers (anything with a `urls` list of texts).
template <typename Servers>
std::string udp_target_text_of(const Servers& servers) {
    std::vector<std::string> urls;
    for (const auto& server : servers)
        for (const auto& url : server.urls) urls.emplace_back(url);
    return udp_target_text(urls);
}

}  // namespace ravlon_transport::peer
