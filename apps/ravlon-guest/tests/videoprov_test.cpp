// The encoder probe: started at the role's start on a thread of its own, it
// runs once; whoever asks before it has finished waits for it.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ravlon_grund/kanal.hpp"
#include "ravlon_plattform/trad.hpp"
#include "kund/videoprov.hpp"

namespace {

namespace m = ravlon_guest::main;
using ravlon_proto::proto::VideoCodec;

// Only guards against a hang; nothing here is meant to take long.
constexpr auto kHangGuard = std::chrono::seconds(60);

using ravlon_plattform::trad::current_thread_name;

// A probe that says where it runs and holds its answer until let go.
struct HeldProbe {
    std::pair<ravlon_grund::Sender<std::string>, ravlon_grund::Receiver<std::string>> ran =
        ravlon_grund::unbounded_queue<std::string>();
    std::pair<ravlon_grund::Sender<bool>, ravlon_grund::Receiver<bool>> go = ravlon_grund::unbounded_queue<bool>();
    std::atomic<int> runs{0};

    std::function<m::VideoCodecs()> body() {
        return [this] {
            ++runs;
            ran.first.send(current_thread_name());
            (void)go.second.recv_for(kHangGuard);
            return m::VideoCodecs{VideoCodec::H264};
        };
    }
};

TEST(VideoProbe, RunsOnceOnItsOwnThreadAndAnEarlyCallerWaitsForIt) {
    HeldProbe held;
    m::VideoProbe probe(held.body());
    // start() returns while the probe is still held: the role goes on.
    probe.start();
    auto where = held.ran.second.recv_for(kHangGuard);
    ASSERT_TRUE(where);
    EXPECT_EQ(*where, "prova-video");

    std::pair<ravlon_grund::Sender<m::VideoCodecs>, ravlon_grund::Receiver<m::VideoCodecs>> answers =
        ravlon_grund::unbounded_queue<m::VideoCodecs>();
    std::thread early([&probe, tx = answers.first]() mutable { tx.send(probe.result()); });
    held.go.first.send(true);
    auto answer = answers.second.recv_for(kHangGuard);
    early.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, m::VideoCodecs{VideoCodec::H264});
    EXPECT_EQ(probe.result(), m::VideoCodecs{VideoCodec::H264});
    probe.start();  // nothing more to do
    EXPECT_EQ(held.runs.load(), 1);
}

TEST(VideoProbe, WithoutTheThreadTheFirstCallerProbes) {
    HeldProbe held;
    held.go.first.send(true);
    m::VideoProbe probe(held.body());
    EXPECT_EQ(probe.result(), m::VideoCodecs{VideoCodec::H264});
    EXPECT_EQ(probe.result(), m::VideoCodecs{VideoCodec::H264});
    EXPECT_EQ(held.runs.load(), 1);
    auto where = held.ran.second.recv_for(kHangGuard);
    ASSERT_TRUE(where);
    EXPECT_NE(*where, "prova-video");
}

}  // namespace
