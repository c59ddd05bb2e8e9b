#include "ravlon_transport/webrtc/webrtc_stats.hpp"

#include <atomic>
#include <future>
#include <mutex>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/nice/nicetransport.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <boost/asio/this_coro.hpp>

#include "ravlon_grund/blockerande.hpp"

namespace ravlon_transport::webrtc_stats {

namespace asio = boost::asio;
using SysClock = std::chrono::system_clock;

std::string_view type_name(CandidateType t) {
    switch (t) {
        case CandidateType::Host: return "host";
        case CandidateType::Srflx: return "srflx";
        case CandidateType::Prflx: return "prflx";
        case CandidateType::Relay: return "relay";
        case CandidateType::Unspecified: break;
    }
    return "Unspecified";
}

std::string_view state_name(PairState s) {
    switch (s) {
        case PairState::Frozen: return "Frozen";
        case PairState::Waiting: return "Waiting";
        case PairState::InProgress: return "InProgress";
        case PairState::Failed: return "Failed";
        case PairState::Succeeded: return "Succeeded";
        case PairState::Unspecified: break;
    }
    return "Unspecified";
}

const Entry* Report::find(std::string_view id) const {
    for (const auto& e : entries)
        if (e.id == id) return &e;
    return nullptr;
}

namespace {

bool same(const Candidate& a, const Candidate& b) {
    return a.address == b.address && a.port == b.port && a.protocol == b.protocol;
}

// The index of `c` in `list`, appending it when it is not there (a
// peer-reflexive candidate can be selected without ever being listed).
std::size_t index_of(std::vector<RawCandidate>& list, const RawCandidate& c) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (same(list[i].candidate, c.candidate)) return i;
    list.push_back(c);
    return list.size() - 1;
}

}  // namespace

Report build_report(SysClock::time_point now, const std::vector<RawCandidate>& local_in,
                    const std::vector<RawCandidate>& remote_in,
                    const std::optional<std::pair<RawCandidate, RawCandidate>>& selected, const Traffic& traffic,
                    std::optional<double> rtt_seconds) {
    auto local = local_in;
    auto remote = remote_in;
    Report r;
    r.timestamp = now;

    Transport transport;
    transport.received = traffic.packets_in;
    transport.sent = traffic.packets_out;
    std::vector<Entry> pairs;
    if (selected) {
        const auto li = index_of(local, selected->first);
        const auto ri = index_of(remote, selected->second);
        CandidatePair p;
        p.local_candidate_id = fmt::format("lokal-{}", li);
        p.remote_candidate_id = fmt::format("motpart-{}", ri);
        p.state = PairState::Succeeded;
        p.nominated = true;
        p.packets_sent = traffic.packets_out;
        p.packets_received = traffic.packets_in;
        p.bytes_sent = traffic.bytes_out;
        p.bytes_received = traffic.bytes_in;
        p.current_round_trip_time = rtt_seconds.value_or(0.0);
        p.last_activity = traffic.last_receive;
        transport.selected_candidate_pair_id = "par-0";
        pairs.push_back({"par-0", std::move(p)});
    } else {
        // No check list is public in the ICE agent; what it could have tried
        // is every pair of one protocol and one address family.
        for (std::size_t li = 0; li < local.size(); ++li) {
            for (std::size_t ri = 0; ri < remote.size(); ++ri) {
                if (local[li].ipv6 != remote[ri].ipv6) continue;
                if (local[li].candidate.protocol != remote[ri].candidate.protocol) continue;
                CandidatePair p;
                p.local_candidate_id = fmt::format("lokal-{}", li);
                p.remote_candidate_id = fmt::format("motpart-{}", ri);
                pairs.push_back({fmt::format("par-{}", pairs.size()), std::move(p)});
            }
        }
    }
    r.entries.push_back({"transport", std::move(transport)});
    for (auto& p : pairs) r.entries.push_back(std::move(p));
    for (std::size_t i = 0; i < local.size(); ++i)
        r.entries.push_back({fmt::format("lokal-{}", i), LocalCandidate{local[i].candidate}});
    for (std::size_t i = 0; i < remote.size(); ++i)
        r.entries.push_back({fmt::format("motpart-{}", i), RemoteCandidate{remote[i].candidate}});
    return r;
}

// ---------------------------------------------------------------------------
// GStreamer side.

namespace {

// Shared with the pad probes; lives as long as the last of them.
struct Counters {
    std::atomic<std::uint64_t> packets_in{0}, packets_out{0}, bytes_in{0}, bytes_out{0};
    std::atomic<std::int64_t> last_receive_ns{0};  // 0: nothing received yet
};

template <typename T>
struct GUnref {
    void operator()(T* p) const {
        if (p) gst_object_unref(p);
    }
};

void count(const std::shared_ptr<Counters>& c, GstPadProbeInfo* info, bool incoming) {
    std::uint64_t packets = 0, bytes = 0;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        packets = 1;
        bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        packets = gst_buffer_list_length(list);
        bytes = gst_buffer_list_calculate_size(list);
    }
    if (incoming) {
        c->packets_in += packets;
        c->bytes_in += bytes;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch());
        c->last_receive_ns = ns.count();
    } else {
        c->packets_out += packets;
        c->bytes_out += bytes;
    }
}

GstPadProbeReturn probe_in(GstPad*, GstPadProbeInfo* info, gpointer user) {
    count(*static_cast<std::shared_ptr<Counters>*>(user), info, true);
    return GST_PAD_PROBE_OK;
}
GstPadProbeReturn probe_out(GstPad*, GstPadProbeInfo* info, gpointer user) {
    count(*static_cast<std::shared_ptr<Counters>*>(user), info, false);
    return GST_PAD_PROBE_OK;
}
void drop_counters(gpointer user) { delete static_cast<std::shared_ptr<Counters>*>(user); }

struct Probe {
    GstPad* pad = nullptr;
    gulong id = 0;
};

Probe add_probe(GstElement* element, const char* pad_name, GstPadProbeCallback cb,
                const std::shared_ptr<Counters>& counters) {
    Probe p;
    if (!element) return p;
    p.pad = gst_element_get_static_pad(element, pad_name);
    if (!p.pad) return p;
    p.id = gst_pad_add_probe(p.pad,
                             static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                             cb, new std::shared_ptr<Counters>(counters), drop_counters);
    return p;
}

// Straight from the ICE agent: the stack's own candidate statistics (this
// system's version) read through a null pointer inside the ICE library as
// soon as a relayed candidate exists, and the process dies.
RawCandidate raw(const NiceCandidate* n) {
    RawCandidate c;
    switch (n->type) {
        case NICE_CANDIDATE_TYPE_HOST: c.candidate.type = CandidateType::Host; break;
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: c.candidate.type = CandidateType::Srflx; break;
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: c.candidate.type = CandidateType::Prflx; break;
        case NICE_CANDIDATE_TYPE_RELAYED: c.candidate.type = CandidateType::Relay; break;
        default: c.candidate.type = CandidateType::Unspecified; break;
    }
    c.candidate.protocol = n->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
    char text[NICE_ADDRESS_STRING_LEN] = {};
    nice_address_to_string(&n->addr, text);
    if (*text) c.candidate.address = text;
    c.candidate.port = static_cast<std::uint16_t>(nice_address_get_port(&n->addr));
    c.ipv6 = nice_address_ip_version(&n->addr) == 6;
    return c;
}

std::vector<RawCandidate> take_list(GSList* list) {
    std::vector<RawCandidate> out;
    for (GSList* i = list; i; i = i->next) {
        out.push_back(raw(static_cast<const NiceCandidate*>(i->data)));
        nice_candidate_free(static_cast<NiceCandidate*>(i->data));
    }
    g_slist_free(list);
    return out;
}

// The round-trip time that RTCP reports of our video gave webrtcbin, if any.
struct RttWait {
    std::promise<std::optional<double>> done;
};

void on_stats(GstPromise* promise, gpointer user) {
    auto* wait = static_cast<RttWait*>(user);
    std::optional<double> rtt;
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
        const GstStructure* reply = gst_promise_get_reply(promise);
        const gint n = reply ? gst_structure_n_fields(reply) : 0;
        for (gint i = 0; i < n; ++i) {
            const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
            if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
            const GstStructure* s = gst_value_get_structure(v);
            GstWebRTCStatsType type{};
            double value = 0;
            if (gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) &&
                type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP && gst_structure_get_double(s, "round-trip-time", &value) &&
                value > 0) {
                rtt = value;
            }
        }
    }
    wait->done.set_value(rtt);
}

void free_wait(gpointer user) { delete static_cast<RttWait*>(user); }

std::optional<double> stack_rtt(GstElement* webrtcbin) {
    auto* wait = new RttWait;
    auto answer = wait->done.get_future();
    GstPromise* promise = gst_promise_new_with_change_func(on_stats, wait, free_wait);
    g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    // A stopping pipeline may never answer.
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace

struct GstStats::State {
    std::mutex mutex;
    GstElement* webrtcbin = nullptr;
    GstWebRTCICE* ice = nullptr;
    GstWebRTCICEStream* stream = nullptr;
    NiceAgent* agent = nullptr;
    guint stream_id = 0;
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    Probe in, out;

    ~State() {
        for (Probe* p : {&in, &out}) {
            if (p->pad) {
                if (p->id) gst_pad_remove_probe(p->pad, p->id);
                gst_object_unref(p->pad);
            }
        }
        if (stream) gst_object_unref(stream);
        if (agent) g_object_unref(agent);
        if (ice) gst_object_unref(ice);
        if (webrtcbin) gst_object_unref(webrtcbin);
    }

    // Finds the ICE stream of the data transport (bundled: the only one) and
    // starts counting on its elements. Under `mutex`.
    void resolve() {
        if (stream) return;
        GstWebRTCSCTPTransport* sctp = nullptr;
        g_object_get(webrtcbin, "sctp-transport", &sctp, nullptr);
        if (!sctp) return;
        GstWebRTCDTLSTransport* dtls = nullptr;
        g_object_get(sctp, "transport", &dtls, nullptr);
        gst_object_unref(sctp);
        if (!dtls) return;
        GstWebRTCICETransport* transport = nullptr;
        g_object_get(dtls, "transport", &transport, nullptr);
        gst_object_unref(dtls);
        if (!transport) return;
        std::unique_ptr<GstWebRTCICETransport, GUnref<GstWebRTCICETransport>> hold(transport);
        if (std::string_view(G_OBJECT_TYPE_NAME(transport)) != "GstWebRTCNiceTransport") return;
        auto* nice = reinterpret_cast<GstWebRTCNiceTransport*>(transport);
        if (!nice->stream) return;
        if (!agent) g_object_get(ice, "agent", &agent, nullptr);
        if (!agent) return;
        stream = GST_WEBRTC_ICE_STREAM(gst_object_ref(nice->stream));
        g_object_get(stream, "stream-id", &stream_id, nullptr);
        in = add_probe(transport->src, "src", probe_in, counters);
        out = add_probe(transport->sink, "sink", probe_out, counters);
    }
};

GstStats::GstStats(std::shared_ptr<State> state) : state_(std::move(state)) {}
GstStats::~GstStats() = default;

ravlon_grund::Result<std::shared_ptr<GstStats>> GstStats::attach(GstElement* webrtcbin) {
    if (!webrtcbin) return ravlon_grund::fail("ingen webrtcbin");
    auto state = std::make_shared<State>();
    state->webrtcbin = GST_ELEMENT(gst_object_ref(webrtcbin));
    g_object_get(webrtcbin, "ice-agent", &state->ice, nullptr);
    if (!state->ice) return ravlon_grund::fail("webrtcbin har ingen ICE-agent");
    {
        std::lock_guard lock(state->mutex);
        state->resolve();
    }
    return std::shared_ptr<GstStats>(new GstStats(std::move(state)));
}

namespace {
Traffic traffic_of(const Counters& c) {
    Traffic t;
    t.packets_in = c.packets_in;
    t.packets_out = c.packets_out;
    t.bytes_in = c.bytes_in;
    t.bytes_out = c.bytes_out;
    if (const auto ns = c.last_receive_ns.load(); ns != 0)
        t.last_receive =
            SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(ns)));
    return t;
}
}  // namespace

Traffic GstStats::traffic() const { return traffic_of(*state_->counters); }

Report GstStats::collect() { return collect_from(state_); }

Report GstStats::collect_from(const std::shared_ptr<State>& state) {
    std::vector<RawCandidate> local, remote;
    std::optional<std::pair<RawCandidate, RawCandidate>> selected;
    {
        std::lock_guard lock(state->mutex);
        state->resolve();
        if (state->stream) {
            // Bundled with RTCP muxed: one component.
            constexpr guint component = 1;
            local = take_list(nice_agent_get_local_candidates(state->agent, state->stream_id, component));
            remote = take_list(nice_agent_get_remote_candidates(state->agent, state->stream_id, component));
            NiceCandidate* l = nullptr;  // the agent's own, not copies
            NiceCandidate* r = nullptr;
            if (nice_agent_get_selected_pair(state->agent, state->stream_id, component, &l, &r) && l && r)
                selected.emplace(raw(l), raw(r));
        }
    }
    const auto rtt = selected ? stack_rtt(state->webrtcbin) : std::nullopt;
    return build_report(SysClock::now(), local, remote, selected, traffic_of(*state->counters), rtt);
}

asio::awaitable<Report> GstStats::report() {
    // The ICE agent's calls take its lock and the stack's report is answered
    // on a GStreamer thread; neither may stall the runtime. The job owns what
    // it reads, so a cancelled request (a connection being dropped) need not
    // wait for it.
    static ravlon_grund::BlockingPool pool("natvag-statistik", 1);
    auto job = [state = state_]() { return collect_from(state); };
    co_return co_await pool.run_cancellable(std::move(job));
}

}  // namespace ravlon_transport::webrtc_stats
