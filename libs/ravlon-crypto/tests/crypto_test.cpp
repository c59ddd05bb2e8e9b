/*
 * Tests the pairing exchange, the derivation of its password, the DTLS fingerprint checks, the tag
 * that binds an SDP to the pairing key, and the per-pairing handshake counter against
 * hand-computed values. Independent references are built from raw HMAC, OpenSSL bignums and
 * libsodium point arithmetic and compared with the library's results. Each pairing test starts
 * both sides and then finishes each with the other's message; a finish consumes its state, so a
 * case that needs a second finish starts again. The handshake table is checked through offers,
 * forged and verified confirmations, and its locked view.
 */
#include "ravlon_crypto/crypto.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "ravlon_grund/log.hpp"

#include "test_random.hpp"

namespace rlog = ravlon_grund::log;
using namespace ravlon_crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Reads two hex digits at a time, so an odd trailing digit is dropped; a non-hex pair makes
// std::stoi throw.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// HKDF-SHA256 written out from RFC 5869 over the one-shot HMAC, independent
// of the library's own call.
Bytes rfc_hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t len) {
    // An empty salt stands for 32 zero bytes, the SHA-256 hash length.
    Bytes zero(32, 0);
    const Bytes& s = salt.empty() ? zero : salt;
    unsigned char prk[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), s.data(), static_cast<int>(s.size()), ikm.data(), ikm.size(), prk, &n);
    Bytes out, t;
    // Expand step: T(i) = HMAC(PRK, T(i-1) || info || i), starting from an empty T. For len 48 it
    // runs for i = 1 and 2, giving 64 bytes.
    for (std::uint8_t i = 1; out.size() < len; ++i) {
        Bytes block = t;
        block.insert(block.end(), info.begin(), info.end());
        block.push_back(i);
        unsigned char o[32];
        HMAC(EVP_sha256(), prk, 32, block.data(), block.size(), o, &n);
        t.assign(o, o + 32);
        out.insert(out.end(), t.begin(), t.end());
    }
    // Truncates the last block, so len 48 keeps all of T(1) and the first 16 bytes of T(2).
    out.resize(len);
    return out;
}

// The group's "arbitrary element" of a seed, derived step by step.
std::array<std::uint8_t, 32> arbitrary_element(std::string_view seed) {
    // 48 bytes read as one big-endian integer and reduced mod p, which leaves the result close to
    // uniform.
    const auto h = rfc_hkdf({}, text_bytes(seed), text_bytes("SPAKE2 arbitrary element"), 48);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_new();
    // p = 2^255 - 19, the field prime of edwards25519.
    BN_set_bit(p, 255);
    BN_sub_word(p, 19);
    BIGNUM* y = BN_bin2bn(h.data(), static_cast<int>(h.size()), nullptr);
    BN_mod(y, y, p, ctx);
    std::array<std::uint8_t, 32> result{};
    // A continue still runs the increment part, so a rejected y moves on to y + 1 mod p. If all
    // 1000 tries fail, the result stays all zero.
    for (int tries = 0; tries < 1000; ++tries, BN_add_word(y, 1), BN_mod(y, y, p, ctx)) {
        // Little-endian y with the sign bit clear: the point with even x.
        std::array<std::uint8_t, 32> pt{}, p2{}, p4{}, p8{};
        BN_bn2lebinpad(y, pt.data(), 32);
        // Addition accepts any curve point and refuses a y that has no x.
        if (crypto_core_ed25519_add(p2.data(), pt.data(), pt.data()) != 0) continue;
        // Three doublings multiply by the cofactor 8, which clears any small-order component and
        // leaves a point in the prime-order subgroup.
        crypto_core_ed25519_add(p4.data(), p2.data(), p2.data());
        crypto_core_ed25519_add(p8.data(), p4.data(), p4.data());
        // The encoding of the neutral point: y = 1, x = 0. A y whose point has small order maps to
        // it, and it is skipped.
        const std::array<std::uint8_t, 32> identity{1};
        if (p8 == identity) continue;
        result = p8;
        break;
    }
    BN_free(y);
    BN_free(p);
    BN_CTX_free(ctx);
    return result;
}

// An order-8 point.
const Bytes torsion8 = from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");

// Scalar 1 times the base point with no clamping, which gives the base point itself.
std::array<std::uint8_t, 32> base_point() {
    std::array<std::uint8_t, 32> one{1}, out{};
    crypto_scalarmult_ed25519_base_noclamp(out.data(), one.data());
    return out;
}

// A wire message is a one-byte side tag followed by the 32-byte point, 33 bytes in all.
Bytes message(std::uint8_t side, std::span<const std::uint8_t> point) {
    Bytes m{side};
    m.insert(m.end(), point.begin(), point.end());
    return m;
}

// Side A with our constants, as the technician's console plays it.
PairingStart technician(SessionIdValue sid, std::uint32_t code, RandomSource& rng) {
    // Same password and identities as the customer side, but with Side::A.
    return start_exchange(Side::A, sid, pairing_password(sid, code), pake_constants::identity_a,
                          pake_constants::identity_b, rng);
}

}  // namespace

// These constants are also passed as hex to the interop peer, so any change here changes every
// password and key.
TEST(PakeConstants, LengthsAreFixed) {
    EXPECT_EQ(pake_constants::password_prefix.size(), 14u);
    EXPECT_EQ(pake_constants::identity_a.size(), 15u);
    EXPECT_EQ(pake_constants::identity_b.size(), 11u);
    EXPECT_EQ(pake_constants::binding_label.size(), 29u);
    EXPECT_EQ(pake_constants::password_info, "SPAKE2 pw");
}

// M and N must be reproducible from the public seeds "M" and "N", so nobody knows their discrete
// logs.
TEST(PakeConstants, MAndNComeFromTheirPublicSeeds) {
    EXPECT_EQ(arbitrary_element("M"), pake_constants::M);
    EXPECT_EQ(arbitrary_element("N"), pake_constants::N);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(pake_constants::M.data()), 1);
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(pake_constants::N.data()), 1);
}

// The expected password is prefix || 16-byte big-endian session id || the code's last three
// decimal digits, zero-padded: 12345007 gives "007" and 42 gives "042".
TEST(PairingPassword, Bytes) {
    struct Case {
        SessionIdValue sid;
        std::uint32_t code;
        std::string_view sid_hex;
        std::string_view tail;
    };
    // The two 64-bit halves occupy the high and low parts, so the big-endian hex reads 01 through
    // 10 in order.
    const SessionIdValue big = (static_cast<SessionIdValue>(0x0102030405060708ULL) << 64) | 0x090a0b0c0d0e0f10ULL;
    const Case cases[] = {
        {1, 12345007, "00000000000000000000000000000001", "007"},
        {1, 12345000, "00000000000000000000000000000001", "000"},
        {1, 99999999, "00000000000000000000000000000001", "999"},
        {big, 42, "0102030405060708090a0b0c0d0e0f10", "042"},
    };
    for (const auto& c : cases) {
        Bytes want = text_bytes(pake_constants::password_prefix);
        const auto sid = from_hex(c.sid_hex);
        want.insert(want.end(), sid.begin(), sid.end());
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(pairing_password(c.sid, c.code), want) << c.code;
        // The salt used elsewhere is exactly the 16 session-id bytes that go into the password.
        const auto salt = session_id_bytes(c.sid);
        EXPECT_EQ(Bytes(salt.begin(), salt.end()), sid);
    }
}

TEST(Pairing, BothSidesAgreeAndTheCodeMatters) {
    struct Case {
        std::uint32_t our_code, their_code;
        bool same;
    };
    // 12345007 and 99999007 agree because only the last three digits reach the password; 12345008
    // differs in them.
    const Case cases[] = {{12345007, 12345007, true}, {12345007, 99999007, true}, {12345007, 12345008, false}};
    for (const auto& c : cases) {
        // One source feeds both sides one after the other; equal codes give seed 0.
        test_support::SeededRandom rng(c.our_code ^ c.their_code);
        auto ours = start_pairing(77, c.our_code, rng);
        auto theirs = technician(77, c.their_code, rng);
        EXPECT_EQ(ours.message[0], 'B');
        EXPECT_EQ(theirs.message[0], 'A');
        auto key_b = finish_pairing(std::move(ours.state), theirs.message);
        auto transcript_a = finish_exchange(std::move(theirs.state), ours.message);
        ASSERT_TRUE(key_b && transcript_a);
        // Side B gets its binding key straight from finish_pairing, and side A derives it from the
        // transcript; the two must match exactly when the passwords match.
        EXPECT_EQ(*key_b == binding_key_from_transcript(77, *transcript_a), c.same) << c.their_code;
    }
}

TEST(Pairing, SeededSourceReproducesTheMessage) {
    test_support::SeededRandom r1(5), r2(5), r3(6);
    EXPECT_EQ(start_pairing(1, 7, r1).message, start_pairing(1, 7, r2).message);
    // Seed 6 against the OS source differ with overwhelming probability, not by construction.
    EXPECT_NE(start_pairing(1, 7, r3).message, start_pairing(1, 7, os_random()).message);
}

// Every malformed message must fail with VerificationError::Pake, and not with a crash or a key.
TEST(Pairing, BrokenMessagesAreRefused) {
    test_support::SeededRandom rng(9);
    const auto good = technician(3, 12345678, rng).message;
    const auto point = std::span<const std::uint8_t>(good).subspan(1);
    // The base point plus an order-8 point is on the curve but outside the prime-order subgroup,
    // which is what the "outside the subgroup" case needs.
    std::array<std::uint8_t, 32> outside{};
    crypto_core_ed25519_add(outside.data(), base_point().data(), torsion8.data());

    struct Case {
        std::string_view name;
        Bytes msg;
    };
    Bytes short_msg(good.begin(), good.end() - 1);
    Bytes long_msg(good.begin(), good.end());
    long_msg.push_back(0);
    Bytes not_on_curve(33, 0);
    not_on_curve[0] = 'A';
    not_on_curve[1] = 2;  // y = 2 has no x on the curve
    // The customer side expects 'A', so its own tag 'B' and an unknown 'S' are refused even with a
    // valid point.
    const Case cases[] = {
        {"32 bytes", short_msg},
        {"34 bytes", long_msg},
        {"side B", message('B', point)},
        {"side S", message('S', point)},
        {"not on the curve", not_on_curve},
        {"order 8", message('A', torsion8)},
        {"identity", message('A', Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"outside the subgroup", message('A', outside)},
        {"empty", {}},
    };
    // Each case starts a fresh state because finish_pairing consumes it.
    for (const auto& c : cases) {
        auto ours = start_pairing(3, 12345678, rng);
        auto r = finish_pairing(std::move(ours.state), c.msg);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), VerificationError::Pake) << c.name;
    }
    // The untouched message still succeeds, so the refusals above come from the message bytes and
    // not from the state or the source.
    auto ours = start_pairing(3, 12345678, rng);
    EXPECT_TRUE(finish_pairing(std::move(ours.state), good));
}

TEST(Pairing, DebugFormsHideSecrets) {
    test_support::SeededRandom rng(1);
    auto start = start_pairing(1, 12345007, rng);
    // Only lengths appear: the 33-byte password is 14 prefix bytes, 16 session-id bytes and 3
    // digits.
    EXPECT_EQ(start.state.debug_form(),
              "PairingState { side: B, password: <dold, 33 byte>, password_scalar: <dold, 32 byte>, "
              "secret_scalar: <dold, 32 byte> }");
    // The nonce is set to a visible pattern and the output still shows only its length.
    FingerprintAuth auth;
    auth.nonce.fill(0xab);
    EXPECT_EQ(fmt::format("{}", auth), "FingerprintAuth { nonce: <dold, 16 byte>, mac: <dold, 32 byte> }");
}

// Pins the exact user-facing texts; a change to a message must be made here too.
TEST(VerificationErrorText, Display) {
    EXPECT_EQ(fmt::format("{}", VerificationError::Mismatch), "handskakningen kunde inte verifieras mot sessionskoden");
    EXPECT_EQ(fmt::format("{}", VerificationError::NoFingerprint), "SDP saknar DTLS-fingeravtryck");
    EXPECT_EQ(fmt::format("{}", VerificationError::Pake), "motpartens PAKE-meddelande var trasigt");
}

// The canonical form has a lowercase hash name and value joined by one space. The "a=" prefix is
// matched without regard to case, but "fingerprint" is not.
TEST(Fingerprint, Extraction) {
    const std::string fp = "sha-256 ab:cd:ef:01";
    struct Case {
        std::string_view name;
        std::string sdp;
        std::optional<std::string> want;
    };
    // Repeated lines must agree after normalization; any disagreement, even on a later line with
    // another hash, gives no fingerprint.
    const Case cases[] = {
        {"plain", "v=0\na=fingerprint:sha-256 AB:CD:EF:01\n", fp},
        {"crlf", "v=0\r\na=fingerprint:sha-256 AB:CD:EF:01\r\ns=-\r\n", fp},
        {"blanks around", "v=0\r\n  \ta=fingerprint:sha-256 AB:CD:EF:01 \t\r\n", fp},
        {"unicode blanks",
         "\xC2\xA0"
         "a=fingerprint:sha-256\xE2\x80\x83"
         "AB:CD:EF:01\xE3\x80\x80\n",
         fp},
        {"runs of blanks collapse", "a=fingerprint:sha-256    \t AB:CD:EF:01", fp},
        {"capital A", "A=fingerprint:SHA-256 ab:cd:ef:01", fp},
        {"last line without LF", "v=0\na=fingerprint:sha-256 ab:cd:ef:01", fp},
        {"same up to case and spacing", "a=fingerprint:sha-256 AB:CD:EF:01\na=fingerprint:sha-256  ab:cd:ef:01\n", fp},
        {"conflicting", "a=fingerprint:sha-256 AB:CD:EF:01\na=fingerprint:sha-256 AB:CD:EF:02\n", std::nullopt},
        {"conflict after agreement",
         "a=fingerprint:sha-256 AB:CD:EF:01\nA=fingerprint:sha-256 ab:cd:ef:01\na=fingerprint:sha-1 00\n",
         std::nullopt},
        {"capital F", "a=Fingerprint:sha-256 AB:CD:EF:01\n", std::nullopt},
        {"no line", "v=0\r\ns=-\r\n", std::nullopt},
        {"empty value", "a=fingerprint:   \n", std::nullopt},
        {"empty sdp", "", std::nullopt},
    };
    // Expected values go through EXPECT_EQ on std::optional, so nullopt cases also fail if a value
    // appears.
    for (const auto& c : cases) EXPECT_EQ(extract_fingerprint(c.sdp), c.want) << c.name;
}

// The fingerprint is computed over the certificate's DER bytes and compared with a known SDP line
// for the same file.
TEST(Fingerprint, OfCertificate) {
    std::ifstream in(RAVLON_TEST_DATA "/dtls-cert.der", std::ios::binary);
    const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty read means the test data file is missing, which would make every later check
    // meaningless.
    ASSERT_FALSE(der.empty());
    // As the openssl tool prints it for this file.
    const std::string sdp =
        "v=0\r\na=fingerprint:sha-256 C4:26:99:CC:5E:2E:25:F7:07:6E:A3:99:F1:DE:24:36:F5:18:77:E4:68:5B:57:AC:7E:9C:"
        "AD:28:11:D4:B2:BF\r\n";
    const auto from_sdp = extract_fingerprint(sdp);
    ASSERT_TRUE(from_sdp);
    EXPECT_EQ(certificate_fingerprint(der), from_sdp);
    // The hash name is accepted in upper case as well, and SHA-256 is the default.
    EXPECT_EQ(certificate_fingerprint(der, "SHA-256"), from_sdp);
    EXPECT_TRUE(certificate_matches_fingerprint(der, *from_sdp));

    // The DER must parse exactly, so one extra byte or one flipped bit must be refused as well as
    // an outright wrong value.
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes changed = der;
    changed[changed.size() / 2] ^= 1;
    struct Case {
        std::string_view name;
        Bytes der;
        std::string_view fingerprint;
    };
    // An unsupported hash such as md5 and a value with no hash name are refused even though the
    // certificate is right.
    const Case refused[] = {
        {"trailing byte", trailing, *from_sdp}, {"garbage", Bytes{1, 2, 3}, *from_sdp},
        {"changed byte", changed, *from_sdp},   {"other hash value", der, "sha-256 00:26:99"},
        {"weak hash", der, "md5 00:11"},        {"no hash name", der, "c4:26"},
    };
    for (const auto& c : refused) EXPECT_FALSE(certificate_matches_fingerprint(c.der, c.fingerprint)) << c.name;
    EXPECT_FALSE(certificate_fingerprint(der, "md5"));
    // SHA-512 is supported, and its fingerprint round-trips through the matcher.
    ASSERT_TRUE(certificate_fingerprint(der, "sha-512"));
    EXPECT_TRUE(certificate_matches_fingerprint(der, *certificate_fingerprint(der, "sha-512")));
}

class TagTest : public ::testing::Test {
protected:
    BindingKey key{};
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\n";
    test_support::SeededRandom rng{4};
    void SetUp() override {
        // Key bytes are i * 7: 0, 7, 14, …, up to 217 for i = 31, all within one byte.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    }
};

// The expected tag is HMAC-SHA256 keyed by the binding key over the fields "answer", the SDP and
// the nonce, each preceded by its length as 8 big-endian bytes.
TEST_F(TagTest, KnownValue) {
    // HMAC-SHA256 over the framed fields, computed by hand.
    std::array<std::uint8_t, 16> nonce{};
    Bytes framed;
    auto put = [&framed](std::span<const std::uint8_t> b) {
        // "answer" frames as 00 00 00 00 00 00 00 06 followed by its 6 bytes.
        for (int i = 7; i >= 0; --i) framed.push_back(static_cast<std::uint8_t>(b.size() >> (8 * i)));
        framed.insert(framed.end(), b.begin(), b.end());
    };
    put(text_bytes("answer"));
    put(text_bytes(sdp));
    put(nonce);
    unsigned char want[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), 32, framed.data(), framed.size(), want, &n);
    // true selects the "answer" label that the hand framing uses.
    const auto tag = fingerprint_tag(key, true, sdp, nonce);
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), Bytes(want, want + 32));
}

TEST_F(TagTest, AnyChangeIsAMismatch) {
    auto auth = make_fingerprint_auth(key, true, sdp, rng);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(verify_fingerprint_auth(key, true, sdp, *auth));

    // Every byte of the SDP, inside the fingerprint line and outside it.
    for (std::size_t i = 0; i < sdp.size(); ++i) {
        std::string changed = sdp;
        // XOR 0x20 swaps the case of ASCII letters, so even a case change that fingerprint
        // normalization would ignore must break the tag.
        changed[i] = static_cast<char>(changed[i] ^ 0x20);
        auto r = verify_fingerprint_auth(key, true, changed, *auth);
        ASSERT_FALSE(r) << i;
        // A changed fingerprint line may lose its fingerprint altogether.
        EXPECT_TRUE(r.error() == VerificationError::Mismatch || !extract_fingerprint(changed)) << i;
    }
    // Each remaining case changes one input (the label flag, nonce, mac or key) and must give
    // Mismatch.
    struct Case {
        std::string_view name;
        bool answer;
        FingerprintAuth auth;
        BindingKey key;
    };
    FingerprintAuth other_nonce = *auth, other_mac = *auth;
    other_nonce.nonce[15] ^= 1;
    other_mac.mac[31] ^= 0x80;
    BindingKey other_key = key;
    other_key[0] ^= 1;
    const Case cases[] = {
        {"flipped label", false, *auth, key},
        {"changed nonce", true, other_nonce, key},
        {"changed mac", true, other_mac, key},
        {"other key", true, *auth, other_key},
    };
    for (const auto& c : cases) {
        auto r = verify_fingerprint_auth(c.key, c.answer, sdp, c.auth);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), VerificationError::Mismatch) << c.name;
    }
    // An appended line also breaks the tag, so the whole SDP is covered, not only its fingerprint
    // line.
    std::string longer = sdp + "a=x\r\n";
    EXPECT_EQ(verify_fingerprint_auth(key, true, longer, *auth).error(), VerificationError::Mismatch);
}

TEST_F(TagTest, NoFingerprintOnEitherSide) {
    const std::string bare = "v=0\r\na=setup:actpass\r\n";
    EXPECT_EQ(make_fingerprint_auth(key, true, bare, rng).error(), VerificationError::NoFingerprint);
    // A default auth still gives NoFingerprint, so the fingerprint check runs before the MAC is
    // compared.
    EXPECT_EQ(verify_fingerprint_auth(key, false, bare, FingerprintAuth{}).error(), VerificationError::NoFingerprint);
}

TEST_F(TagTest, NonceComesFromTheSource) {
    test_support::SeededRandom a(11), b(11);
    auto first = make_fingerprint_auth(key, true, sdp, a);
    auto second = make_fingerprint_auth(key, true, sdp, b);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    std::array<std::uint8_t, 16> expected{};
    // The nonce is exactly the first 16 bytes a fresh seed-11 source yields, so
    // make_fingerprint_auth takes its nonce as its first draw.
    test_support::SeededRandom(11).fill(expected);
    EXPECT_EQ(first->nonce, expected);
}

// Counts unconfirmed handshakes per (session, code) pair: three are accepted and a fourth is
// refused until a verified confirmation lowers the count by one.
TEST(HandshakeCount, RefusesTheFourthUntilConfirmed) {
    HandshakeTable table;
    rlog::Capture capture;
    const auto warning = "för många handskakningar utan bekräftelse, avbryter";
    const std::string offer = "v=0\r\na=fingerprint:sha-256 01:02\r\n";
    enum Kind { Offer, Confirmation, ForgedConfirmation };
    struct Step {
        std::string_view what;
        Kind kind;
        SessionIdValue sid;
        std::uint32_t code;
        bool accepted;
    };
    // Forged confirmations fail and change nothing. A confirmation for an unknown pair succeeds
    // without creating an entry, so the later offer starts it at 1.
    const Step steps[] = {
        {"first", Offer, 5, 11111111, true},
        {"second", Offer, 5, 11111111, true},
        {"third", Offer, 5, 11111111, true},
        {"fourth refused", Offer, 5, 11111111, false},
        {"other code counted apart", Offer, 5, 22222222, true},
        {"other session counted apart", Offer, 6, 11111111, true},
        {"a forged confirmation lowers nothing", ForgedConfirmation, 5, 11111111, false},
        {"still refused", Offer, 5, 11111111, false},
        {"verified confirmation", Confirmation, 5, 11111111, true},
        {"one more after it", Offer, 5, 11111111, true},
        {"then refused again", Offer, 5, 11111111, false},
        {"confirmation of an unknown pair", Confirmation, 9, 1, true},
        {"unknown pair starts fresh", Offer, 9, 1, true},
    };
    std::size_t refusals = 0;
    test_support::SeededRandom rng(8);
    for (const auto& s : steps) {
        if (s.kind == Offer) {
            auto r = table.begin_handshake(s.sid, s.code);
            EXPECT_EQ(r.has_value(), s.accepted) << s.what;
            if (!r) {
                EXPECT_EQ(r.error(), VerificationError::Mismatch);
                ++refusals;
            }
            continue;
        }
        // The context carries the offer and key that confirm_pairing needs to check the auth;
        // confirmed starts false.
        PairingContext context{s.sid, s.code, offer, BindingKey{1, 2, 3}, false};
        auto auth = make_fingerprint_auth(*context.binding_key, false, offer, rng);
        ASSERT_TRUE(auth);
        // One flipped MAC bit makes the auth a forgery.
        if (s.kind == ForgedConfirmation) auth->mac[0] ^= 1;
        auto r = confirm_pairing(context, *auth, table);
        EXPECT_EQ(r.has_value(), s.accepted) << s.what;
        EXPECT_EQ(context.confirmed, s.accepted) << s.what;
    }
    // Only the three refused offers log this warning; the forged confirmation adds none.
    const auto warnings = capture.find(warning);
    ASSERT_EQ(warnings.size(), refusals);
    EXPECT_EQ(warnings[0].level, rlog::Level::Warn);
    EXPECT_EQ(warnings[0].target, "ravlon_transport::peer");

    auto locked = table.lock();
    // The final count of (5, 11111111) is 3: three offers, one confirmed, one more offer.
    ASSERT_EQ(locked.entries().size(), 4u);  // (5, 1…), (5, 2…), (6, 1…), (9, 1)
    EXPECT_EQ(locked.find(5, 11111111)->count, 3u);
    EXPECT_EQ(locked.find(9, 1)->count, 1u);
}

// Failed confirmations must report their cause and leave the count at 1.
TEST(HandshakeCount, ConfirmationWithoutOfferOrKeyIsAMismatch) {
    HandshakeTable table;
    ASSERT_TRUE(table.begin_handshake(1, 1));
    const std::string offer = "a=fingerprint:sha-256 01\r\n";
    PairingContext no_offer{1, 1, std::nullopt, BindingKey{}, false};
    PairingContext no_key{1, 1, offer, std::nullopt, false};
    PairingContext no_fingerprint{1, 1, std::string("v=0\r\n"), BindingKey{}, false};
    // No random source is passed here, unlike the other calls.
    const auto auth = *make_fingerprint_auth(BindingKey{}, false, offer);
    EXPECT_EQ(confirm_pairing(no_offer, auth, table).error(), VerificationError::Mismatch);
    EXPECT_EQ(confirm_pairing(no_key, auth, table).error(), VerificationError::Mismatch);
    // An offer that has no fingerprint line reports NoFingerprint rather than Mismatch.
    EXPECT_EQ(confirm_pairing(no_fingerprint, auth, table).error(), VerificationError::NoFingerprint);
    EXPECT_EQ(table.lock().find(1, 1)->count, 1u);
}

// The count stops at zero and the entry is kept; afterwards the limit is three again.
TEST(HandshakeCount, ConfirmationNeverGoesBelowZero) {
    HandshakeTable table;
    // Confirming a pair that was never offered leaves the table empty.
    table.confirm_handshake(1, 1);
    EXPECT_TRUE(table.lock().entries().empty());
    ASSERT_TRUE(table.begin_handshake(1, 1));
    table.confirm_handshake(1, 1);
    table.confirm_handshake(1, 1);
    EXPECT_EQ(table.lock().find(1, 1)->count, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(table.begin_handshake(1, 1));
    EXPECT_FALSE(table.begin_handshake(1, 1));
}

TEST(HandshakeCount, ProcessTableIsShared) {
    // Bits above 64 keep this pair apart from the small session ids the other tests use in the
    // shared process table.
    const SessionIdValue sid = (static_cast<SessionIdValue>(0xfeedULL) << 100) | 0x1234;
    ASSERT_TRUE(handshake_table().begin_handshake(sid, 12345678));
    auto locked = lock_handshake_table();
    ASSERT_NE(locked.find(sid, 12345678), nullptr);
    EXPECT_EQ(locked.find(sid, 12345678)->count, 1u);
}
