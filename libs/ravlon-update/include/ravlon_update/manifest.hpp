#pragma once
// ravlon_update::manifest: the signed manifest that names the newest version,
// and the checks that turn its bytes and detached signature into a trusted
// record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravlon_update::manifest {

inline constexpr std::size_t kMaxManifestBytes = 8192;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kPublicKeyBytes = 32;

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

struct Manifest {
    std::string program;
    std::string version;
    std::string file;
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> valid_until;

    bool operator==(const Manifest&) const = default;
};

namespace error {
struct Json {
    std::string text;
};
struct TooLarge {
    std::size_t size;
};
struct SignatureLength {
    std::size_t size;
};
struct BadKey {
    std::string text;
};
struct BadSignature {};
struct WrongProgram {
    std::string expected;
    std::string named;
};
struct BadFileName {
    std::string name;
};
struct BadSha256 {
    std::string text;
};
struct Expired {};
}  // namespace error

using ManifestError =
    std::variant<error::Json, error::TooLarge, error::SignatureLength, error::BadKey, error::BadSignature,
                 error::WrongProgram, error::BadFileName, error::BadSha256, error::Expired>;

// The bytes of a hexadecimal text, two digits a byte; none when the length is
// odd or any pair is not hexadecimal.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// A build setting's key text as a key: exactly 64 hexadecimal digits.
std::optional<PublicKey> parse_public_key(std::string_view text);

// The checks in their fixed order, stopping at the first failure; the
// signature covers the bytes exactly as received. `now_unix` is the current
// time in whole seconds.
std::variant<Manifest, ManifestError> verify_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                      const PublicKey& public_key,
                                                      std::span<const std::uint8_t> signature,
                                                      std::string_view expected_program, std::uint64_t now_unix);
// The same, at the system clock's second (0 before 1970).
std::variant<Manifest, ManifestError> verify_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                      const PublicKey& public_key,
                                                      std::span<const std::uint8_t> signature,
                                                      std::string_view expected_program);

std::string manifest_error_display(const ManifestError& error);

// Reads the JSON form alone (object, or an array of the six values in order);
// the text is the reader's own on failure. Exposed for tests.
std::variant<Manifest, std::string> read_json(std::string_view bytes);

// True for a file name the manifest may name.
bool file_name_ok(std::string_view name);

}  // namespace ravlon_update::manifest
