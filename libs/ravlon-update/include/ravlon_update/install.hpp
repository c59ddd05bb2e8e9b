#pragma once
// ravlon_update::install: fetching over HTTPS and checking who signed a
// downloaded executable.
//
// The executable's signature is a detached CMS (PKCS #7) signature in DER,
// published beside the file as "<file>.p7s", checked against the machine's
// trusted certificates. Its outcome is reported with the result codes and
// texts the rest of the program already knows for a signer check.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ravlon_update::install {

// How long a request of each client may take in all.
inline constexpr int kManifestTimeoutSecs = 10;
inline constexpr int kFileTimeoutSecs = 300;
// The signature file is a few KiB; anything far beyond is not one.
inline constexpr std::size_t kMaxSignerFileBytes = 64 * 1024;

// A completed exchange. At most the cap's bytes of the body are kept: a
// longer body is cut off as soon as it passes the cap and `cut` says so, so
// the caller's length check refuses it without reading the rest.
struct Response {
    long status = 0;
    std::vector<std::uint8_t> body;
    bool cut = false;
};

struct NetworkFailure {
    std::string text;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // GET `url`, keeping at most `cap` bytes of the body.
    virtual std::variant<Response, NetworkFailure> get(const std::string& url, std::size_t cap) = 0;
};

// A client on libcurl: HTTPS only (redirects too), the server checked
// against the system's trusted certificates (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply), User-Agent "ravlon-update/<version>",
// `timeout` for each request in all. A request ends early, as a network
// failure, once `stop` is set (libcurl looks at least once a second). None
// with the reason when it cannot be built.
std::variant<std::unique_ptr<HttpClient>, NetworkFailure> http_client(
    std::chrono::milliseconds timeout, const std::string& program_version,
    std::shared_ptr<const std::atomic<bool>> stop = nullptr);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Result codes of the signer check.
inline constexpr std::uint32_t kNoSignature = 0x800B0100;
inline constexpr std::uint32_t kBadDigest = 0x80096010;
inline constexpr std::uint32_t kExpired = 0x800B0101;
inline constexpr std::uint32_t kUntrustedRoot = 0x800B0109;
inline constexpr std::uint32_t kRevoked = 0x800B010C;
inline constexpr std::uint32_t kRevocationFailure = 0x800B010E;
inline constexpr std::uint32_t kFileError = 0x80092003;
inline constexpr std::uint32_t kOtherFailure = 0x800B010B;
inline constexpr std::uint32_t kWrongUsage = 0x800B0110;

// The reason for a result code: its text, " (0x", eight upper-case digits, ")".
std::string trust_reason(std::uint32_t code);

// The result code for an X.509 verification error of OpenSSL.
std::uint32_t code_for_x509_error(int x509_error);

// Checks that `signature` (detached CMS, DER) signs the file at `path`, with
// a certificate chain that ends in a root the machine trusts and that no CRL
// carried in the signature revokes, and whose signer's certificate is made
// for code signing; then that the signer's common name, trimmed, equals
// `expected_signer`, trimmed, ignoring ASCII case. The failure reason as the
// caller logs it; none on success.
std::optional<std::string> check_signer(const std::filesystem::path& path, std::span<const std::uint8_t> signature,
                                        std::string_view expected_signer);
// The same for the file's content already read.
std::optional<std::string> check_signer(std::span<const std::uint8_t> content, std::span<const std::uint8_t> signature,
                                        std::string_view expected_signer);

}  // namespace ravlon_update::install
