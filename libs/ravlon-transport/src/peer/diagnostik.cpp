/*
 * Logs what ICE and the chosen network path looked like, from webrtc stats reports. log_ice_pairs
 * lists the candidate pairs after a failed set-up, monitor_connection_path reports the selected
 * path at intervals, and log_connection_drop records transport and pair counters when a connection
 * drops. Each builds its fields at run time, leaving out absent values, and emit turns that list
 * into one log call. Candidate ids on pairs are resolved to type and protocol through
 * lookup_candidate.
 */
#include "ravlon_transport/peer/diagnostik.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_transport::natvag {

namespace asio = boost::asio;
namespace rlog = ravlon_grund::log;
using namespace webrtc_stats;

namespace {

constexpr std::string_view kTarget = "ravlon_transport::natvag";

// Lines whose fields depend on what the report holds: absent fields are left
// out, so the field list is built at run time.
using Fields = std::vector<rlog::Field>;
// emit passes at most this many fields; the longest line built here, in log_connection_drop, has
// eleven.
constexpr std::size_t kMaxFields = 12;

// Expands the first sizeof...(I) fields into the brace list the log call takes, whose length has
// to be known at compile time.
template <std::size_t... I>
void emit_n(rlog::Level level, std::string_view message, const Fields& f, std::index_sequence<I...>) {
    rlog::event(level, kTarget, message, {f[I]...});
}

// Builds one function per field count from 0 to N-1, each calling emit_n with that count.
template <std::size_t... N>
constexpr auto emitters(std::index_sequence<N...>) {
    using Fn = void (*)(rlog::Level, std::string_view, const Fields&);
    return std::array<Fn, sizeof...(N)>{
        [](rlog::Level l, std::string_view m, const Fields& f) { emit_n(l, m, f, std::make_index_sequence<N>{}); }...};
}

void emit(rlog::Level level, std::string_view message, const Fields& f) {
    // Indexed by f.size(): a list of three fields calls the entry that expands f[0], f[1] and
    // f[2]. A line with more than kMaxFields fields is dropped without any log.
    static constexpr auto table = emitters(std::make_index_sequence<kMaxFields + 1>{});
    if (!rlog::enabled(level, kTarget) || f.size() > kMaxFields) return;
    table[f.size()](level, message, f);
}

template <typename T>
void add(Fields& f, std::string_view name, const std::optional<T>& v) {
    if (v) f.push_back(rlog::field(name, *v));
}
template <typename T>
void add(Fields& f, std::string_view name, const T& v) {
    f.push_back(rlog::field(name, v));
}

// Lets local and remote candidate entries be read through their shared Candidate fields; any other
// entry gives nullptr.
const Candidate* as_candidate(const Entry& e) {
    if (auto* l = std::get_if<LocalCandidate>(&e.stats)) return l;
    if (auto* r = std::get_if<RemoteCandidate>(&e.stats)) return r;
    return nullptr;
}

struct Selected {
    const Transport* transport = nullptr;
    const CandidatePair* pair = nullptr;
};

// The transport entry and, through its selected id, the selected pair.
Selected find_selected(const Report& report) {
    Selected s;
    // Only the first transport entry in the report is used.
    for (const auto& e : report.entries) {
        if (auto* t = std::get_if<Transport>(&e.stats)) {
            s.transport = t;
            break;
        }
    }
    // Without a transport or a selected pair id, pair stays null and callers leave out the pair
    // fields.
    if (!s.transport || !s.transport->selected_candidate_pair_id) return s;
    std::size_t pos = 0;
    while (const Entry* e = next_candidate_pair_stats(report, pos)) {
        if (e->id == *s.transport->selected_candidate_pair_id) {
            s.pair = &std::get<CandidatePair>(e->stats);
            break;
        }
    }
    return s;
}

struct Path {
    // Local type, remote type and protocol are compared between polls to tell a new route from the
    // same one.
    std::string local_type, remote_type, protocol;
    std::optional<std::uint32_t> rtt;
    std::optional<std::uint64_t> sent, received;
};

}  // namespace

std::optional<CandidateDescription> lookup_candidate(const Report& report, std::string_view id) {
    // The bare id is tried first, then with the local and then the remote prefix; the first key
    // that names a candidate wins, returned as type name and protocol.
    const std::string keys[] = {std::string(id), "RTCLocalIceCandidate_" + std::string(id),
                                "RTCRemoteIceCandidate_" + std::string(id)};
    for (const auto& key : keys) {
        const Entry* e = report.find(key);
        if (!e) continue;
        if (const Candidate* c = as_candidate(*e))
            return CandidateDescription{std::string(type_name(c->type)), c->protocol};
    }
    return std::nullopt;
}

CandidateDescription unknown_candidate(std::optional<CandidateDescription> found) {
    if (found) return std::move(*found);
    return {"okänd", "okänd"};
}

// Joins type name and protocol with a slash, or gives "okänd" when no candidate is found.
std::string describe_candidate(const Report& report, std::string_view id) {
    auto found = lookup_candidate(report, id);
    if (!found) return "okänd";
    return found->first + "/" + found->second;
}

// pos is a cursor left just past the returned entry, so calling again with the same pos yields the
// next pair, and nullptr once the entries run out.
const Entry* next_candidate_pair_stats(const Report& report, std::size_t& pos) {
    while (pos < report.entries.size()) {
        const Entry& e = report.entries[pos++];
        if (std::holds_alternative<CandidatePair>(e.stats)) return &e;
    }
    return nullptr;
}

std::optional<std::uint32_t> rtt_ms(double seconds) {
    // The negated test turns NaN as well as zero and negative times into no value. For example
    // 0.0123 s rounds to 12 ms, and anything at or past the uint32 maximum is clamped to that
    // maximum.
    if (!(seconds > 0)) return std::nullopt;
    const double ms = std::round(seconds * 1000.0);
    if (ms >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(ms);
}

asio::awaitable<void> log_ice_pairs(StatsSource& stats) {
    const Report report = co_await stats.report();
    std::vector<const CandidatePair*> pairs;
    std::size_t pos = 0;
    while (const Entry* e = next_candidate_pair_stats(report, pos)) pairs.push_back(&std::get<CandidatePair>(e->stats));
    LOG_INFO(kTarget, "uppkopplingen kom inte upp, ICE provade", rlog::field("antal", pairs.size()));
    // All pairs are counted in the line above, but at most kMaxPairLines are listed.
    for (std::size_t i = 0; i < pairs.size() && i < kMaxPairLines; ++i) {
        const CandidatePair& p = *pairs[i];
        Fields f;
        add(f, "lokal", describe_candidate(report, p.local_candidate_id));
        add(f, "motpart", describe_candidate(report, p.remote_candidate_id));
        add(f, "tillstand", state_name(p.state));
        add(f, "nominerad", p.nominated);
        add(f, "fragor", p.requests_sent);
        add(f, "svar", p.responses_received);
        add(f, "fragor_in", p.requests_received);
        emit(rlog::Level::Info, "kandidatpar", f);
    }
}

asio::awaitable<void> monitor_connection_path(std::weak_ptr<StatsSource> weak, MonitorTiming timing) {
    std::optional<Path> stored;
    // The first poll waits timing.first; after that, polls are timing.pause apart.
    co_await ravlon_grund::real_clock().sleep_for(timing.first);
    for (;;) {
        {
            auto stats = weak.lock();
            // The loop ends once the stats source is gone.
            if (!stats) co_return;
            const Report report = co_await stats->report();
            const Selected sel = find_selected(report);
            // A report with no selected pair logs nothing and leaves the stored route as it was.
            if (sel.pair) {
                const auto local = lookup_candidate(report, sel.pair->local_candidate_id);
                Path path;
                path.protocol = local ? local->second : "okänd";
                path.local_type = unknown_candidate(local).first;
                path.remote_type = unknown_candidate(lookup_candidate(report, sel.pair->remote_candidate_id)).first;
                path.rtt = rtt_ms(sel.pair->current_round_trip_time);
                path.sent = sel.pair->bytes_sent;
                path.received = sel.pair->bytes_received;
                Fields f;
                // For the same route as the last poll, a debug line gives the round trip and
                // totals in KiB, e.g. 5000 bytes sent shows as 4. A first or changed route is
                // logged in full at info level.
                if (stored && stored->local_type == path.local_type && stored->remote_type == path.remote_type &&
                    stored->protocol == path.protocol) {
                    add(f, "rtt_ms", path.rtt);
                    if (path.sent) add(f, "skickat_kb", *path.sent / 1024);
                    if (path.received) add(f, "mottaget_kb", *path.received / 1024);
                    emit(rlog::Level::Debug, "förbindelsen mår", f);
                } else {
                    add(f, "lokal", path.local_type);
                    add(f, "motpart", path.remote_type);
                    add(f, "protokoll", path.protocol);
                    // True when either end is a relay candidate.
                    add(f, "rela", path.local_type == "relay" || path.remote_type == "relay");
                    add(f, "rtt_ms", path.rtt);
                    emit(rlog::Level::Info, "förbindelsens väg", f);
                }
                stored = std::move(path);
            }
        }  // the connection is not kept alive across the pause
        co_await ravlon_grund::real_clock().sleep_for(timing.pause);
    }
}

asio::awaitable<void> log_connection_drop(std::shared_ptr<StatsSource> stats, std::string state) {
    const Report report = co_await stats->report();
    // Quiet time is measured against the report's own timestamp, not the current clock.
    const auto now = report.timestamp;
    const Selected sel = find_selected(report);
    Fields f;
    add(f, "tillstand", state);
    if (sel.transport) {
        add(f, "transport_in", sel.transport->received);
        add(f, "transport_ut", sel.transport->sent);
    }
    if (const CandidatePair* p = sel.pair) {
        add(f, "par_in", p->packets_received);
        add(f, "par_ut", p->packets_sent);
        add(f, "fragor", p->requests_sent);
        add(f, "svar", p->responses_received);
        add(f, "fragor_in", p->requests_received);
        add(f, "svar_ut", p->responses_sent);
        add(f, "samtycke", p->consent_requests_sent);
        if (p->last_activity) {
            const auto quiet = now - *p->last_activity;
            const std::int64_t ms =
                quiet.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count();
            add(f, "tyst_ms", ms);
        }
    }
    emit(rlog::Level::Info, "förbindelsen tappade, så såg den ut", f);

    std::size_t listed = 0;
    for (const auto& e : report.entries) {
        // At most kMaxOwnCandidates local candidates are listed, one line each, marking the one
        // the selected pair uses.
        if (listed == kMaxOwnCandidates) break;
        const auto* c = std::get_if<LocalCandidate>(&e.stats);
        if (!c) continue;
        ++listed;
        const bool chosen = sel.pair && e.id == sel.pair->local_candidate_id;
        LOG_INFO(kTarget, "egen kandidat", rlog::field("typ", type_name(c->type)),
                 rlog::field("protokoll", c->protocol), rlog::field("adress", c->address.value_or("okänd")),
                 rlog::field("port", c->port), rlog::field("vald", chosen));
    }
}

}  // namespace ravlon_transport::natvag
