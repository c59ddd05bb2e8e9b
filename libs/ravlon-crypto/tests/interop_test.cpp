// Pairs our side of the exchange with an independent implementation
// (Debian's python3-spake2, run by /usr/bin/python3) in both directions.

#include "ravlon_crypto/crypto.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "ravlon_grund/testing/barnprocess.hpp"

#include "test_random.hpp"

using namespace ravlon_crypto;

namespace {

// Lowercase two-digit hex for each byte, as the peer script receives its arguments.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", c);
    return out;
}
std::string hex(std::string_view s) {
    return hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Same decoding as the other test helper: an odd trailing digit is dropped.
std::vector<std::uint8_t> unhex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The peer's 33-byte message, its transcript key and its binding key, in the order of its output
// lines.
struct PeerResult {
    std::vector<std::uint8_t> message, transcript, binding;
};

// Runs the other side once; no shell sees the arguments.
PeerResult run_peer(char side, std::span<const std::uint8_t> password, std::span<const std::uint8_t> ours,
                    SessionIdValue sid) {
    // Arguments go as a list with no shell: side letter, password, both identities, our message,
    // salt and binding label, all in hex.
    const auto salt = session_id_bytes(sid);
    const auto printed = ravlon_grund::testing::run_capture(
        {ravlon_grund::testing::kPython, std::string(RAVLON_TEST_DATA) + "/spake2_peer.py", std::string(1, side),
         hex(password), hex(pake_constants::identity_a), hex(pake_constants::identity_b), hex(ours), hex(salt),
         hex(pake_constants::binding_label)});
    // A failed run gives empty vectors, and the callers' 33-byte size asserts catch that.
    if (!printed) return {};
    const std::string& out = *printed;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Only lines ending in LF are collected, so an unterminated last line is not counted.
    for (auto lf = out.find('\n'); lf != std::string::npos; pos = lf + 1, lf = out.find('\n', pos))
        lines.push_back(out.substr(pos, lf - pos));
    // Anything but exactly three lines counts as a failed run.
    if (lines.size() != 3) return {};
    return {unhex(lines[0]), unhex(lines[1]), unhex(lines[2])};
}

struct Case {
    SessionIdValue sid;
    std::uint32_t code;
};

// All 128 bits set tests the top of the session-id range.
const SessionIdValue max_sid = ~static_cast<SessionIdValue>(0);
// The cases cover codes whose last three digits are "007", "000", "999" and "123", and session ids
// that use the high and low halves.
const Case cases[] = {
    {1, 12345007},
    {1, 12345000},
    {(static_cast<SessionIdValue>(1) << 64) + 5, 99999999},
    {max_sid, 123},
    {0x0123456789abcdefULL, 31415926},
};

}  // namespace

// The peer plays side A against our customer side B; transcript and binding key must both match
// the peer byte for byte.
TEST(Spake2Interop, TheirSideAOurSideB) {
    for (const auto& c : cases) {
        // Two identical starts: one finish gives the transcript key, the
        // other goes the program's way to the binding key.
        test_support::SeededRandom r1(c.code), r2(c.code);
        // Equal seeds give identical states, so one can be finished for the transcript and the
        // other for the binding key.
        auto first = start_pairing(c.sid, c.code, r1);
        auto second = start_pairing(c.sid, c.code, r2);
        ASSERT_EQ(first.message, second.message);

        // The peer receives our message and the same password, so with matching code both sides
        // derive the same keys.
        const auto peer = run_peer('A', pairing_password(c.sid, c.code), first.message, c.sid);
        ASSERT_EQ(peer.message.size(), 33u) << c.code;
        ASSERT_EQ(peer.message[0], 'A');

        auto transcript = finish_exchange(std::move(first.state), peer.message);
        ASSERT_TRUE(transcript) << c.code;
        EXPECT_EQ(std::vector<std::uint8_t>(transcript->begin(), transcript->end()), peer.transcript) << c.code;

        auto key = finish_pairing(std::move(second.state), peer.message);
        ASSERT_TRUE(key);
        EXPECT_EQ(std::vector<std::uint8_t>(key->begin(), key->end()), peer.binding) << c.code;
    }
}

// Our side A uses the OS source, since nothing here needs to be reproduced.
TEST(Spake2Interop, OurSideATheirSideB) {
    for (const auto& c : cases) {
        const auto pw = pairing_password(c.sid, c.code);
        auto ours =
            start_exchange(Side::A, c.sid, pw, pake_constants::identity_a, pake_constants::identity_b, os_random());
        const auto peer = run_peer('B', pw, ours.message, c.sid);
        ASSERT_EQ(peer.message.size(), 33u) << c.code;
        ASSERT_EQ(peer.message[0], 'B');
        auto transcript = finish_exchange(std::move(ours.state), peer.message);
        ASSERT_TRUE(transcript) << c.code;
        EXPECT_EQ(std::vector<std::uint8_t>(transcript->begin(), transcript->end()), peer.transcript) << c.code;
        // Side A has no binding key of its own; it is derived from the transcript and session id,
        // and the peer's must equal it.
        const auto key = binding_key_from_transcript(c.sid, *transcript);
        EXPECT_EQ(std::vector<std::uint8_t>(key.begin(), key.end()), peer.binding) << c.code;
    }
}

// Codes 12345007 and 12345008 differ in their last digit, so the passwords differ.
TEST(Spake2Interop, WrongCodeGivesAnotherKey) {
    test_support::SeededRandom rng(3);
    auto ours = start_pairing(1, 12345007, rng);
    const auto peer = run_peer('A', pairing_password(1, 12345008), ours.message, 1);
    ASSERT_EQ(peer.message.size(), 33u);
    auto transcript = finish_exchange(std::move(ours.state), peer.message);
    ASSERT_TRUE(transcript);
    // The exchange still finishes on both ends; the wrong code shows only as differing keys.
    EXPECT_NE(std::vector<std::uint8_t>(transcript->begin(), transcript->end()), peer.transcript);
}
