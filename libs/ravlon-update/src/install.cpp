/*
 * Fetches files over HTTPS and checks who signed a downloaded executable. http_client builds a
 * CurlClient, and its get streams each body through take into a Sink that stops at the caller's
 * cap. check_signer parses the DER CMS and builds a store from the default trusted certificates
 * plus any CRLs the signature carries. chain_code then judges the signer's chain and key usage,
 * CMS_verify checks the digest against the content, and the signer's common name is compared last.
 * Every failure becomes a result code, and trust_reason turns that code into the text the caller
 * logs.
 */
#include "ravlon_update/install.hpp"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include "ravlon_grund/blanksteg.hpp"
#include "ravlon_grund/hex.hpp"
#include "ravlon_plattform/filer.hpp"

namespace ravlon_update::install {
namespace {

// ---------------------------------------------------------------------------
// HTTP

struct Sink {
    // Points into the Response local to get, so a Sink is only valid for one curl_easy_perform.
    std::vector<std::uint8_t>* body;
    std::size_t cap;
    bool cut = false;
};

// libcurl's write callback: it appends up to the cap and returns 0 to abort once a chunk would
// pass it. Example: cap 10, 8 bytes kept, a 5-byte chunk arrives; room is 2, two bytes are
// appended, cut is set, and 0 makes libcurl stop with CURLE_WRITE_ERROR.
std::size_t take(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Cannot underflow: the body never grows past cap, because at most room bytes are ever
    // inserted.
    const std::size_t room = sink->cap - sink->body->size();
    if (n > room) {
        // Callers ask for one byte past what they accept, so the body kept
        // is long enough for their own check to refuse; the transfer ends here.
        sink->body->insert(sink->body->end(), data, data + room);
        sink->cut = true;
        return 0;
    }
    sink->body->insert(sink->body->end(), data, data + n);
    return n;
}

// The system's trusted certificates as OpenSSL finds them by default, in
// place of the bundle path libcurl was built with.
CURLcode use_default_trust(CURL*, void* ssl_ctx, void*) {
    // Installed as CURLOPT_SSL_CTX_FUNCTION; a failure here fails the request before any data is
    // exchanged.
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// libcurl's progress callback: a non-zero answer ends the transfer.
int stop_requested(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // `stop` is the raw pointer given as CURLOPT_XFERINFODATA; the shared_ptr held by CurlClient
    // keeps it alive.
    return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// Owns one easy handle, reused for every get, so the options set in http_client stay in force;
// copying is deleted so the handle is cleaned up once.
class CurlClient final : public HttpClient {
public:
    CurlClient(CURL* handle, std::string agent, std::shared_ptr<const std::atomic<bool>> stop)
        : handle_(handle), agent_(std::move(agent)), stop_(std::move(stop)) {}
    ~CurlClient() override { curl_easy_cleanup(handle_); }
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    // Only the URL and write target change per call; status and cut are read after the transfer
    // ends.
    std::variant<Response, NetworkFailure> get(const std::string& url, std::size_t cap) override {
        Response response;
        Sink sink{&response.body, cap};
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &sink);
        const CURLcode rc = curl_easy_perform(handle_);
        // Keeps the handle from holding a pointer to this call's Sink after it returns.
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
        response.cut = sink.cut;
        // A write error with cut set is take's own abort at the cap and counts as a response; any
        // other error, a stop request included, is a network failure.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.cut))
            return NetworkFailure{fmt::format("{}: {}", url, curl_easy_strerror(rc))};
        // Status 0 means no HTTP response was recorded, for instance when the connection never
        // completed.
        if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &response.status) != CURLE_OK || response.status == 0)
            return NetworkFailure{fmt::format("{}: inget svar", url)};
        return response;
    }

private:
    CURL* handle_;
    std::string agent_;                              // libcurl keeps its own copy; held for the handle's life anyway
    // Its pointee is handed raw to libcurl, so it must outlive the handle.
    std::shared_ptr<const std::atomic<bool>> stop_;  // read by the progress callback
};

}  // namespace

// Any failed option discards the client, and its destructor cleans up the handle.
std::variant<std::unique_ptr<HttpClient>, NetworkFailure> http_client(std::chrono::milliseconds timeout,
                                                                      const std::string& program_version,
                                                                      std::shared_ptr<const std::atomic<bool>> stop) {
    // curl_global_init runs once per process, under call_once; its result is kept so every later
    // call fails the same way.
    static std::once_flag global_init;
    static CURLcode init_rc = CURLE_OK;
    std::call_once(global_init, [] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_rc != CURLE_OK) return NetworkFailure{"libcurl kunde inte startas"};

    CURL* handle = curl_easy_init();
    if (handle == nullptr) return NetworkFailure{"libcurl kunde inte skapa en förfrågan"};
    // Taken before `stop` moves into the client; the client's shared_ptr keeps the pointer valid.
    const std::atomic<bool>* stop_flag = stop.get();
    auto client = std::make_unique<CurlClient>(handle, "ravlon-update/" + program_version, std::move(stop));
    bool ok = true;
    // Records whether every option was accepted; after the first failure the remaining setopt
    // calls are skipped.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK; };
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_USERAGENT, ("ravlon-update/" + program_version).c_str());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_WRITEFUNCTION, &take);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &use_default_trust);
    // libcurl otherwise accepts any certificate of the store as an anchor,
    // a server's own leaf included; only a chain to a root counts.
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
    // Without a stop flag no progress callback is installed and progress stays off.
    if (stop_flag != nullptr) {
        set(CURLOPT_XFERINFOFUNCTION, &stop_requested);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(const_cast<std::atomic<bool>*>(stop_flag)));
        set(CURLOPT_NOPROGRESS, 0L);
    }
    if (!ok) return NetworkFailure{"libcurl tog inte emot inställningarna"};
    return std::unique_ptr<HttpClient>(std::move(client));
}

// EVP_Digest sets len to 32 for SHA-256, which hex-encodes to 64 digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return ravlon_grund::hex::encode(std::span<const std::uint8_t>(digest, len));
}

// ---------------------------------------------------------------------------
// Signer

std::string trust_reason(std::uint32_t code) {
    // Codes without a case of their own, kOtherFailure among them, get the general text. Example:
    // kExpired gives "certifikatet har gått ut (0x800B0101)".
    std::string_view text;
    switch (code) {
        case kNoSignature: text = "filen är inte signerad"; break;
        case kBadDigest: text = "signaturen stämmer inte med filens innehåll"; break;
        case kExpired: text = "certifikatet har gått ut"; break;
        case kUntrustedRoot: text = "certifikatets utfärdare är inte betrodd på den här maskinen"; break;
        case kRevoked: text = "certifikatet är återkallat"; break;
        case kRevocationFailure: text = "kunde inte kontrollera om certifikatet är återkallat"; break;
        case kFileError: text = "filen har ändrats sedan den signerades"; break;
        case kWrongUsage: text = "certifikatet är inte utfärdat för kodsignering"; break;
        default: text = "signaturkontrollen gick inte igenom"; break;
    }
    return fmt::format("{} (0x{:08X})", text, code);
}

// Groups OpenSSL verification errors into expiry, untrusted issuer, revocation and CRL trouble;
// any unlisted error becomes kOtherFailure.
std::uint32_t code_for_x509_error(int e) {
    switch (e) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return kExpired;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return kUntrustedRoot;
        case X509_V_ERR_CERT_REVOKED: return kRevoked;
        case X509_V_ERR_UNABLE_TO_GET_CRL:
        case X509_V_ERR_CRL_HAS_EXPIRED:
        case X509_V_ERR_CRL_NOT_YET_VALID:
        case X509_V_ERR_CRL_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE: return kRevocationFailure;
        default: return kOtherFailure;
    }
}

namespace {

// Lets unique_ptr release OpenSSL objects through their own free functions.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

// Frees each element and then the stack itself.
void free_crls(STACK_OF(X509_CRL) * s) { sk_X509_CRL_pop_free(s, X509_CRL_free); }
void free_certs(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }

// Reads in 64 KiB chunks until a read returns 0; an open or read failure gives none, and an empty
// file gives an empty vector.
std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    auto file = ravlon_plattform::filer::open_for_reading(path);
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        auto n = file->read(buf);
        if (!n) return std::nullopt;
        if (*n == 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// A certificate made for signing code: its extended key usage names code
// signing (a certificate without one, or one for servers only, is no signer of
// programs), and a key usage, when it has one, allows digital signatures.
bool for_code_signing(X509* cert) {
    // The extension flags say whether the certificate carries key usage and extended key usage at
    // all.
    const std::uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) return false;
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) return false;
    return true;
}

// The chain's verdict as a result code, or 0. The chain is checked on its
// own first so that its error can be told apart from a wrong digest.
std::uint32_t chain_code(CMS_ContentInfo* cms, X509_STORE* store) {
    // Exactly one signer is accepted. The stack from get0 borrows its certificates, so only the
    // stack is freed, while get1_certs returns owned copies freed with free_certs.
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    if (signers == nullptr || sk_X509_num(signers) != 1) {
        sk_X509_free(signers);
        return kNoSignature;
    }
    X509* signer = sk_X509_value(signers, 0);
    STACK_OF(X509)* certs = CMS_get1_certs(cms);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    std::uint32_t code = kOtherFailure;
    // A missing context or failed init leaves kOtherFailure.
    if (ctx != nullptr && X509_STORE_CTX_init(ctx, store, signer, certs) == 1) {
        // The generic chain check ignores purpose; code-signing usage is judged separately by
        // for_code_signing.
        X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_ANY);
        code = X509_verify_cert(ctx) == 1 ? 0 : code_for_x509_error(X509_STORE_CTX_get_error(ctx));
    }
    // Usage is checked only after the chain passes, so a chain error takes precedence over
    // kWrongUsage.
    if (code == 0 && !for_code_signing(signer)) code = kWrongUsage;
    X509_STORE_CTX_free(ctx);
    free_certs(certs);
    sk_X509_free(signers);
    return code;
}

// Empty when there is not exactly one signer or its subject has no common name; a longer name is
// cut to what fits in buf.
std::string common_name(CMS_ContentInfo* cms) {
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    std::string name;
    if (signers != nullptr && sk_X509_num(signers) == 1) {
        X509_NAME* subject = X509_get_subject_name(sk_X509_value(signers, 0));
        char buf[256] = {};
        const int n = X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof buf);
        if (n > 0) name.assign(buf, static_cast<std::size_t>(n));
    }
    sk_X509_free(signers);
    return name;
}

// Folds only A to Z; other bytes, including non-ASCII ones, must match exactly, and the lengths
// must be equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string> check_signer(const std::filesystem::path& path, std::span<const std::uint8_t> signature,
                                        std::string_view expected_signer) {
    const auto content = read_file(path);
    // An unreadable file is reported with kFileError's text.
    if (!content) return trust_reason(kFileError);
    return check_signer(std::span<const std::uint8_t>(*content), signature, expected_signer);
}

std::optional<std::string> check_signer(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
                                        std::string_view expected_signer) {
    if (signature.empty()) return trust_reason(kNoSignature);

    Bio sig_bio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    Cms cms(sig_bio ? d2i_CMS_bio(sig_bio.get(), nullptr) : nullptr);
    // Discards OpenSSL's error queue so parse errors do not linger for later calls on this thread.
    ERR_clear_error();
    // Only signed-data content counts as a signature.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return trust_reason(kNoSignature);
    // Ties each signer to its certificate among those the signature carries.
    if (CMS_set1_signers_certs(cms.get(), nullptr, 0) < 0) {
        ERR_clear_error();
        return trust_reason(kNoSignature);
    }

    Store store(X509_STORE_new());
    // Trusted roots come from OpenSSL's default certificate paths, as for the HTTPS client.
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) return trust_reason(kOtherFailure);
    // Revocation is judged from the CRLs the signature carries, over the
    // whole chain; the machine has no other source of them.
    std::unique_ptr<STACK_OF(X509_CRL), Deleter<STACK_OF(X509_CRL), free_crls>> crls(CMS_get1_crls(cms.get()));
    // The CRL flags are set only when CRLs were carried; otherwise no revocation check is made and
    // an unlisted CRL cannot fail the chain.
    if (crls && sk_X509_CRL_num(crls.get()) > 0) {
        for (int i = 0; i < sk_X509_CRL_num(crls.get()); ++i)
            X509_STORE_add_crl(store.get(), sk_X509_CRL_value(crls.get(), i));
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    }
    // The chain is judged before the digest, so an untrusted or revoked signer is reported as such
    // rather than as a digest mismatch.
    if (const auto code = chain_code(cms.get(), store.get()); code != 0) return trust_reason(code);

    Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    const int ok =
        data ? CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY)
             : 0;
    ERR_clear_error();
    // Any failure of CMS_verify, including a failed allocation of the data BIO, is reported as a
    // bad digest.
    if (ok != 1) return trust_reason(kBadDigest);

    const std::string name = common_name(cms.get());
    if (name.empty()) return std::string("filen har ingen inbäddad signatur");
    const auto have = ravlon_grund::blanksteg::trim(name);
    const auto want = ravlon_grund::blanksteg::trim(expected_signer);
    // Example: a common name " Example Signer" and an expected "example signer " both trim and
    // fold to the same text, so the check passes.
    if (!equal_ignoring_ascii_case(have, want)) return fmt::format("signerad av \"{}\", förväntade \"{}\"", have, want);
    return std::nullopt;
}

}  // namespace ravlon_update::install
