// The reader of the ICE sockets in place of the stack's: once put in, the
// name the WebRTC element makes it by gives ours; through it a connected
// agent's datagrams arrive whole and in order, one a buffer, the agent's
// connectivity checks handled on the way; and a pipeline stopped while it
// waits for a packet lets go of it.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nice/agent.h>

#include "ravlon_transport/webrtc/webrtc.hpp"

#include "../src/webrtc/glib_agande.hpp"
#include "../src/webrtc/ice_lasare.hpp"

namespace {

using ravlon_transport::webrtc::detail::GFreeString;
using ravlon_transport::webrtc::detail::GRef;

constexpr std::size_t kDatagrams = 200;
constexpr std::size_t kBatch = 20;

void ignore(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

// Two agents on the loopback, their context run on a thread of its own:
// `from` reads by callback (its checks need it), `to` is left to the reader.
class AgentPair {
public:
    AgentPair() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
        for (int i = 0; i < 2; ++i) {
            agents_[i].reset(nice_agent_new(context_, NICE_COMPATIBILITY_RFC5245));
            g_object_set(agents_[i].get(), "controlling-mode", i == 0, "upnp", FALSE, nullptr);
            NiceAddress local;
            nice_address_init(&local);
            nice_address_set_from_string(&local, "127.0.0.1");
            nice_agent_add_local_address(agents_[i].get(), &local);
            streams_[i] = nice_agent_add_stream(agents_[i].get(), 1);
            nice_agent_gather_candidates(agents_[i].get(), streams_[i]);
        }
        nice_agent_attach_recv(from(), streams_[0], 1, context_, ignore, nullptr);
        for (int i = 0; i < 2; ++i) {
            const int other = 1 - i;
            gchar *ufrag = nullptr, *pwd = nullptr;
            nice_agent_get_local_credentials(agents_[other].get(), streams_[other], &ufrag, &pwd);
            const GFreeString owned_ufrag(ufrag), owned_pwd(pwd);
            nice_agent_set_remote_credentials(agents_[i].get(), streams_[i], ufrag, pwd);
            GSList* candidates = nice_agent_get_local_candidates(agents_[other].get(), streams_[other], 1);
            nice_agent_set_remote_candidates(agents_[i].get(), streams_[i], 1, candidates);
            g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
        }
    }

    ~AgentPair() {
        g_main_loop_quit(loop_);
        thread_.join();
        for (auto& agent : agents_) agent.reset();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    NiceAgent* from() { return agents_[0].get(); }
    NiceAgent* to() { return agents_[1].get(); }
    guint from_stream() const { return streams_[0]; }
    guint to_stream() const { return streams_[1]; }

    // Both ends' checks done.
    bool ready() const {
        for (int i = 0; i < 2; ++i)
            if (nice_agent_get_component_state(agents_[i].get(), streams_[i], 1) != NICE_COMPONENT_STATE_READY)
                return false;
        return true;
    }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::array<GRef<NiceAgent>, 2> agents_;
    std::array<guint, 2> streams_{};
};

// "nicesrc" for `agents.to()`, into an app sink that keeps every buffer.
struct Reading {
    explicit Reading(AgentPair& agents) {
        pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("nicesrc", nullptr);
        sink = gst_element_factory_make("appsink", nullptr);
        g_object_set(source, "agent", agents.to(), "stream", agents.to_stream(), "component", 1u, nullptr);
        g_object_set(sink, "sync", FALSE, "max-buffers", 0u, nullptr);
        gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
        gst_element_link(source, sink);
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    }
    ~Reading() {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    GstElement* pipeline;
    GstElement* sink;
};

TEST(IceReader, TakesTheStacksNameAndCarriesDatagramsWholeAndInOrder) {
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    ASSERT_TRUE(ravlon_transport::webrtc::register_ice_reader());
    GstElement* made = gst_element_factory_make("nicesrc", nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(gst_element_get_metadata(made, GST_ELEMENT_METADATA_LONGNAME), "ICE reader");
    gst_object_unref(gst_object_ref_sink(made));

    AgentPair agents;
    Reading reading(agents);
    while (!agents.ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Datagrams of 1 to 1,400 bytes, each numbered, a batch at a time, so
    // that a slow reader loses none to the socket's buffer.
    std::vector<std::string> sent, got;
    for (std::size_t i = 0; i < kDatagrams; ++i) {
        std::string d(1 + (i * 37) % 1400, static_cast<char>('a' + i % 26));
        d[0] = static_cast<char>(i);
        sent.push_back(d);
        ASSERT_EQ(nice_agent_send(agents.from(), agents.from_stream(), 1, static_cast<guint>(d.size()), d.data()),
                  static_cast<gint>(d.size()));
        if (sent.size() % kBatch != 0 && sent.size() != kDatagrams) continue;
        while (got.size() < sent.size()) {
            GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(reading.sink));
            ASSERT_NE(sample, nullptr);
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
            got.emplace_back(reinterpret_cast<const char*>(map.data), map.size);
            gst_buffer_unmap(buffer, &map);
            gst_sample_unref(sample);
        }
    }
    EXPECT_EQ(got, sent);
    // The destructor stops the pipeline while the reader waits for the next packet.
}

}  // namespace
