#pragma once
// The compact binary encoding of every data-channel and pipe message.
//
// A message type is declared once: a record lists its fields in wire order
// (`fields()`), an enum with content is a std::variant whose index is the wire
// index, a plain enum names its variants (`variant_names`). The templates in
// wire.hpp walk that one declaration to encode, to decode and to print the
// debug form, so the three cannot drift apart.
//
// This header only declares those templates: they are instantiated once, for
// every type the program and its tests use, in the library (src/instanser.cpp).
// A type missing there fails at link time; add it to that list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <tl/expected.hpp>

// Not needed here any more, but files across the tree take the log facade from
// this header; they should include it themselves.
#include "ravlon_grund/log.hpp"

// Declares a record: its name for debug forms, its fields in wire order (a
// tuple of field/value/secret), and ==. Use inside the struct, after the members.
#define RAVLON_RECORD(Type, ...)                                       \
    static constexpr std::string_view kName = #Type;                   \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
    bool operator==(const Type&) const = default

namespace ravlon_proto::proto {

using Bytes = std::vector<std::uint8_t>;

// Why encoding or decoding failed. The first six are the ones our message
// types meet; the rest complete the codec's list and are never produced here.
enum class CodecReason : std::uint8_t {
    UnexpectedEnd,
    BadVarint,
    BadBool,
    BadUtf8,
    BadOption,
    Rejected,  // a value the message type refuses, such as an unknown variant index
    OutputFull,
    LengthUnknown,
    BadChar,
    EnumIndexTooLarge,
    BadEncoding,
    BadChecksum,
    FormatFailed,
    NeverImplemented,
    NotYetImplemented,
};

struct CodecError {
    enum class Kind : std::uint8_t { Encode, Decode };
    Kind kind = Kind::Decode;
    CodecReason reason = CodecReason::UnexpectedEnd;
    bool operator==(const CodecError&) const = default;
};

std::string_view codec_reason_name(CodecReason r);  // "BadVarint"
std::string_view codec_reason_text(CodecReason r);  // Swedish reason text
// "kunde inte avkoda meddelandet: <reason>"
std::string codec_error_display(const CodecError& e);
// "Decode(BadVarint)"
std::string debug_form(const CodecError& e);

template <typename T>
using Decoded = tl::expected<T, CodecError>;

// Appends `s` as a quoted debug text: quotes and backslashes escaped, control
// characters as \n, \r, \t, \0 or \u{hex}. Every debug form in the program
// quotes its texts this way.
void show_quoted(std::string& out, std::string_view s);

// ------------------------------------------------------------- declarations

// One field of a record: its name (empty for the one value of a tuple-like
// variant such as `Elevated(bool)`), where it lives, and whether its content
// is a secret that the debug form masks.
template <typename C, typename T>
struct Field {
    using type = T;
    std::string_view name;
    T C::*member;
    bool secret;
};

template <typename C, typename T>
constexpr Field<C, T> field(std::string_view name, T C::*member) {
    return {name, member, false};
}
// The one unnamed value of a wrapper or tuple-like variant.
template <typename C, typename T>
constexpr Field<C, T> value(T C::*member) {
    return {std::string_view{}, member, false};
}
// A field whose content never appears in a debug form: it shows as "<dold, N byte>".
template <typename C, typename T>
constexpr Field<C, T> secret(std::string_view name, T C::*member) {
    return {name, member, true};
}
template <typename C, typename T>
constexpr Field<C, T> secret_value(T C::*member) {
    return {std::string_view{}, member, true};
}

// A record: `static constexpr std::string_view kName` and `static constexpr
// auto fields()` returning a tuple of Field in wire order.
template <typename T>
concept Record = requires {
    { T::kName } -> std::convertible_to<std::string_view>;
    T::fields();
};

// A plain enum declared with `variant_names(E)` (found by ADL) giving its names
// in wire order.
template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
    variant_names(e).size();
};

namespace detail {

// Which types have a wire form, decided from their shape alone so that this
// header needs none of the codec's templates.
template <typename T>
struct has_wire_form : std::bool_constant<Record<T> || NamedEnum<T>> {};
template <typename T>
requires std::same_as<T, bool> || std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
    std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t> || std::same_as<T, std::int16_t> ||
    std::same_as<T, std::int32_t> || std::same_as<T, float> || std::same_as<T, std::string>
struct has_wire_form<T> : std::true_type {
};
template <typename T>
struct has_wire_form<std::optional<T>> : has_wire_form<T> {};
template <typename T>
struct has_wire_form<std::vector<T>> : has_wire_form<T> {};
template <std::size_t N>
struct has_wire_form<std::array<std::uint8_t, N>> : std::true_type {};
template <typename... A>
struct has_wire_form<std::variant<A...>> : std::bool_constant<(has_wire_form<A>::value && ...)> {};

}  // namespace detail

template <typename T>
concept Encodable = detail::has_wire_form<T>::value;

// ------------------------------------------------------------ entry points

// The exact number of bytes encode() writes for `value`.
template <Encodable T>
std::size_t encoded_size(const T& value);

namespace detail {
// When `value` takes at most `limit` bytes, resizes `out` to end right after
// it at offset `at` (at most out.size()) and writes it there. Gives the size
// either way; above the limit `out` is left as it was. A type whose every
// value is small is written without sizing it first.
template <Encodable T>
std::size_t encode_at(const T& value, Bytes& out, std::size_t at, std::size_t limit);
}  // namespace detail

// Appends the encoding of `value` to `out`. The size is known before a byte is
// written, so `out` grows at most once.
template <Encodable T>
void encode(const T& value, Bytes& out) {
    detail::encode_at(value, out, out.size(), SIZE_MAX);
}

template <Encodable T>
Bytes encode(const T& value) {
    Bytes out;
    encode(value, out);
    return out;
}

// Replaces the contents of `out` with the encoding of `value`, reusing its
// memory: a caller that keeps one buffer allocates (and clears) nothing once
// the buffer has held a message as large.
template <Encodable T>
void encode_into(const T& value, Bytes& out) {
    detail::encode_at(value, out, 0, SIZE_MAX);
}

// Decodes one T from the front of `in`; bytes after a complete message are ignored.
template <Encodable T>
Decoded<T> decode(std::span<const std::uint8_t> in);

// The debug form: variant or type name, then the fields by name; secrets masked.
template <Encodable T>
std::string debug_form(const T& value);

// ------------------------------------------------------------ data channels

// The largest encoded message one data-channel message may carry.
inline constexpr std::size_t kDataChannelCeiling = 15360;

// Reader labels of the data channels, used in "kastade obegripligt {}".
inline constexpr std::string_view kLabelControl = "styrmeddelande";
inline constexpr std::string_view kLabelInput = "indatahändelse";
inline constexpr std::string_view kLabelVideo = "bildruta";
inline constexpr std::string_view kLabelFiles = "filmeddelande";

// An encoding above the data-channel ceiling; nothing is sent.
struct TooLarge {
    std::size_t size = 0;
    std::size_t max = kDataChannelCeiling;
    bool operator==(const TooLarge&) const = default;
};

// Encodes a message for one data-channel message into `out`, replacing what it
// held but keeping its capacity, so a sender that keeps one buffer allocates
// nothing per message. A message above the ceiling is refused before a byte
// is written, and `out` is then left empty.
template <Encodable T>
tl::expected<void, TooLarge> encode_for_data_channel(const T& value, Bytes& out) {
    const std::size_t size = detail::encode_at(value, out, 0, kDataChannelCeiling);
    if (size > kDataChannelCeiling) {
        out.clear();
        return tl::unexpected(TooLarge{size, kDataChannelCeiling});
    }
    return {};
}

// The same into a new buffer.
template <Encodable T>
tl::expected<Bytes, TooLarge> encode_for_data_channel(const T& value) {
    Bytes out;
    if (auto r = encode_for_data_channel(value, out); !r) return tl::unexpected(r.error());
    return out;
}

// Logs WARN "kastade obegripligt {label}" with `err` under `target`.
void log_undecodable(std::string_view label, std::string_view target, const CodecError& err);

// Decodes one received data-channel message; on failure logs and gives none,
// so the reader can go on with the next message.
template <Encodable T>
std::optional<T> decode_or_drop(std::span<const std::uint8_t> in, std::string_view label, std::string_view target) {
    auto d = decode<T>(in);
    if (d) return std::move(*d);
    log_undecodable(label, target, d.error());
    return std::nullopt;
}

}  // namespace ravlon_proto::proto

template <>
struct fmt::formatter<ravlon_proto::proto::CodecError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_proto::proto::CodecError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_proto::proto::codec_error_display(e), ctx);
    }
};
