/*
 * Two helpers for a UDP-blocked warning. warn_udp_blocked turns a set-up failure and the candidate
 * kinds gathered into a verdict, logging when UDP looks blocked. udp_target_text builds a short
 * Swedish phrase naming the UDP ports and hosts from a list of STUN/TURN URLs, and falls back to a
 * generic word.
 */
#include "ravlon_transport/peer/udp_blocked.hpp"

#include <algorithm>
#include <utility>

#include "ravlon_grund/log.hpp"

namespace ravlon_transport::peer {

UdpVerdict warn_udp_blocked(SetupFailure failure, bool reflexive_gathered, bool relay_gathered, std::string_view mal) {
    // Only a failure that is not Other, with neither server-reflexive nor relay candidates
    // gathered, counts as blocked.
    if (failure == SetupFailure::Other || reflexive_gathered || relay_gathered) return UdpVerdict::Unchanged;
    LOG_WARN("ravlon_transport::peer",
             "inga srflx- eller reläkandidater samlades in -- utgående UDP verkar blockerat i det här nätet",
             ravlon_grund::log::field("mal", mal));
    return UdpVerdict::UdpBlocked;
}

// For example, ["stun:a.test", "turn:b.test:3479?transport=udp", "turn:b.test:443?transport=tcp",
// "turns:c.test"] gives "port 3478 mot a.test och port 3479 mot b.test". The tcp URL is skipped,
// and so is "turns:", which does not start with "turn:".
std::string udp_target_text(std::span<const std::string> urls) {
    std::vector<std::pair<std::string, std::string>> targets;  // (port, host)
    for (const std::string_view url : urls) {
        std::string_view rest;
        if (url.starts_with("stun:") || url.starts_with("turn:"))
            rest = url.substr(5);
        else
            continue;
        const auto q = rest.find('?');
        if (q != std::string_view::npos) {
            if (rest.substr(q + 1).find("transport=tcp") != std::string_view::npos) continue;
            rest = rest.substr(0, q);
        }
        // The last colon splits off the port; without a colon the port is 3478.
        const auto colon = rest.rfind(':');
        std::pair<std::string, std::string> target =
            colon == std::string_view::npos ? std::pair<std::string, std::string>{"3478", std::string(rest)}
                                            : std::pair<std::string, std::string>{std::string(rest.substr(colon + 1)),
                                                                                  std::string(rest.substr(0, colon))};
        // Duplicate (port, host) pairs are dropped, and the first occurrence order is kept.
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
    }
    if (targets.empty()) return "utgående";
    std::string out;
    for (const auto& [port, host] : targets) {
        if (!out.empty()) out += " och ";
        out += "port " + port + " mot " + host;
    }
    return out;
}

}  // namespace ravlon_transport::peer
