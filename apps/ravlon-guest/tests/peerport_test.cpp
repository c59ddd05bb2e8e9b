/*
 * Checks how peer set-up errors map to the failure kinds the session runner acts on, and that a
 * server's refusal code survives the mapping inside a signalling failure.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kund/peerport.hpp"

namespace m = ravlon_guest::main;
namespace peer = ravlon_transport::peer;
namespace sig = ravlon_transport::signaling;
using E = peer::PeerError;
using K = m::PeerFailure::Kind;

namespace {

// The runner decides on the kind alone (end, no retry, reconnect), and finds a
// server refusal inside a signalling failure: both must survive the mapping.
TEST(PeerFailureOf, EachSetUpErrorCountsAsTheRunnerExpects) {
    // A refusal for an invalid code, which the runner must still find after the mapping.
    const sig::SignalingError refused{sig::SignalingError::Refused{sig::ErrorCode::InvalidCode, "fel kod"}};
    struct Case {
        const char* what;
        E error;
        K kind;
        std::optional<sig::SignalingError> signaling;
    };
    // Three errors keep a kind of their own. Signalling, timeout and connection failure all become
    // Other, and only the signalling error carries its signalling value along.
    const std::vector<Case> cases = {
        {"peer left", E{E::PeerLeft{}}, K::PeerLeft, std::nullopt},
        {"verification", E{E::Verification{}}, K::Verification, std::nullopt},
        {"away during set-up", E{E::MotpartenBorta{true}}, K::MotpartenBorta, std::nullopt},
        {"signalling", E{E::Signaling{refused}}, K::Other, refused},
        {"timeout", E{E::Timeout{}}, K::Other, std::nullopt},
        {"connection failed", E{E::ConnectionFailed{}}, K::Other, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const auto f = m::peer_failure_of(tc.error);
        EXPECT_EQ(f.kind, tc.kind);
        EXPECT_EQ(f.signaling, tc.signaling);
    }
    // Wrapped in a session error with a context text, the refusal's code can still be read back.
    const auto err = m::SessionError::peer(m::peer_failure_of(E{E::Signaling{refused}}), "kunde inte koppla upp");
    EXPECT_EQ(err.refused_code(), sig::ErrorCode::InvalidCode);
}

}  // namespace
