// One batch of NACKs read and answered by the video sender's RTCP reader, as
// its executor does it: a receiver report and one NACK packet of the given
// size whose entries each name 17 packets, all of them before the newest
// sent and wrapping round the sequence numbers as often as the size allows.
// Each batch comes a second after the one before, so every batch may resend
// its full allowance.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_stream/stream.hpp"
#include "ravlon_transport/video.hpp"

namespace {

namespace asio = boost::asio;
namespace video = ravlon_transport::video;
namespace webrtc = ravlon_transport::webrtc;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSsrc = 0x11223344;
constexpr std::uint16_t kNext = 1000;

void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// A receiver report about our source, then one NACK packet of about `bytes`.
Bytes nack_batch(std::size_t bytes) {
    Bytes b{0x81, 201, 0, 7};
    put32(b, 0x0A0B0C0D);
    put32(b, kSsrc);
    for (int i = 0; i < 5; ++i) put32(b, 0);
    const std::size_t entries = (bytes - 12) / 4;
    const auto words = static_cast<std::uint16_t>(2 + entries);
    b.insert(b.end(), {0x81, 205, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)});
    put32(b, 0x0A0B0C0D);
    put32(b, kSsrc);
    for (std::size_t e = 1; e <= entries; ++e)
        put32(b, std::uint32_t{static_cast<std::uint16_t>(kNext - 17 * e)} << 16 | 0xFFFF);
    return b;
}

// A track whose branch takes every packet at once.
class Track final : public webrtc::ScreenTrack {
public:
    explicit Track(asio::io_context& io) : queue_(io.get_executor()) {}
    std::uint32_t ssrc() const override { return kSsrc; }
    int payload_type() const override { return 102; }
    ravlon_grund::Result<void> write_rtp(std::span<const std::uint8_t> packet) override {
        const std::uint16_t seq = webrtc::rtp_sequence(packet);
        if (!next_ || static_cast<std::int16_t>(seq - *next_) >= 0) next_ = static_cast<std::uint16_t>(seq + 1);
        ++written;
        return {};
    }
    std::optional<std::uint16_t> next_sequence() const override { return next_; }
    webrtc::Queue<Bytes>& rtcp() override { return queue_; }
    std::size_t written = 0;

private:
    webrtc::Queue<Bytes> queue_;
    std::optional<std::uint16_t> next_;
};

void BM_NackBatch(benchmark::State& state) {
    asio::io_context io;
    ravlon_grund::testing::FakeClock clock;
    auto track = std::make_shared<Track>(io);
    auto history = std::make_shared<video::SentHistory>();
    for (std::uint16_t s = kNext - webrtc::kRepeatWindow; s != kNext; ++s) {
        Bytes p(1200, 0);
        p[0] = 0x80;
        p[1] = 102;
        p[2] = static_cast<std::uint8_t>(s >> 8);
        p[3] = static_cast<std::uint8_t>(s);
        (void)track->write_rtp(p);
        history->add(p);
    }
    track->written = 0;
    auto shared = std::make_shared<ravlon_stream::stream::StreamShared>(clock.now());
    video::RtcpOptions options{history, [] {}, &clock};
    asio::co_spawn(io, video::read_rtcp(track, shared, options), asio::detached);
    io.poll();
    const Bytes batch = nack_batch(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        track->rtcp().push(batch);
        io.poll();
        state.PauseTiming();
        clock.advance(std::chrono::seconds(1));
        state.ResumeTiming();
    }
    state.counters["resent_per_batch"] =
        static_cast<double>(track->written) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
    track->rtcp().close();
    io.run();
}
BENCHMARK(BM_NackBatch)->ArgName("bytes")->Arg(1200)->Arg(65500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
