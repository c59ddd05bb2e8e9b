/*
 * Tests manifest verification. A test signer makes a fresh libsodium key pair and signs JSON
 * bodies built by manifest_json. check runs verify_manifest for program "guest" at the fixed time
 * kNow and turns any error into its display text. The cases pin the order of refusals: size before
 * signature, signature before JSON, then program, file name and hash. They also pin the JSON
 * reader's messages, the file-name rule, and hex and key parsing.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sodium.h>

#include "ravlon_update/manifest.hpp"

namespace m = ravlon_update::manifest;

namespace {

// The time passed as now. valid_until must be above it: 1800000001 passes and 1800000000 is
// refused as expired.
constexpr std::uint64_t kNow = 1'800'000'000;
// 64 lowercase hex digits, the form a sha256 field must have.
const std::string kHash(64, 'a');

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each Signer makes a new random key pair, so another Signer's key never verifies its signatures.
// sodium_init must return 0, or 1 when libsodium is already initialised, before any key is made.
struct Signer {
    Signer() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk.data());
    }
    // A detached signature of crypto_sign_BYTES bytes over exactly the given bytes; even one
    // appended newline makes verification fail.
    std::vector<std::uint8_t> sign(const std::vector<std::uint8_t>& msg) const {
        std::vector<std::uint8_t> sig(crypto_sign_BYTES);
        crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
        return sig;
    }
    m::PublicKey pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
};

// Builds an object with all six fields. until is inserted unquoted, so a caller can pass a number
// or null. The doubled braces are fmt's escape for literal braces.
std::string manifest_json(std::string_view program = "guest", std::string_view file = "guest-1.2.3.exe",
                          std::string_view sha = kHash, std::string_view until = "1800000001") {
    return fmt::format(R"({{"program":"{}","version":"1.2.3","file":"{}","sha256":"{}","size":10,"valid_until":{}}})",
                       program, file, sha, until);
}

// Signs `json` and checks it; the display text, or "" for success.
std::string check(const Signer& s, std::string_view json) {
    // The signature is always made over the very bytes being verified, so any refusal here comes
    // from the content.
    auto body = bytes(json);
    auto r = m::verify_manifest(body, s.pk, s.sign(body), "guest", kNow);
    if (auto* e = std::get_if<m::ManifestError>(&r)) return m::manifest_error_display(*e);
    return "";
}

}  // namespace

// Uppercase hex digits are accepted in sha256. A wrong program outranks a bad file name, which in
// turn outranks a bad hash. A null or absent valid_until is refused like an expired one. A
// six-element array in field order is read like an object, and an unknown field such as extra is
// ignored.
TEST(Manifest, FieldsAreCheckedInOrderWithTheirTexts) {
    Signer s;
    struct Case {
        std::string json;
        std::string text;
    } cases[] = {
        {manifest_json(), ""},
        {manifest_json("guest", "guest-1.2.3.exe", std::string(64, 'F')), ""},
        {manifest_json("other"), "manifestet gäller other och inte guest"},
        {manifest_json("other", "bad/name.exe"), "manifestet gäller other och inte guest"},
        {manifest_json("guest", "bad/name.exe", "xx"), "filnamnet i manifestet duger inte: bad/name.exe"},
        {manifest_json("guest", "g.exe", std::string(63, 'a')),
         "kontrollsumman i manifestet är inte en sha256: " + std::string(63, 'a')},
        {manifest_json("guest", "g.exe", std::string(65, 'a')),
         "kontrollsumman i manifestet är inte en sha256: " + std::string(65, 'a')},
        {manifest_json("guest", "g.exe", std::string(63, 'a') + "g"),
         "kontrollsumman i manifestet är inte en sha256: " + std::string(63, 'a') + "g"},
        {manifest_json("guest", "g.exe", kHash, "1800000000"), "manifestet saknar giltighetstid eller har gått ut"},
        {manifest_json("guest", "g.exe", kHash, "null"), "manifestet saknar giltighetstid eller har gått ut"},
        {R"({"program":"guest","version":"1","file":"g.exe","sha256":")" + kHash + R"(","size":1})",
         "manifestet saknar giltighetstid eller har gått ut"},
        {R"(["guest","1","g.exe",")" + kHash + R"(",1,1800000001])", ""},
        {R"({"extra":[1,{"a":2}],"program":"guest","version":"1","file":"g.exe","sha256":")" + kHash +
             R"(","size":1,"valid_until":1800000001})",
         ""},
    };
    for (const auto& c : cases) EXPECT_EQ(check(s, c.json), c.text) << c.json;
}

// Every JSON refusal starts with the prefix and carries part of the reader's own message. The
// cases are a short array, missing or duplicate fields, negative or fractional numbers, a wrong
// type, nesting 40 levels deep and a bare string. An empty contains value checks only the prefix.
TEST(Manifest, JsonRefusalsCarryTheReadersText) {
    Signer s;
    const std::string prefix = "manifestet är inte giltig JSON: ";
    struct Case {
        std::string json;
        std::string contains;
    } cases[] = {
        {"{", ""},
        {R"(["guest","1","g.exe"])", "struct Manifest with 6 elements"},
        {R"({"program":"guest","version":"1","file":"g.exe","sha256":"x"})", "missing field `size`"},
        {R"({"program":"guest","program":"guest","version":"1","file":"g.exe","sha256":"x","size":1})",
         "duplicate field `program`"},
        {R"({"program":"guest","version":"1","file":"g.exe","sha256":"x","size":-1})", "size"},
        {R"({"program":"guest","version":"1","file":"g.exe","sha256":"x","size":1.5})", "size"},
        {R"({"program":"guest","version":"1","file":"g.exe","sha256":"x","size":1,"valid_until":-3})", "valid_until"},
        {R"({"program":7,"version":"1","file":"g.exe","sha256":"x","size":1})", "program"},
        {std::string(40, '[') + std::string(40, ']'), "nested"},
        {R"("guest")", ""},
    };
    for (const auto& c : cases) {
        const std::string text = check(s, c.json);
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << c.json << " -> " << text;
        EXPECT_NE(text.find(c.contains), std::string::npos) << c.json << " -> " << text;
    }
}

// Only the names marked true pass. A double dot, either slash, an uppercase extension, a trailing
// space, a non-ASCII letter, a missing extension and the empty name are refused. The length limit
// sits between 128 characters, which pass, and 129, which fail.
TEST(Manifest, FileNames) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"guest-1.2.3.exe", true},
        {"a_b.exe", true},
        {"x..exe", false},
        {"a/b.exe", false},
        {"a\\b.exe", false},
        {"guest.EXE", false},
        {"guest.exe ", false},
        {"", false},
        {std::string(124, 'a') + ".exe", true},
        {std::string(125, 'a') + ".exe", false},
        {"gäst.exe", false},
        {"guest", false},
    };
    for (const auto& c : cases) EXPECT_EQ(m::file_name_ok(c.name), c.ok) << c.name;
}

// An 8192-byte body still reaches the signature check, while 8193 bytes is refused by size even
// with an empty signature, so the limit is 8192 and comes first. A signature must be exactly 64
// bytes. A key of all 0xFF bytes does not decode and gets the unusable-key text.
TEST(Manifest, SizeAndSignatureComeBeforeAnythingElse) {
    Signer s;
    Signer other;
    auto good = bytes(manifest_json());
    auto sig = s.sign(good);

    auto text = [&](const std::vector<std::uint8_t>& body, const std::vector<std::uint8_t>& signature,
                    const m::PublicKey& key) {
        auto r = m::verify_manifest(body, key, signature, "guest", kNow);
        auto* e = std::get_if<m::ManifestError>(&r);
        return e ? m::manifest_error_display(*e) : std::string();
    };

    // Exactly at the bound the signature is checked; one byte more and it is not looked at.
    std::vector<std::uint8_t> at_bound(8192, ' ');
    EXPECT_EQ(text(at_bound, sig, s.pk), "signaturen stämmer inte -- manifestet kommer inte från oss");
    std::vector<std::uint8_t> over(8193, ' ');
    EXPECT_EQ(text(over, {}, s.pk), "manifestet är 8193 byte, vilket är mer än vi läser in");

    EXPECT_EQ(text(good, std::vector<std::uint8_t>(63), s.pk), "signaturen är 63 byte, förväntade 64");
    EXPECT_EQ(text(good, std::vector<std::uint8_t>(65), s.pk), "signaturen är 65 byte, förväntade 64");

    m::PublicKey not_a_point{};
    not_a_point.fill(0xFF);
    EXPECT_EQ(text(good, sig, not_a_point), "den inbakade publika nyckeln går inte att använda: signature error");

    EXPECT_EQ(text(good, sig, s.pk), "");
    EXPECT_EQ(text(good, sig, other.pk), "signaturen stämmer inte -- manifestet kommer inte från oss");
    auto trailing = good;
    trailing.push_back('\n');
    EXPECT_EQ(text(trailing, sig, s.pk), "signaturen stämmer inte -- manifestet kommer inte från oss");
    // Flips one bit at the start, middle and end of the body, and the signature bit at the same
    // index modulo 64, since the signature is only 64 bytes long.
    for (std::size_t i : {std::size_t{0}, good.size() / 2, good.size() - 1}) {
        auto tampered = good;
        tampered[i] ^= 1;
        EXPECT_EQ(text(tampered, sig, s.pk), "signaturen stämmer inte -- manifestet kommer inte från oss") << i;
        auto bad_sig = sig;
        bad_sig[i % 64] ^= 1;
        EXPECT_EQ(text(good, bad_sig, s.pk), "signaturen stämmer inte -- manifestet kommer inte från oss") << i;
    }
    // A signature that is valid but whose JSON is not is refused as JSON only after the signature passed.
    auto junk = bytes("not json");
    // Only the prefix is compared, since the rest of the text is the JSON reader's message.
    EXPECT_EQ(text(junk, s.sign(junk), s.pk).rfind("manifestet är inte giltig JSON: ", 0), 0u);
}

// A key is refused as unusable only when it does not decode to a point; one
// that decodes to a point of small order is left to the strict signature
// check, which no signature passes with it.
TEST(Manifest, OnlyAKeyThatDoesNotDecodeIsUnusable) {
    Signer s;
    const auto body = bytes(manifest_json());
    const auto sig = s.sign(body);
    const std::string unusable = "den inbakade publika nyckeln går inte att använda: signature error";
    const std::string refused = "signaturen stämmer inte -- manifestet kommer inte från oss";
    struct Case {
        const char* what;
        std::string hex;  // y little-endian, the sign of x in the top bit
        std::string text;
    };
    const std::vector<Case> cases = {
        {"y above the field prime", std::string(64, 'f'), unusable},
        {"y = 2 has no x on the curve", "02" + std::string(62, '0'), unusable},
        {"the neutral point, order 1", "01" + std::string(62, '0'), refused},
        {"(0, -1), order 2", "ec" + std::string(60, 'f') + "7f", refused},
        {"y = 0, order 4", std::string(64, '0'), refused},
    };
    // parse_public_key checks only the hex form, so every case yields a key and the outcome comes
    // from verify_manifest.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto key = m::parse_public_key(tc.hex);
        ASSERT_TRUE(key);
        auto r = m::verify_manifest(body, *key, sig, "guest", kNow);
        auto* e = std::get_if<m::ManifestError>(&r);
        ASSERT_TRUE(e);
        EXPECT_EQ(m::manifest_error_display(*e), tc.text);
    }
}

TEST(Manifest, HexAndKeys) {
    // decode_hex accepts either case and needs an even number of digits. An empty string is a
    // valid, empty result rather than a failure.
    EXPECT_EQ(m::decode_hex("00ff7A"), (std::vector<std::uint8_t>{0x00, 0xFF, 0x7A}));
    EXPECT_EQ(m::decode_hex(""), std::vector<std::uint8_t>{});
    // An odd length, a non-hex digit, a sign and a leading space are all refused.
    for (const char* bad : {"0", "0g", "+1", " 1", "abc"}) EXPECT_FALSE(m::decode_hex(bad)) << bad;
    // parse_public_key needs exactly 64 hex digits; 62, 66 or a non-hex character fail.
    EXPECT_TRUE(m::parse_public_key(std::string(64, 'a')));
    EXPECT_FALSE(m::parse_public_key(std::string(62, 'a')));
    EXPECT_FALSE(m::parse_public_key(std::string(66, 'a')));
    EXPECT_FALSE(m::parse_public_key(std::string(63, 'a') + "z"));
}
