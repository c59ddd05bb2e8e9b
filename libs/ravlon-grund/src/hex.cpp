/*
 * Lowercase hex encoding of bytes, with or without a separator between them, and strict decoding
 * that accepts either case.
 */
#include "ravlon_grund/hex.hpp"

namespace ravlon_grund::hex {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void put(std::string& out, std::uint8_t b) {
    // High nibble first: 0xA7 gives "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
}

int value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) put(out, b);
    return out;
}

std::string encode(std::span<const std::uint8_t> bytes, char separator) {
    std::string out;
    // Three bytes per input byte is one more than the output needs, so it is an upper bound.
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes only between bytes: {0x01, 0xff} with ':' gives "01:ff".
        if (i > 0) out.push_back(separator);
        put(out, bytes[i]);
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    // Odd length, or any character that is not a hex digit, gives none. Empty text gives an empty
    // vector.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = value(text[i]);
        const int lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "7F" gives 7 * 16 + 15 = 127.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

}  // namespace ravlon_grund::hex
