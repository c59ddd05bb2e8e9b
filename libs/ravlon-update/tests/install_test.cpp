/*
 * Unit tests for the install helpers and the top-level update functions. They cover how OpenSSL
 * verification errors map to result codes and reason texts, how the signer check treats unsigned
 * or missing files, the digest's hex form, and the text and log level of each update error. They
 * also cover the form the public-key setting must have, and promotion of a started build over the
 * customer's file. The promotion tests use a host whose own program path is fixed per case. They
 * read back the customer's file and count the folder's entries to show no temporary file remains.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include "ravlon_grund/log.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

#include "ravlon_update/install.hpp"
#include "ravlon_update/lib.hpp"

namespace fs = std::filesystem;
namespace i = ravlon_update::install;
namespace u = ravlon_update;

// Several X509 errors share one code, so each pair goes through code_for_x509_error and then
// trust_reason. For example, an expired and a not-yet-valid certificate both give the expiry text.
// The last three codes are checked through their named constants.
TEST(Signer, ResultCodesAndTheirReasons) {
    struct Case {
        int x509_error;
        const char* reason;
    } cases[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED, "certifikatet har gått ut (0x800B0101)"},
        {X509_V_ERR_CERT_NOT_YET_VALID, "certifikatet har gått ut (0x800B0101)"},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         "certifikatets utfärdare är inte betrodd på den här maskinen (0x800B0109)"},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         "certifikatets utfärdare är inte betrodd på den här maskinen (0x800B0109)"},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         "certifikatets utfärdare är inte betrodd på den här maskinen (0x800B0109)"},
        {X509_V_ERR_CERT_REVOKED, "certifikatet är återkallat (0x800B010C)"},
        {X509_V_ERR_UNABLE_TO_GET_CRL, "kunde inte kontrollera om certifikatet är återkallat (0x800B010E)"},
        {X509_V_ERR_CRL_HAS_EXPIRED, "kunde inte kontrollera om certifikatet är återkallat (0x800B010E)"},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, "signaturkontrollen gick inte igenom (0x800B010B)"},
    };
    // Streaming the X509 error number into the failure message identifies which case broke.
    for (const auto& c : cases)
        EXPECT_EQ(i::trust_reason(i::code_for_x509_error(c.x509_error)), c.reason) << c.x509_error;
    EXPECT_EQ(i::trust_reason(i::kNoSignature), "filen är inte signerad (0x800B0100)");
    EXPECT_EQ(i::trust_reason(i::kBadDigest), "signaturen stämmer inte med filens innehåll (0x80096010)");
    EXPECT_EQ(i::trust_reason(i::kFileError), "filen har ändrats sedan den signerades (0x80092003)");
}

TEST(Signer, WhatIsNoSignatureIsSaidSo) {
    ravlon_grund::testing::TempDir temp;
    std::ofstream(temp / "f") << "content";
    // Five bytes that the signer check must read as no signature at all, the same as an empty
    // signature.
    const std::vector<std::uint8_t> junk = {0x30, 0x03, 0x01, 0x01, 0xFF};
    EXPECT_EQ(i::check_signer(temp / "f", {}, "X"), "filen är inte signerad (0x800B0100)");
    EXPECT_EQ(i::check_signer(temp / "f", junk, "X"), "filen är inte signerad (0x800B0100)");
    // A missing file gives the file-error text even with the same signature bytes, so the file is
    // looked at before its signature is judged.
    EXPECT_EQ(i::check_signer(temp / "missing", junk, "X"), "filen har ändrats sedan den signerades (0x80092003)");
}

// The digest must come out as 64 lowercase hex digits for the input "abc".
TEST(Sha256, LowerCaseHex) {
    const std::string abc = "abc";
    EXPECT_EQ(i::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateError, TextsAndLevels) {
    using L = ravlon_grund::log::Level;
    namespace e = u::error;
    // Each error variant must have one display text and be logged exactly once at its level, with
    // that same text in the err field. TooLarge puts its byte count into the text.
    struct Case {
        u::UpdateError error;
        const char* text;
        L level;
    } cases[] = {
        {e::Network{"x"}, "kunde inte nå uppdateringsservern: x", L::Info},
        {e::Unexpected{"x"}, "servern svarade oväntat: x", L::Warn},
        {e::Manifest{ravlon_update::manifest::error::BadSignature{}},
         "manifestet duger inte: signaturen stämmer inte -- manifestet kommer inte från oss", L::Error},
        {e::NoKey{}, "klienten har ingen publik nyckel inbakad -- uppdateringen är avstängd", L::Warn},
        {e::Mismatch{}, "den hämtade filen stämmer inte med det signerade manifestet", L::Error},
        {e::TooLarge{134217729}, "filen är 134217729 byte, vilket är mer än vi hämtar", L::Warn},
        {e::NotSigned{"r"}, "den nedladdade filen är inte signerad av oss: r", L::Error},
        {e::Replace{"x"}, "kunde inte byta ut programfilen: x", L::Warn},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(u::update_error_display(c.error), c.text);
        // The capture is created inside the loop so each case sees only the record its own call
        // wrote.
        ravlon_grund::log::Capture capture;
        u::log_update_outcome(c.error);
        auto records = capture.records();
        ASSERT_EQ(records.size(), 1u) << c.text;
        EXPECT_EQ(records[0].level, c.level) << c.text;
        EXPECT_EQ(records[0].get("err"), c.text);
    }
}

// Updating is switched on only by exactly 64 hex digits, in either case. Empty input, 62, 63 or 65
// characters, a non-hex character and a leading space are all refused.
TEST(UpdateKey, OnlySixtyFourHexDigitsSwitchUpdatingOn) {
    EXPECT_TRUE(u::public_key_from_setting(std::string(64, 'A')));
    for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a'),
                                   std::string(63, 'a') + "x", " " + std::string(64, 'a')})
        EXPECT_FALSE(u::public_key_from_setting(bad)) << bad;
    EXPECT_EQ(u::kKeyFormText, "UPDATE_PUBLIC_KEY är inte 64 hextecken -- uppdateringen är avstängd");
}

namespace {
// A host whose program_file answers with the path given at construction; nullopt plays a host that
// cannot tell its own path.
class PathHost final : public u::Host {
public:
    explicit PathHost(std::optional<fs::path> p) : p_(std::move(p)) {}
    std::optional<fs::path> program_file() override { return p_; }

private:
    std::optional<fs::path> p_;
};

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
}  // namespace

// Promotion happens only when the option carries a path that differs from the running file. With
// no option or no path nothing is logged. With the running file's own path only the up-to-date
// line appears. An unknown own path logs the write failure and leaves "old" in place.
TEST(Promotion, CopiesItselfOverTheCustomersFileOrLeavesItAlone) {
    ravlon_grund::testing::TempDir temp;
    const fs::path running = temp / "guest-1.2.3.exe";
    const fs::path customer = temp / "ravlon-guest";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::optional<fs::path> running;
        std::vector<const char*> messages;
        std::string customer_after;
    } cases[] = {
        {"no option", {"prog"}, running, {}, "old"},
        {"option without path", {"prog", "--befordra-till"}, running, {}, "old"},
        {"own path", {"prog", "--befordra-till", running.string()}, running, {"kundens fil är uppdaterad"}, "old"},
        {"unknown own path",
         {"prog", "--befordra-till", customer.string()},
         std::nullopt,
         {"kunde inte skriva kundens fil"},
         "old"},
        {"promoted",
         {"prog", "--befordra-till", customer.string()},
         running,
         {"befordrade den nya versionen till kundens fil", "kundens fil är uppdaterad"},
         "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are rewritten before each case, so a promotion in one case cannot change what
        // the next one starts from.
        std::ofstream(running, std::ios::trunc) << "new";
        std::ofstream(customer, std::ios::trunc) << "old";
        ravlon_grund::log::Capture capture;
        PathHost host(c.running);
        u::promote_new_version(c.args, host);
        std::vector<std::string> got;
        for (const auto& r : capture.records()) got.push_back(r.message);
        EXPECT_EQ(got, std::vector<std::string>(c.messages.begin(), c.messages.end()));
        EXPECT_EQ(read_all(customer), c.customer_after);
    }
    // Nothing but the two files: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
}

// The host names a file that does not exist, so the copy has no source. The failure is logged once
// with the target path in the mal field, the customer's file keeps "old", and the single remaining
// entry shows no partial file was left.
TEST(Promotion, AFailedCopyLeavesTheCustomersFileAsItWas) {
    ravlon_grund::testing::TempDir temp;
    const fs::path customer = temp / "ravlon-guest";
    std::ofstream(customer) << "old";
    ravlon_grund::log::Capture capture;
    PathHost host(temp / "gone.exe");
    // The option stands first here, with no program name before it, and is still acted on.
    const std::vector<std::string> args = {"--befordra-till", customer.string()};
    u::promote_new_version(args, host);
    auto lines = capture.find("kunde inte skriva kundens fil");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("mal"), customer.string());
    EXPECT_EQ(read_all(customer), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}
