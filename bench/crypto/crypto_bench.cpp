// Pairings per second: the key exchange, the binding key, and the tag and
// its check over a session description of realistic size.

#include <string>

#include <benchmark/benchmark.h>

#include "ravlon_crypto/crypto.hpp"

using namespace ravlon_crypto;

namespace {

std::string sample_sdp(char role) {
    std::string sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    sdp +=
        "a=fingerprint:sha-256 C4:26:99:CC:5E:2E:25:F7:07:6E:A3:99:F1:DE:24:36:F5:18:77:E4:68:5B:57:AC:7E:9C:AD:"
        "28:11:D4:B2:BF\r\n";
    for (int i = 0; i < 40; ++i)
        sdp += "a=extmap:" + std::to_string(i) + " urn:ietf:params:rtp-hdrext:x" + role + "\r\n";
    return sdp;
}

// One whole pairing, both sides: start, finish, tag each description and
// check it on the other side.
void BM_WholePairing(benchmark::State& state) {
    const SessionIdValue sid = 0x1234567890ULL;
    const std::uint32_t code = 12345007;
    const auto offer = sample_sdp('o');
    const auto answer = sample_sdp('a');
    for (auto _ : state) {
        auto technician = start_exchange(Side::A, sid, pairing_password(sid, code), pake_constants::identity_a,
                                         pake_constants::identity_b, os_random());
        auto guest = start_pairing(sid, code);
        auto key = finish_pairing(std::move(guest.state), technician.message);
        auto transcript = finish_exchange(std::move(technician.state), guest.message);
        const auto technician_key = binding_key_from_transcript(sid, *transcript);
        auto answer_auth = make_fingerprint_auth(*key, true, answer);
        auto checked_answer = verify_fingerprint_auth(technician_key, true, answer, *answer_auth);
        auto confirmation = make_fingerprint_auth(technician_key, false, offer);
        auto checked = verify_fingerprint_auth(*key, false, offer, *confirmation);
        if (!checked || !checked_answer) state.SkipWithError("pairing failed");
        benchmark::DoNotOptimize(checked);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholePairing)->Unit(benchmark::kMicrosecond);

// The tag alone, over a large description.
void BM_FingerprintTag(benchmark::State& state) {
    BindingKey key{};
    std::string sdp = sample_sdp('a');
    while (sdp.size() < static_cast<std::size_t>(state.range(0))) sdp += "a=x\r\n";
    std::array<std::uint8_t, 16> nonce{};
    for (auto _ : state) benchmark::DoNotOptimize(fingerprint_tag(key, true, sdp, nonce));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sdp.size()));
}
BENCHMARK(BM_FingerprintTag)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
