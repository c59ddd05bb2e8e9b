/*
 * Converts between space-separated hex text and byte vectors for the wire tests. hex reads each
 * whitespace-separated token as one byte, and to_hex prints upper-case pairs joined by single
 * spaces, so expected and actual bytes compare as strings.
 */
#pragma once
// Hex helpers for the wire tests.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ravlon_proto/codec.hpp"

namespace testhex {

inline ravlon_proto::proto::Bytes hex(std::string_view text) {
    ravlon_proto::proto::Bytes out;
    std::istringstream in{std::string(text)};
    unsigned v = 0;
    while (in >> std::hex >> v) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

inline std::string to_hex(const ravlon_proto::proto::Bytes& b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) s += fmt::format("{}{:02X}", i ? " " : "", b[i]);
    return s;
}

}  // namespace testhex
