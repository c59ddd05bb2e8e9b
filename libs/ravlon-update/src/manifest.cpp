/*
 * Verifies and parses a signed update manifest. verify_manifest checks the manifest size and
 * signature length, initialises libsodium and makes sure the public key decodes to a curve point,
 * verifies the detached Ed25519 signature over the raw bytes, and only then parses them. Parsing
 * goes through StrictBuilder, which rejects duplicate member names and deep nesting; read_json
 * accepts either an object with named members or an array of six values in kFieldOrder, and fill
 * type-checks them into a Manifest. The record must then name the expected program, a plain ".exe"
 * file name, a 64-digit hex SHA-256 and a valid_until later than now.
 */
#include "ravlon_update/manifest.hpp"

#include <array>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "ravlon_grund/hex.hpp"

namespace ravlon_update::manifest {
namespace {

using json = nlohmann::json;

// A manifest is six flat members; anything nested this deep is not one.
constexpr std::size_t kMaxDepth = 16;

// nlohmann's event interface building its own tree, but refusing what that
// tree would silently take: a member named twice (the last would win) and
// unbounded nesting.
class StrictBuilder {
public:
    // Each scalar is stored where place puts it: as the root, under the pending key, or appended
    // to the open array.
    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    // Returning false through fail stops sax_parse and keeps the message.
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // keys_.back() is the name set of the innermost open object; a second insert of a name fails.
    // The accepted name waits in pending_key_ for the value that follows.
    bool key(json::string_t& k) {
        if (!keys_.back().insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
        pending_key_ = std::move(k);
        return true;
    }

    // Uses the library's message, minus its bracketed tag prefix, as the error text.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
        }
        return fail(std::move(what));
    }

    const std::optional<std::string>& error() const { return error_; }
    json& root() { return root_; }

private:
    // Only the first message is kept, so a later parse_error cannot replace the reason that
    // stopped the parse.
    bool fail(std::string text) {
        if (!error_) error_ = std::move(text);
        return false;
    }

    // Returns the address of the stored value so open can push it. Pointers on stack_ stay valid
    // because only the newest element of an array can be open, and it is closed before its next
    // sibling is appended.
    json* place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *stack_.back();
        if (parent.is_object()) return &(parent[pending_key_] = std::move(value));
        parent.push_back(std::move(value));
        return &parent.back();
    }

    bool put(json value) {
        place(std::move(value));
        return true;
    }

    bool open(json container) {
        // stack_ holds the open containers, so sixteen nested levels are accepted and opening a
        // seventeenth fails.
        if (stack_.size() >= kMaxDepth) return fail(fmt::format("nested deeper than {} levels", kMaxDepth));
        stack_.push_back(place(std::move(container)));
        keys_.emplace_back();
        return true;
    }

    bool close() {
        // The parser reports containers balanced, so a close always has a matching open.
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    json root_;
    // Open containers, innermost last.
    std::vector<json*> stack_;
    // One name set per open container, arrays included, kept in step with stack_.
    std::vector<std::set<std::string>> keys_;
    std::string pending_key_;
    std::optional<std::string> error_;
};

// The member names, and also the positions of the values in the array form.
constexpr std::array<const char*, 6> kFieldOrder = {"program", "version", "file", "sha256", "size", "valid_until"};

// The library would call every number just "number"; signed integers (only negative ones are
// parsed as signed) and floats get their own names here.
std::string type_name(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return "a negative integer";
    if (v.is_number_float()) return "a floating point number";
    return fmt::format("{}", v.type_name());
}

std::optional<std::string> take_string(const json& v, const char* name, std::string& out) {
    if (!v.is_string()) return fmt::format("invalid type for `{}`: {}, expected a string", name, type_name(v));
    out = v.get<std::string>();
    return std::nullopt;
}

// Only an unsigned integer passes: -1 reports "a negative integer", 5.0 "a floating point number".
std::optional<std::string> take_u64(const json& v, const char* name, std::uint64_t& out) {
    if (!v.is_number_unsigned())
        return fmt::format("invalid type for `{}`: {}, expected an unsigned 64-bit integer", name, type_name(v));
    out = v.get<std::uint64_t>();
    return std::nullopt;
}

// Fills the record from the six values in their fixed order; a missing
// optional last value is given as null.
std::optional<std::string> fill(std::array<const json*, 6> values, Manifest& m) {
    // The first five values are required; valid_until may be absent or null and then stays unset,
    // which verify_manifest rejects as Expired.
    for (std::size_t i = 0; i < 5; ++i)
        if (values[i] == nullptr) return fmt::format("missing field `{}`", kFieldOrder[i]);
    if (auto e = take_string(*values[0], "program", m.program)) return e;
    if (auto e = take_string(*values[1], "version", m.version)) return e;
    if (auto e = take_string(*values[2], "file", m.file)) return e;
    if (auto e = take_string(*values[3], "sha256", m.sha256)) return e;
    if (auto e = take_u64(*values[4], "size", m.size)) return e;
    if (values[5] != nullptr && !values[5]->is_null()) {
        std::uint64_t until = 0;
        if (auto e = take_u64(*values[5], "valid_until", until)) return e;
        m.valid_until = until;
    }
    return std::nullopt;
}

// Requires 64 characters that decode as hex.
bool sha256_ok(std::string_view text) { return text.size() == 64 && ravlon_grund::hex::decode(text); }

bool sodium_ready() {
    // Initialised once on first use; a failure is remembered and returned on every call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The encoding's y below the field prime 2^255 - 19, as decoding requires;
// the sign bit is not part of y.
bool y_is_canonical(const PublicKey& key) {
    // In little-endian the prime is ED, thirty FF bytes, then 7F; y is at or above it only when
    // bytes 30 to 1 are all FF, the top byte masked to 7F, and the lowest at least ED, so any
    // other value shows canonical early.
    if ((key[31] & 0x7F) != 0x7F) return true;
    for (std::size_t i = 30; i >= 1; --i)
        if (key[i] != 0xFF) return true;
    return key[0] < 0xED;
}

// Whether the key decodes to a curve point, small order or not: that is for
// the signature check to judge. libsodium's point validation would refuse
// small order here already; its point addition only decodes.
bool decompresses(const PublicKey& key) {
    if (!y_is_canonical(key)) return false;
    std::array<std::uint8_t, crypto_core_ed25519_BYTES> sum{};
    // Adding the key to itself needs both inputs decoded; a nonzero result means the bytes are not
    // a point.
    return crypto_core_ed25519_add(sum.data(), key.data(), key.data()) == 0;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) { return ravlon_grund::hex::decode(text); }

// Fails on bad hex or any length other than kPublicKeyBytes.
std::optional<PublicKey> parse_public_key(std::string_view text) {
    auto bytes = decode_hex(text);
    if (!bytes || bytes->size() != kPublicKeyBytes) return std::nullopt;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::variant<Manifest, std::string> read_json(std::string_view bytes) {
    StrictBuilder builder;
    // The last argument makes the parse strict, so content after the value is also an error.
    const bool ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json, true);
    // A failed parse may carry no message of the builder's own; a fixed text stands in for it.
    if (!ok || builder.error()) return builder.error().value_or("unreadable JSON");
    const json& root = builder.root();
    std::array<const json*, 6> values{};
    // In object form unknown members are ignored and missing ones are left null for fill to
    // report.
    if (root.is_object()) {
        for (std::size_t i = 0; i < values.size(); ++i)
            if (auto it = root.find(kFieldOrder[i]); it != root.end()) values[i] = &*it;
    } else if (root.is_array()) {
        // The array form must have exactly six values, read by position.
        if (root.size() != 6)
            return fmt::format("invalid length {}, expected struct Manifest with 6 elements", root.size());
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = &root[i];
    } else {
        return fmt::format("invalid type: {}, expected struct Manifest", type_name(root));
    }
    Manifest m;
    if (auto e = fill(values, m)) return *e;
    return m;
}

bool file_name_ok(std::string_view name) {
    // Allows 1 to 128 characters of letters, digits, '.', '_' and '-', ending in ".exe"
    // (case-sensitive, so "APP.EXE" fails) with no "..", so no slash or backslash can appear.
    if (name.empty() || name.size() > 128) return false;
    if (!name.ends_with(".exe") || name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::variant<Manifest, ManifestError> verify_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                      const PublicKey& public_key,
                                                      std::span<const std::uint8_t> signature,
                                                      std::string_view expected_program, std::uint64_t now_unix) {
    // Size and signature length are checked before libsodium is touched.
    if (manifest_bytes.size() > kMaxManifestBytes) return error::TooLarge{manifest_bytes.size()};
    if (signature.size() != kSignatureBytes) return error::SignatureLength{signature.size()};
    if (!sodium_ready()) return error::BadKey{"signature error"};
    if (!decompresses(public_key)) return error::BadKey{"signature error"};
    // libsodium verifies strictly: a key or R of small order and a
    // non-canonical S fail.
    if (crypto_sign_verify_detached(signature.data(), manifest_bytes.data(), manifest_bytes.size(),
                                    public_key.data()) != 0)
        return error::BadSignature{};

    auto read =
        read_json(std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()));
    if (auto* text = std::get_if<std::string>(&read)) return error::Json{std::move(*text)};
    Manifest m = std::move(std::get<Manifest>(read));
    // A manifest signed for another program is refused even with a valid signature.
    if (m.program != expected_program) return error::WrongProgram{std::string(expected_program), m.program};
    if (!file_name_ok(m.file)) return error::BadFileName{m.file};
    if (!sha256_ok(m.sha256)) return error::BadSha256{m.sha256};
    // valid_until must be strictly later than now: with valid_until 100 and now 100 the manifest
    // has expired.
    if (!m.valid_until || *m.valid_until <= now_unix) return error::Expired{};
    return m;
}

std::variant<Manifest, ManifestError> verify_manifest(std::span<const std::uint8_t> manifest_bytes,
                                                      const PublicKey& public_key,
                                                      std::span<const std::uint8_t> signature,
                                                      std::string_view expected_program) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock before the epoch is treated as 0.
    return verify_manifest(manifest_bytes, public_key, signature, expected_program,
                           secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

std::string manifest_error_display(const ManifestError& e) {
    struct Visitor {
        std::string operator()(const error::Json& x) const {
            return fmt::format("manifestet är inte giltig JSON: {}", x.text);
        }
        std::string operator()(const error::TooLarge& x) const {
            return fmt::format("manifestet är {} byte, vilket är mer än vi läser in", x.size);
        }
        std::string operator()(const error::SignatureLength& x) const {
            return fmt::format("signaturen är {} byte, förväntade {}", x.size, kSignatureBytes);
        }
        std::string operator()(const error::BadKey& x) const {
            return fmt::format("den inbakade publika nyckeln går inte att använda: {}", x.text);
        }
        std::string operator()(const error::BadSignature&) const {
            return "signaturen stämmer inte -- manifestet kommer inte från oss";
        }
        std::string operator()(const error::WrongProgram& x) const {
            return fmt::format("manifestet gäller {} och inte {}", x.named, x.expected);
        }
        std::string operator()(const error::BadFileName& x) const {
            return fmt::format("filnamnet i manifestet duger inte: {}", x.name);
        }
        std::string operator()(const error::BadSha256& x) const {
            return fmt::format("kontrollsumman i manifestet är inte en sha256: {}", x.text);
        }
        std::string operator()(const error::Expired&) const {
            return "manifestet saknar giltighetstid eller har gått ut";
        }
    };
    return std::visit(Visitor{}, e);
}

}  // namespace ravlon_update::manifest
