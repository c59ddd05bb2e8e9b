#pragma once
// Namespace ravlon_transport::natvag.
// Diagnostics of the network path, written to the log only: the pairs ICE
// tried when a connection did not come up, the chosen path and its health
// while it is up, and a snapshot when it drops. They belong to the natvag
// module (its log target); the statistics come from webrtc_stats.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "ravlon_transport/webrtc/webrtc_stats.hpp"

namespace ravlon_transport::natvag {

using webrtc_stats::Report;
using webrtc_stats::StatsSource;

inline constexpr std::size_t kMaxPairLines = 12;
inline constexpr std::size_t kMaxOwnCandidates = 8;

// (candidate type's name, protocol).
using CandidateDescription = std::pair<std::string, std::string>;

// Tries `id`, then "RTCLocalIceCandidate_" + id, then "RTCRemoteIceCandidate_"
// + id; the first key that names a local or remote candidate answers.
std::optional<CandidateDescription> lookup_candidate(const Report& report, std::string_view id);
CandidateDescription unknown_candidate(std::optional<CandidateDescription> found);
// "host/udp", or "okänd".
std::string describe_candidate(const Report& report, std::string_view id);
// The next candidate-pair entry at or after `pos`; `pos` moves past it.
const webrtc_stats::Entry* next_candidate_pair_stats(const Report& report, std::size_t& pos);

// Round-half-away-from-zero of the seconds in milliseconds, clamped to 32
// bits; nothing when not above 0.
std::optional<std::uint32_t> rtt_ms(double seconds);

// The failure report's lines: the number of pairs ICE tried and the first 12
// of them. (report_ice_failure, beside the connection loop, decides when.)
boost::asio::awaitable<void> log_ice_pairs(StatsSource& stats);

struct MonitorTiming {
    std::chrono::steady_clock::duration first = std::chrono::seconds(3);
    std::chrono::steady_clock::duration pause = std::chrono::seconds(30);
};

// The path monitor: runs until the source is gone. Holds it only while a
// sample is taken.
boost::asio::awaitable<void> monitor_connection_path(std::weak_ptr<StatsSource> stats, MonitorTiming timing = {});

// The snapshot at Disconnected or Failed (`state` is that name).
boost::asio::awaitable<void> log_connection_drop(std::shared_ptr<StatsSource> stats, std::string state);

}  // namespace ravlon_transport::natvag
