#pragma once
// The pairing proof: a one-round password-authenticated key exchange over the
// Ed25519 group (we are always side B), the binding key derived from it, the
// tag over each side's session description, and the process-wide count of
// handshakes that were started and never confirmed.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace ravlon_crypto {

// The session id of the signalling server, a 128-bit unsigned value.
__extension__ typedef unsigned __int128 SessionIdValue;

// The proof that travels with an answer (ours) or a confirmation (theirs):
// a random nonce and the tag over the sender's session description.
struct FingerprintAuth {
    std::array<std::uint8_t, 16> nonce{};
    std::array<std::uint8_t, 32> mac{};

    bool operator==(const FingerprintAuth&) const = default;
};

// "FingerprintAuth { nonce: <dold, 16 byte>, mac: <dold, 32 byte> }": the
// pairing bytes never reach a log line in clear.
std::string debug_form(const FingerprintAuth& auth);

}  // namespace ravlon_crypto

template <>
struct fmt::formatter<ravlon_crypto::FingerprintAuth> : fmt::formatter<std::string_view> {
    auto format(const ravlon_crypto::FingerprintAuth& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_crypto::debug_form(a), ctx);
    }
};
