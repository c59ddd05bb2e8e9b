#pragma once
// The pairing proof: a one-round password-authenticated key exchange over the
// Ed25519 group (we are always side B), the binding key derived from it, the
// tag over each side's session description, and the process-wide count of
// handshakes that were started and never confirmed.

#include <array>
#include <cstdint>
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

enum class VerificationError {
    Mismatch,
    NoFingerprint,
    Pake,
};

// The Swedish text of each case.
std::string_view display_verification_error(VerificationError e);

using BindingKey = std::array<std::uint8_t, 32>;
using PakeMessage = std::array<std::uint8_t, 33>;

// ---------------------------------------------------------------------------
// Random source. Every random draw of this library goes through one of these;
// tests hand in a deterministic one.

class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's cryptographic source (getrandom through libsodium).
RandomSource& os_random();

// ---------------------------------------------------------------------------
// Constants shared with the technician's console.

namespace pake_constants {
// Password prefix (14 bytes), the two identities (15 and 11 bytes) and the
// label of the binding key (29 bytes): our own texts.
inline constexpr std::string_view password_prefix = "ravlon-parning";
inline constexpr std::string_view identity_a = "ravlon-tekniker";
inline constexpr std::string_view identity_b = "ravlon-kund";
inline constexpr std::string_view binding_label = "ravlon-bindning-fingeravtryck";
// Info text of the password scalar, the one the common SPAKE2 Ed25519 group uses.
inline constexpr std::string_view password_info = "SPAKE2 pw";

// M and N: nobody knows their discrete logarithms. Each is the group's
// "arbitrary element" of a public one-letter seed ("M", "N"), derived as:
//   h  = HKDF-SHA256(salt = empty, ikm = seed, info = "SPAKE2 arbitrary element", 48 bytes)
//   y0 = h read big-endian, mod p (p = 2^255 - 19)
//   for y = y0, y0+1, ...: take the curve point with this y and even x (if y
//   is on the curve at all), multiply it by the cofactor 8, and keep the
//   first result that is not the identity.
// These are the values that the widely used SPAKE2 Ed25519 parameter set
// carries; a unit test derives them again from the seeds.
inline constexpr std::array<std::uint8_t, 32> M = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                                                   0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                                                   0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
inline constexpr std::array<std::uint8_t, 32> N = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                                                   0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                                                   0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};
}  // namespace pake_constants

// ---------------------------------------------------------------------------
// Key exchange.

enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

struct PairingStart;

// The state of one handshake between its start and its finish. Move-only;
// its secrets are wiped when it goes.
class PairingState {
public:
    PairingState(PairingState&&) noexcept;
    PairingState& operator=(PairingState&&) noexcept;
    PairingState(const PairingState&) = delete;
    PairingState& operator=(const PairingState&) = delete;
    ~PairingState();

    SessionIdValue session() const { return session_; }
    Side side() const { return side_; }

    // Everything secret masked.
    std::string debug_form() const;

private:
    PairingState() = default;
    friend PairingStart start_exchange(Side, SessionIdValue, std::span<const std::uint8_t>, std::string_view,
                                       std::string_view, RandomSource&);
    friend tl::expected<std::array<std::uint8_t, 32>, VerificationError> finish_exchange(PairingState,
                                                                                         std::span<const std::uint8_t>);

    SessionIdValue session_{};
    std::vector<std::uint8_t> password_;
    std::array<std::uint8_t, 32> password_scalar_{};
    std::array<std::uint8_t, 32> secret_scalar_{};
    std::array<std::uint8_t, 32> own_point_{};
    std::string identity_a_;
    std::string identity_b_;
    Side side_{Side::B};
};

struct PairingStart {
    PairingState state;
    PakeMessage message;
};

// The 33-byte password: prefix, session id as 16 big-endian bytes, and the
// code's last three digits in ASCII.
std::vector<std::uint8_t> pairing_password(SessionIdValue session, std::uint32_t code);

// The session id as 16 big-endian bytes (also the salt of the binding key).
std::array<std::uint8_t, 16> session_id_bytes(SessionIdValue session);

// Side B with this program's constants.
PairingStart start_pairing(SessionIdValue session, std::uint32_t code, RandomSource& rng = os_random());

// The binding key, or Pake when the technician's message is broken.
tl::expected<BindingKey, VerificationError> finish_pairing(PairingState state,
                                                           std::span<const std::uint8_t> their_message);

// The general exchange underneath, for either side and any password and
// identities; used by the program through the two calls above and directly
// by tests that pair against other implementations.
PairingStart start_exchange(Side side, SessionIdValue session, std::span<const std::uint8_t> password,
                            std::string_view identity_a, std::string_view identity_b, RandomSource& rng);
// The 32-byte transcript key.
tl::expected<std::array<std::uint8_t, 32>, VerificationError> finish_exchange(
    PairingState state, std::span<const std::uint8_t> their_message);
// HKDF of the transcript key under the session id and the binding label.
BindingKey binding_key_from_transcript(SessionIdValue session, std::span<const std::uint8_t, 32> transcript);

// ---------------------------------------------------------------------------
// Fingerprints and tags.

// The normalised DTLS fingerprint of an SDP ("sha-256 ab:cd:…"), or nothing
// when it has none, or when its fingerprint lines disagree.
std::optional<std::string> extract_fingerprint(std::string_view sdp);

// The fingerprint of a DER certificate in the same normalised form, with the
// hash function that `algorithm` names as SDP names them ("sha-256", any
// case). Nothing for an unknown or weak hash, or bytes that are no single
// DER certificate.
std::optional<std::string> certificate_fingerprint(std::span<const std::uint8_t> der,
                                                   std::string_view algorithm = "sha-256");

// Whether a peer's DER certificate matches a fingerprint from its SDP (as
// extract_fingerprint gives it).
bool certificate_matches_fingerprint(std::span<const std::uint8_t> der, std::string_view fingerprint);

// HMAC-SHA256 over the label ("answer" or "offer"), the whole SDP and the
// nonce, each after its length as a 64-bit big-endian number.
std::array<std::uint8_t, 32> fingerprint_tag(const BindingKey& key, bool answer, std::string_view sdp,
                                             std::span<const std::uint8_t, 16> nonce);

tl::expected<FingerprintAuth, VerificationError> make_fingerprint_auth(const BindingKey& key, bool answer,
                                                                       std::string_view sdp,
                                                                       RandomSource& rng = os_random());

tl::expected<void, VerificationError> verify_fingerprint_auth(const BindingKey& key, bool answer, std::string_view sdp,
                                                              const FingerprintAuth& auth);

// ---------------------------------------------------------------------------
// Pairing fields of one connection attempt.

struct PairingContext {
    SessionIdValue session{};
    std::uint32_t code{};
    // The technician's offer exactly as received; present once it was paired.
    std::optional<std::string> offer_sdp;
    std::optional<BindingKey> binding_key;
    bool confirmed = false;
};

// ---------------------------------------------------------------------------
// Handshakes started and not yet confirmed, per session and code.

struct HandshakeEntry {
    SessionIdValue session{};
    std::uint32_t code{};
    std::uint32_t count{};
};

class HandshakeTable {
public:
    static constexpr std::uint32_t max_unconfirmed = 3;

    class Locked {
    public:
        std::vector<HandshakeEntry>& entries() { return table_->entries_; }
        // The entry of the pair, appended with count 0 when missing.
        HandshakeEntry& entry(SessionIdValue session, std::uint32_t code);
        HandshakeEntry* find(SessionIdValue session, std::uint32_t code);

    private:
        friend class HandshakeTable;
        explicit Locked(HandshakeTable& t) : table_(&t), lock_(t.mutex_) {}
        HandshakeTable* table_;
        std::unique_lock<std::mutex> lock_;
    };

    Locked lock() { return Locked(*this); }

    // Before a key exchange: counts it, or refuses with Mismatch (and a
    // warning) when three stand unconfirmed for this pair.
    tl::expected<void, VerificationError> begin_handshake(SessionIdValue session, std::uint32_t code);
    // After a verified confirmation: one fewer unconfirmed, never below 0.
    void confirm_handshake(SessionIdValue session, std::uint32_t code);

private:
    std::mutex mutex_;
    std::vector<HandshakeEntry> entries_;
};

// The process's table, created on first use and kept to the end.
HandshakeTable& handshake_table();
HandshakeTable::Locked lock_handshake_table();

// The technician's confirmation: checked against the stored offer under the
// binding key (Mismatch when either is missing); when it holds, the context
// is confirmed and the pair's unconfirmed count goes down by one.
tl::expected<void, VerificationError> confirm_pairing(PairingContext& context, const FingerprintAuth& auth,
                                                      HandshakeTable& table = handshake_table());

}  // namespace ravlon_crypto

template <>
struct fmt::formatter<ravlon_crypto::FingerprintAuth> : fmt::formatter<std::string_view> {
    auto format(const ravlon_crypto::FingerprintAuth& a, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_crypto::debug_form(a), ctx);
    }
};

template <>
struct fmt::formatter<ravlon_crypto::VerificationError> : fmt::formatter<std::string_view> {
    auto format(ravlon_crypto::VerificationError e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_crypto::display_verification_error(e), ctx);
    }
};
