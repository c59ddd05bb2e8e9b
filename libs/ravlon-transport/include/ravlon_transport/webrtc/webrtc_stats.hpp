#pragma once
// The connection's statistics report in the shape the diagnostics read, and
// the adapter that builds it from the GStreamer stack.
//
// webrtcbin's own report has no candidate-pair details and mixes up its local
// and remote candidate entries, so we build our own: candidates and the
// selected pair from the ICE agent, packet and byte counts and the last
// receive time from probes on the ICE transport's elements, the round-trip
// time from RTCP when we send video. What the stack cannot tell us stays
// absent (std::nullopt) and is left out of every log line.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ravlon_grund/error.hpp"

// GStreamer's element type, without pulling its headers into every user.
typedef struct _GstElement GstElement;

namespace ravlon_transport::webrtc_stats {

enum class CandidateType : std::uint8_t { Unspecified, Host, Srflx, Prflx, Relay };
// "host", "srflx", "prflx", "relay", or "Unspecified".
std::string_view type_name(CandidateType t);

enum class PairState : std::uint8_t { Unspecified, Frozen, Waiting, InProgress, Failed, Succeeded };
std::string_view state_name(PairState s);

struct Candidate {
    CandidateType type = CandidateType::Unspecified;
    std::string protocol;
    std::optional<std::string> address;
    std::uint16_t port = 0;
    bool operator==(const Candidate&) const = default;
};
struct LocalCandidate : Candidate {};
struct RemoteCandidate : Candidate {};

struct CandidatePair {
    std::string local_candidate_id;
    std::string remote_candidate_id;
    PairState state = PairState::Unspecified;
    bool nominated = false;
    std::optional<std::uint64_t> packets_sent;
    std::optional<std::uint64_t> packets_received;
    std::optional<std::uint64_t> bytes_sent;
    std::optional<std::uint64_t> bytes_received;
    double current_round_trip_time = 0;  // seconds; 0 while not measured
    std::optional<std::uint64_t> requests_sent;
    std::optional<std::uint64_t> requests_received;
    std::optional<std::uint64_t> responses_sent;
    std::optional<std::uint64_t> responses_received;
    std::optional<std::uint64_t> consent_requests_sent;
    std::optional<std::chrono::system_clock::time_point> last_activity;
};

struct Transport {
    std::optional<std::string> selected_candidate_pair_id;
    std::optional<std::uint64_t> received;  // packets
    std::optional<std::uint64_t> sent;      // packets
};

// Entries of kinds the diagnostics do not read.
struct Other {};

struct Entry {
    std::string id;
    std::variant<CandidatePair, LocalCandidate, RemoteCandidate, Transport, Other> stats;
};

// Entries keyed by id, in a fixed order.
struct Report {
    std::chrono::system_clock::time_point timestamp{};
    std::vector<Entry> entries;

    const Entry* find(std::string_view id) const;
};

// Whatever can produce a report; the diagnostics see only this.
class StatsSource {
public:
    virtual ~StatsSource() = default;
    // A fresh report stamped with the current time. Never fails: what cannot
    // be read is missing from it.
    virtual boost::asio::awaitable<Report> report() = 0;
};

// ---------------------------------------------------------------------------
// The GStreamer adapter.

// Traffic counted by the probes on the ICE transport's elements.
struct Traffic {
    std::uint64_t packets_in = 0, packets_out = 0, bytes_in = 0, bytes_out = 0;
    std::optional<std::chrono::system_clock::time_point> last_receive;
};

// Reads from one webrtcbin (a reference is held). The ICE stream is found
// once the data transport exists; until then a report holds no candidates.
class GstStats : public StatsSource {
public:
    static ravlon_grund::Result<std::shared_ptr<GstStats>> attach(GstElement* webrtcbin);
    ~GstStats() override;
    GstStats(const GstStats&) = delete;
    GstStats& operator=(const GstStats&) = delete;

    boost::asio::awaitable<Report> report() override;
    // The same, blocking (it waits at most about 2 s for the stack's own
    // report, which carries the round-trip time). Never on a GStreamer thread.
    Report collect();
    Traffic traffic() const;

    struct State;

private:
    explicit GstStats(std::shared_ptr<State> state);
    static Report collect_from(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

// Ids the adapter gives: "lokal-<n>", "motpart-<n>", "par-<n>", "transport".
// The pair list of an unconnected transport is every local x remote pair of
// the same protocol and address family, in state Unspecified.
struct RawCandidate {
    Candidate candidate;
    bool ipv6 = false;
};
Report build_report(std::chrono::system_clock::time_point now, const std::vector<RawCandidate>& local,
                    const std::vector<RawCandidate>& remote,
                    const std::optional<std::pair<RawCandidate, RawCandidate>>& selected, const Traffic& traffic,
                    std::optional<double> rtt_seconds);

}  // namespace ravlon_transport::webrtc_stats
