/*
 * Carries out the pairing proof: a SPAKE2-style exchange built from libsodium's Ed25519
 * operations, a binding key derived with OpenSSL's HKDF, HMAC tags over session descriptions, and
 * a mutex-guarded count of unconfirmed handshakes. start_pairing builds the password and calls
 * start_exchange, which draws a secret scalar and publishes its point blinded by w·N;
 * finish_pairing hands the technician's message to finish_exchange, which removes w·M, multiplies
 * by the secret, hashes a fixed transcript and feeds it to HKDF. The binding key then signs our
 * answer via make_fingerprint_auth and checks the technician's offer in confirm_pairing, which
 * also lowers the count that begin_handshake raised. Secrets live in PairingState and local
 * buffers that are zeroed when they go.
 */
#include "ravlon_crypto/crypto.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509.h>
#include <sodium.h>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/hex.hpp"
#include "ravlon_grund/log.hpp"

namespace ravlon_crypto {

namespace {

using Point = std::array<std::uint8_t, 32>;
using Scalar = std::array<std::uint8_t, 32>;

// The offer handling owns the refusal line, so it carries that module's target.
constexpr std::string_view handshake_target = "ravlon_transport::peer";

// The local static runs sodium_init once, and C++ guarantees that first run is thread-safe; a
// failed start aborts the process. Every function here that calls libsodium calls this first.
void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            LOG_ERROR("ravlon_crypto", "libsodium kunde inte startas");
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

// The default random source; fill starts libsodium itself, so a draw works before any other call
// in this file.
class OsRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        ensure_sodium();
        randombytes_buf(out.data(), out.size());
    }
};

// Wipes a secret buffer when it goes out of scope.
template <typename T>
struct Wipe {
    // Held by reference, so a Wipe must be declared after its buffer: destruction runs in reverse
    // order and zeroes the buffer while it still exists.
    T& v;
    // Size times element size gives the byte count even for element types wider than one byte.
    ~Wipe() { sodium_memzero(v.data(), v.size() * sizeof(v[0])); }
};

// One deleter overloaded for every OpenSSL type used here, so a single Owned<T> alias frees each
// of them correctly.
struct EvpKdfDeleter {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(X509* x) const { X509_free(x); }
};
template <typename T>
using Owned = std::unique_ptr<T, EvpKdfDeleter>;

// Aborts instead of returning an error, so callers of the fixed-size operations below need no
// failure path.
[[noreturn]] void broken(std::string_view what) {
    // Only a broken crypto library gets here (fixed algorithms, fixed sizes).
    LOG_ERROR("ravlon_crypto", "kryptobiblioteket svarade inte som väntat", ravlon_grund::log::field("steg", what));
    std::abort();
}

// Derives exactly out.size() bytes; any OpenSSL failure aborts through broken.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm, std::string_view info,
                 std::span<std::uint8_t> out) {
    Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) broken("HKDF");
    Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) broken("HKDF");
    // A writable array because OSSL_PARAM_construct_utf8_string takes char*; the length 0 passed
    // with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    // An empty salt is HashLen zero bytes (RFC 5869); pass that explicitly.
    std::array<std::uint8_t, 32> zero_salt{};
    auto s = salt.empty() ? std::span<const std::uint8_t>(zero_salt) : salt;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(s.data()), s.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    // The parameters go to derive directly, so the context needs no separate setup call.
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) broken("HKDF");
}

// Aborts unless the digest succeeded and produced exactly 32 bytes.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
        broken("SHA-256");
    return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// w: 48 HKDF bytes as one big-endian number, reduced mod l.
Scalar password_scalar(std::span<const std::uint8_t> password) {
    // HKDF output is read big-endian, but scalar_reduce takes a 64-byte little-endian number;
    // reversing into the low 48 bytes, with the top 16 left zero, makes the two agree. The last
    // HKDF byte, the least significant, ends up as le[0].
    std::array<std::uint8_t, 48> wide{};
    Wipe<decltype(wide)> wipe_wide{wide};
    hkdf_sha256({}, password, pake_constants::password_info, wide);
    std::array<std::uint8_t, 64> le{};
    Wipe<decltype(le)> wipe_le{le};
    std::reverse_copy(wide.begin(), wide.end(), le.begin());
    Scalar w{};
    crypto_core_ed25519_scalar_reduce(w.data(), le.data());
    return w;
}

// The identity element's encoding: stands in for s·P when s is zero, which
// libsodium refuses to compute.
constexpr Point identity_point = {1};

// sodium_is_zero compares in constant time.
bool scalar_is_zero(const Scalar& s) { return sodium_is_zero(s.data(), s.size()) == 1; }

// Only the zero scalar takes the identity shortcut; any other refusal from libsodium aborts, since
// the points used here are fixed group elements.
Point mul_or_identity(const Scalar& s, const Point& p) {
    if (scalar_is_zero(s)) return identity_point;
    Point out{};
    if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) broken("s·P");
    return out;
}

}  // namespace

// A function-local static, so the whole process shares one source.
RandomSource& os_random() {
    static OsRandom source;
    return source;
}

// hidden receives only the lengths, so the nonce and tag bytes never reach the formatted text.
std::string debug_form(const FingerprintAuth& auth) {
    return fmt::format("FingerprintAuth {{ nonce: {}, mac: {} }}", ravlon_grund::log::hidden(auth.nonce.size()),
                       ravlon_grund::log::hidden(auth.mac.size()));
}

// The return after the switch covers a value outside the three enumerators.
std::string_view display_verification_error(VerificationError e) {
    switch (e) {
        case VerificationError::Mismatch: return "handskakningen kunde inte verifieras mot sessionskoden";
        case VerificationError::NoFingerprint: return "SDP saknar DTLS-fingeravtryck";
        case VerificationError::Pake: return "motpartens PAKE-meddelande var trasigt";
    }
    return "okänt verifieringsfel";
}

// ---------------------------------------------------------------------------

PairingState::PairingState(PairingState&& o) noexcept { *this = std::move(o); }

// Arrays are copied and the vector and strings moved; the source's two scalars are then zeroed so
// only one copy of each secret remains. The public point is left as it is.
PairingState& PairingState::operator=(PairingState&& o) noexcept {
    if (this != &o) {
        session_ = o.session_;
        password_ = std::move(o.password_);
        password_scalar_ = o.password_scalar_;
        secret_scalar_ = o.secret_scalar_;
        own_point_ = o.own_point_;
        identity_a_ = std::move(o.identity_a_);
        identity_b_ = std::move(o.identity_b_);
        side_ = o.side_;
        sodium_memzero(o.password_scalar_.data(), o.password_scalar_.size());
        sodium_memzero(o.secret_scalar_.data(), o.secret_scalar_.size());
    }
    return *this;
}

// The password is wiped only when non-empty, so a moved-from or default state costs nothing; the
// scalars are always zeroed.
PairingState::~PairingState() {
    if (!password_.empty()) sodium_memzero(password_.data(), password_.size());
    sodium_memzero(password_scalar_.data(), password_scalar_.size());
    sodium_memzero(secret_scalar_.data(), secret_scalar_.size());
}

// Prints the side letter and, for the secrets, their sizes only.
std::string PairingState::debug_form() const {
    namespace rlog = ravlon_grund::log;
    return fmt::format("PairingState {{ side: {}, password: {}, password_scalar: {}, secret_scalar: {} }}",
                       side_ == Side::A ? 'A' : 'B', rlog::hidden(password_.size()),
                       rlog::hidden(password_scalar_.size()), rlog::hidden(secret_scalar_.size()));
}

// Writes from the last byte backwards, so the most significant byte lands first: session 0x0102
// gives fourteen zero bytes, then 0x01, 0x02.
std::array<std::uint8_t, 16> session_id_bytes(SessionIdValue session) {
    std::array<std::uint8_t, 16> out{};
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(session & 0xff);
        session >>= 8;
    }
    return out;
}

// 14 prefix bytes plus 16 session bytes plus 3 digits make the 33 reserved. Only code % 1000 is
// used, zero-padded: code 123456 gives "456" and code 7 gives "007".
std::vector<std::uint8_t> pairing_password(SessionIdValue session, std::uint32_t code) {
    std::vector<std::uint8_t> pw;
    pw.reserve(33);
    auto prefix = bytes_of(pake_constants::password_prefix);
    pw.insert(pw.end(), prefix.begin(), prefix.end());
    auto sid = session_id_bytes(session);
    pw.insert(pw.end(), sid.begin(), sid.end());
    const auto tail = code % 1000;
    pw.push_back(static_cast<std::uint8_t>('0' + tail / 100));
    pw.push_back(static_cast<std::uint8_t>('0' + tail / 10 % 10));
    pw.push_back(static_cast<std::uint8_t>('0' + tail % 10));
    return pw;
}

// Keeps its own copies of the password and both identities, because finish_exchange hashes them
// into the transcript.
PairingStart start_exchange(Side side, SessionIdValue session, std::span<const std::uint8_t> password,
                            std::string_view identity_a, std::string_view identity_b, RandomSource& rng) {
    ensure_sodium();
    PairingState st;
    st.session_ = session;
    st.password_.assign(password.begin(), password.end());
    st.identity_a_ = identity_a;
    st.identity_b_ = identity_b;
    st.side_ = side;
    st.password_scalar_ = password_scalar(password);

    // A zero secret (chance 2^-252) has no public point; draw again.
    std::array<std::uint8_t, 64> wide{};
    // Zeroes the 64 random bytes on every exit, since they determine the secret scalar.
    Wipe<decltype(wide)> wipe_wide{wide};
    // Reducing 64 random bytes mod l leaves only a negligible bias; the loop repeats only on a
    // zero result.
    do {
        rng.fill(wide);
        crypto_core_ed25519_scalar_reduce(st.secret_scalar_.data(), wide.data());
    } while (scalar_is_zero(st.secret_scalar_));

    Point own{};
    // Y = y·B; the noclamp variant uses the reduced scalar exactly, which the unblinding
    // arithmetic on the other side relies on.
    if (crypto_scalarmult_ed25519_base_noclamp(own.data(), st.secret_scalar_.data()) != 0) broken("y·B");
    // Side A blinds with M and side B with N, the mirror of the choice in finish_exchange.
    const Point& blind = side == Side::A ? pake_constants::M : pake_constants::N;
    const Point blinding = mul_or_identity(st.password_scalar_, blind);
    // The published point is Y + w·N (or w·M for side A); without w the blinding cannot be
    // removed.
    if (crypto_core_ed25519_add(st.own_point_.data(), own.data(), blinding.data()) != 0) broken("Y + wN");

    // Message layout: one side byte (0x41 or 0x42), then the 32-byte point, 33 bytes in all.
    PakeMessage msg{};
    msg[0] = static_cast<std::uint8_t>(side);
    std::copy(st.own_point_.begin(), st.own_point_.end(), msg.begin() + 1);
    // Moving st into the result zeroes the local's scalars before st itself is destroyed.
    return PairingStart{std::move(st), msg};
}

// Takes the state by value, so one state can finish only once, and its secrets are wiped when it
// goes out of scope at return.
tl::expected<std::array<std::uint8_t, 32>, VerificationError> finish_exchange(
    PairingState state, std::span<const std::uint8_t> their_message) {
    ensure_sodium();
    // A message must come from the opposite side: side B accepts only the byte 0x41, which also
    // refuses our own message reflected back.
    const auto expected_side = state.side() == Side::A ? Side::B : Side::A;
    if (their_message.size() != 33) return tl::unexpected(VerificationError::Pake);
    if (their_message[0] != static_cast<std::uint8_t>(expected_side)) return tl::unexpected(VerificationError::Pake);
    Point theirs{};
    std::copy(their_message.begin() + 1, their_message.end(), theirs.begin());
    // Stricter than decoding alone: small-order points and points outside
    // the prime-order subgroup are refused too.
    if (crypto_core_ed25519_is_valid_point(theirs.data()) != 1) return tl::unexpected(VerificationError::Pake);

    auto& st = state;
    // Removes the peer's blinding: side B subtracts w·M from the technician's point. A wrong
    // password leaves a different base, and so a different key.
    const Point& unblind = st.side_ == Side::A ? pake_constants::N : pake_constants::M;
    const Point blinding = mul_or_identity(st.password_scalar_, unblind);
    Point base{};
    if (crypto_core_ed25519_sub(base.data(), theirs.data(), blinding.data()) != 0)
        return tl::unexpected(VerificationError::Pake);
    Point k{};
    // Refuses an identity result or a base outside the subgroup.
    if (crypto_scalarmult_ed25519_noclamp(k.data(), st.secret_scalar_.data(), base.data()) != 0)
        return tl::unexpected(VerificationError::Pake);

    // x is always side A's point and y side B's, so both sides build byte-identical transcripts
    // whichever one runs this.
    const Point& x = st.side_ == Side::A ? st.own_point_ : theirs;
    const Point& y = st.side_ == Side::A ? theirs : st.own_point_;
    // Six 32-byte fields: hashes of password, identity A and identity B, then x, y and the shared
    // point K.
    std::array<std::uint8_t, 192> transcript{};
    Wipe<decltype(transcript)> wipe_transcript{transcript};
    auto put = [&transcript](std::size_t at, std::span<const std::uint8_t, 32> part) {
        std::copy(part.begin(), part.end(), transcript.begin() + static_cast<std::ptrdiff_t>(at));
    };
    put(0, sha256(st.password_));
    put(32, sha256(bytes_of(st.identity_a_)));
    put(64, sha256(bytes_of(st.identity_b_)));
    put(96, x);
    put(128, y);
    put(160, k);
    // K is zeroed as soon as it is copied; the transcript buffer is wiped by its Wipe after
    // hashing.
    sodium_memzero(k.data(), k.size());
    return sha256(transcript);
}

// The session id salts the HKDF and the binding label is its info, so the key differs per session
// even for the same transcript.
BindingKey binding_key_from_transcript(SessionIdValue session, std::span<const std::uint8_t, 32> transcript) {
    const auto salt = session_id_bytes(session);
    BindingKey key{};
    hkdf_sha256(salt, transcript, pake_constants::binding_label, key);
    return key;
}

// Only the local password copy is wiped here; the state keeps its own copy for the transcript.
PairingStart start_pairing(SessionIdValue session, std::uint32_t code, RandomSource& rng) {
    auto pw = pairing_password(session, code);
    auto start = start_exchange(Side::B, session, pw, pake_constants::identity_a, pake_constants::identity_b, rng);
    sodium_memzero(pw.data(), pw.size());
    return start;
}

// The session is read before the state is moved into finish_exchange, after which it can no longer
// be read.
tl::expected<BindingKey, VerificationError> finish_pairing(PairingState state,
                                                           std::span<const std::uint8_t> their_message) {
    const auto session = state.session();
    auto transcript = finish_exchange(std::move(state), their_message);
    if (!transcript) return tl::unexpected(transcript.error());
    auto key = binding_key_from_transcript(session, *transcript);
    // The transcript key is zeroed once the binding key has been derived from it.
    sodium_memzero(transcript->data(), transcript->size());
    return key;
}

// ---------------------------------------------------------------------------

namespace {

// Rejoins the pieces from blanksteg::split with single spaces and lowers ASCII capitals only; if
// split yields "SHA-256" and "AB:CD", the result is "sha-256 ab:cd".
std::string normalise_fingerprint(std::string_view value) {
    std::string out;
    for (auto piece : ravlon_grund::blanksteg::split(value)) {
        if (!out.empty()) out.push_back(' ');
        for (char c : piece) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

}  // namespace

// Splits on LF, drops one trailing CR and trims each line. Repeated fingerprint lines are accepted
// only when equal after normalising; one that differs makes the whole SDP count as having none.
std::optional<std::string> extract_fingerprint(std::string_view sdp) {
    std::optional<std::string> found;
    std::size_t pos = 0;
    // The <= admits a final empty segment after a trailing newline; the break below ends the walk.
    while (pos <= sdp.size()) {
        auto lf = sdp.find('\n', pos);
        auto line = sdp.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = ravlon_grund::blanksteg::trim(line);
        if (line.starts_with("a=fingerprint:") || line.starts_with("A=fingerprint:")) {
            // 14 is the length of "a=fingerprint:", so the value starts right after the colon.
            auto value = normalise_fingerprint(line.substr(14));
            if (!found)
                found = std::move(value);
            else if (*found != value)
                return std::nullopt;
        }
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    // A line with nothing after the attribute names no fingerprint.
    if (found && found->empty()) return std::nullopt;
    return found;
}

// Only these four names are accepted, compared in lower case; "sha-1", "md5" or any other name
// gives nothing.
std::optional<std::string> certificate_fingerprint(std::span<const std::uint8_t> der, std::string_view algorithm) {
    std::string name;
    for (char c : algorithm) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    const EVP_MD* md = nullptr;
    if (name == "sha-256")
        md = EVP_sha256();
    else if (name == "sha-384")
        md = EVP_sha384();
    else if (name == "sha-512")
        md = EVP_sha512();
    else if (name == "sha-224")
        md = EVP_sha224();
    if (md == nullptr || der.empty()) return std::nullopt;

    // The bytes must be exactly one certificate.
    const unsigned char* p = der.data();
    // d2i_X509 advances p past the bytes it parsed; if p stops short of the end, trailing bytes
    // followed the certificate and it is refused.
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) return std::nullopt;

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // The digest is taken over the raw DER bytes as given.
    if (EVP_Digest(der.data(), der.size(), digest.data(), &len, md, nullptr) != 1) return std::nullopt;
    // The lowercase name, a space, then the digest as colon-separated hex.
    return name + ' ' + ravlon_grund::hex::encode(std::span<const std::uint8_t>(digest.data(), len), ':');
}

// The text before the first space names the hash. The equal-size check comes first, so
// CRYPTO_memcmp never reads past either string; the peer's text is lowered first, so "SHA-256
// AB:…" matches a computed "sha-256 ab:…".
bool certificate_matches_fingerprint(std::span<const std::uint8_t> der, std::string_view fingerprint) {
    const auto space = fingerprint.find(' ');
    if (space == std::string_view::npos) return false;
    const auto mine = certificate_fingerprint(der, fingerprint.substr(0, space));
    if (!mine || mine->size() != fingerprint.size()) return false;
    std::string theirs(fingerprint);
    for (auto& c : theirs)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return CRYPTO_memcmp(mine->data(), theirs.data(), theirs.size()) == 0;
}

// Each field is prefixed by its length so field boundaries are unambiguous, and the label keeps an
// answer tag from verifying as an offer tag.
std::array<std::uint8_t, 32> fingerprint_tag(const BindingKey& key, bool answer, std::string_view sdp,
                                             std::span<const std::uint8_t, 16> nonce) {
    Owned<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) broken("HMAC");
    Owned<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) broken("HMAC");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) broken("HMAC");
    // Encodes the length as 8 big-endian bytes: "offer" is preceded by seven zero bytes and 0x05.
    auto field = [&](std::span<const std::uint8_t> bytes) {
        std::array<std::uint8_t, 8> len{};
        auto n = static_cast<std::uint64_t>(bytes.size());
        for (int i = 7; i >= 0; --i) {
            len[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
            n >>= 8;
        }
        if (EVP_MAC_update(ctx.get(), len.data(), len.size()) != 1 ||
            EVP_MAC_update(ctx.get(), bytes.data(), bytes.size()) != 1)
            broken("HMAC");
    };
    field(bytes_of(answer ? std::string_view("answer") : std::string_view("offer")));
    field(bytes_of(sdp));
    field(nonce);
    std::array<std::uint8_t, 32> out{};
    std::size_t len = 0;
    // Aborts unless exactly 32 tag bytes came out.
    if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != 32) broken("HMAC");
    return out;
}

// Refuses an SDP without a usable fingerprint; the tag covers the whole SDP, not just the
// fingerprint line, under a fresh nonce.
tl::expected<FingerprintAuth, VerificationError> make_fingerprint_auth(const BindingKey& key, bool answer,
                                                                       std::string_view sdp, RandomSource& rng) {
    if (!extract_fingerprint(sdp)) return tl::unexpected(VerificationError::NoFingerprint);
    FingerprintAuth auth;
    rng.fill(auth.nonce);
    auth.mac = fingerprint_tag(key, answer, sdp, auth.nonce);
    return auth;
}

// Recomputes the tag with the sender's own nonce, so no nonce needs storing here.
tl::expected<void, VerificationError> verify_fingerprint_auth(const BindingKey& key, bool answer, std::string_view sdp,
                                                              const FingerprintAuth& auth) {
    if (!extract_fingerprint(sdp)) return tl::unexpected(VerificationError::NoFingerprint);
    const auto expected = fingerprint_tag(key, answer, sdp, auth.nonce);
    // Same time whichever bytes differ.
    if (CRYPTO_memcmp(expected.data(), auth.mac.data(), expected.size()) != 0)
        return tl::unexpected(VerificationError::Mismatch);
    return {};
}

// ---------------------------------------------------------------------------

HandshakeEntry* HandshakeTable::Locked::find(SessionIdValue session, std::uint32_t code) {
    // Reached only through Locked, so the table's mutex is held during the linear scan.
    for (auto& e : table_->entries_)
        if (e.session == session && e.code == code) return &e;
    return nullptr;
}

// emplace_back can reallocate, which invalidates any pointer or reference taken earlier from find
// or entry.
HandshakeEntry& HandshakeTable::Locked::entry(SessionIdValue session, std::uint32_t code) {
    if (auto* e = find(session, code)) return *e;
    return table_->entries_.emplace_back(HandshakeEntry{session, code, 0});
}

// The inner block releases the mutex before the warning is logged; a refused attempt leaves the
// count at 3. Entries are never removed.
tl::expected<void, VerificationError> HandshakeTable::begin_handshake(SessionIdValue session, std::uint32_t code) {
    {
        auto locked = lock();
        auto& e = locked.entry(session, code);
        if (e.count < max_unconfirmed) {
            ++e.count;
            return {};
        }
    }
    LOG_WARN(handshake_target, "för många handskakningar utan bekräftelse, avbryter");
    return tl::unexpected(VerificationError::Mismatch);
}

// A missing entry or a count already at 0 leaves the table unchanged.
void HandshakeTable::confirm_handshake(SessionIdValue session, std::uint32_t code) {
    auto locked = lock();
    if (auto* e = locked.find(session, code); e != nullptr && e->count > 0) --e->count;
}

// Created on first call, thread-safely, and kept until the process ends.
HandshakeTable& handshake_table() {
    static HandshakeTable table;
    return table;
}

HandshakeTable::Locked lock_handshake_table() { return handshake_table().lock(); }

// Passes answer = false because it checks the technician's offer tag. On failure the context stays
// unconfirmed and the count is not lowered.
tl::expected<void, VerificationError> confirm_pairing(PairingContext& context, const FingerprintAuth& auth,
                                                      HandshakeTable& table) {
    if (!context.offer_sdp || !context.binding_key) return tl::unexpected(VerificationError::Mismatch);
    if (auto checked = verify_fingerprint_auth(*context.binding_key, false, *context.offer_sdp, auth); !checked)
        return checked;
    // The context is marked confirmed before the count drops, and only after the tag has been
    // verified.
    context.confirmed = true;
    table.confirm_handshake(context.session, context.code);
    return {};
}

}  // namespace ravlon_crypto
