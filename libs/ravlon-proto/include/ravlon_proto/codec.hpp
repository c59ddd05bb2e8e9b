#pragma once
// The compact binary encoding of every data-channel and pipe message.
//
// A message type is declared once: a record lists its fields in wire order
// (`fields()`), an enum with content is a std::variant whose index is the wire
// index, a plain enum names its variants (`variant_names`). The templates below
// walk that one declaration to encode, to decode and to print the debug form,
// so the three cannot drift apart.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "ravlon_grund/log.hpp"

// Declares a record: its name for debug forms, its fields in wire order (a
// tuple of field/value/secret), and ==. Use inside the struct, after the members.
#define RAVLON_RECORD(Type, ...)                                       \
    static constexpr std::string_view kName = #Type;                   \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
    bool operator==(const Type&) const = default

static_assert(std::endian::native == std::endian::little, "the wire floats are copied as little-endian");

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

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or
// values above U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------- primitives

// Appends to a growable buffer; writing has no failure of its own.
class Writer {
public:
    explicit Writer(Bytes& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }
    // Shortest form, 7 bits a byte, least significant group first.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void zigzag16(std::int16_t n) {
        const auto u = static_cast<std::uint16_t>(static_cast<std::uint16_t>(n) << 1) ^
                       static_cast<std::uint16_t>(n >> 15);
        varint(u);
    }
    void zigzag32(std::int32_t n) {
        const auto u = (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
        varint(u);
    }
    void f32(float v) {
        std::uint8_t b[4];
        std::memcpy(b, &v, 4);
        out_.insert(out_.end(), b, b + 4);
    }
    void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void raw(std::string_view s) {
        out_.insert(out_.end(), reinterpret_cast<const std::uint8_t*>(s.data()),
                    reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
    }

private:
    Bytes& out_;
};

// Reads from a byte slice. Every read returns false on failure and leaves the
// reason in error(); callers stop at the first false.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }
    CodecReason error() const { return error_; }

    bool fail(CodecReason r) {
        error_ = r;
        return false;
    }

    bool u8(std::uint8_t& v) {
        if (pos_ >= in_.size()) return fail(CodecReason::UnexpectedEnd);
        v = in_[pos_++];
        return true;
    }
    bool boolean(bool& v) {
        std::uint8_t b = 0;
        if (!u8(b)) return false;
        if (b > 1) return fail(CodecReason::BadBool);
        v = b == 1;
        return true;
    }
    bool varint16(std::uint16_t& v) {
        std::uint64_t x = 0;
        if (!varint(x, 3, 3)) return false;
        v = static_cast<std::uint16_t>(x);
        return true;
    }
    bool varint32(std::uint32_t& v) {
        std::uint64_t x = 0;
        if (!varint(x, 5, 15)) return false;
        v = static_cast<std::uint32_t>(x);
        return true;
    }
    bool varint64(std::uint64_t& v) { return varint(v, 10, 1); }
    bool zigzag16(std::int16_t& v) {
        std::uint16_t u = 0;
        if (!varint16(u)) return false;
        v = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 1) ^ (0u - (u & 1u))));
        return true;
    }
    bool zigzag32(std::int32_t& v) {
        std::uint32_t u = 0;
        if (!varint32(u)) return false;
        v = static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
        return true;
    }
    bool f32(float& v) {
        if (remaining() < 4) return fail(CodecReason::UnexpectedEnd);
        std::memcpy(&v, in_.data() + pos_, 4);
        pos_ += 4;
        return true;
    }
    // A length or count: a 64-bit varint. It is not checked against what
    // remains here: sequences of wider elements check it themselves.
    bool count(std::uint64_t& n) { return varint64(n); }
    // A length of n bytes that must all be present; never overflows since it
    // compares against what remains rather than adding to the position.
    bool take(std::uint64_t n, std::span<const std::uint8_t>& out) {
        if (n > remaining()) return fail(CodecReason::UnexpectedEnd);
        out = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return true;
    }

private:
    // B-bit varint of at most `limit` bytes; the last allowed byte may carry
    // at most `top` (the bits left for the top group).
    bool varint(std::uint64_t& v, unsigned limit, unsigned top) {
        std::uint64_t x = 0;
        for (unsigned i = 0; i < limit; ++i) {
            if (pos_ >= in_.size()) return fail(CodecReason::UnexpectedEnd);
            const std::uint8_t b = in_[pos_++];
            x |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) {
                if (i == limit - 1 && b > top) return fail(CodecReason::BadVarint);
                v = x;
                return true;
            }
        }
        return fail(CodecReason::BadVarint);
    }

    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    CodecReason error_ = CodecReason::UnexpectedEnd;
};

// ------------------------------------------------------------- declarations

// One field of a record: its name (empty for the one value of a tuple-like
// variant such as `Elevated(bool)`), where it lives, and whether its content
// is a secret that the debug form masks.
template <typename C, typename T>
struct Field {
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
concept NamedEnum = std::is_enum_v<E> && requires(E e) { variant_names(e).size(); };

template <typename T>
struct Wire;  // specialised below for every encodable type

template <typename T>
concept Encodable = requires(Writer& w, Reader& r, T& v, const T& cv, std::string& s) {
    Wire<T>::put(w, cv);
    { Wire<T>::get(r, v) } -> std::same_as<bool>;
    Wire<T>::show(s, cv);
};

namespace detail {

// How many bytes a secret stands for in its mask.
template <typename T>
std::size_t secret_size(const T& v) {
    if constexpr (std::is_arithmetic_v<T>)
        return sizeof(T);
    else if constexpr (requires { v.size(); })
        return v.size();
    else
        return sizeof(T);
}

}  // namespace detail

// Appends `s` as a quoted debug text: quotes and backslashes escaped, control
// characters as \n, \r, \t, \0 or \u{hex}. Every debug form in the program
// quotes its texts this way.
void show_quoted(std::string& out, std::string_view s);

// ------------------------------------------------------------ wire of types

template <>
struct Wire<bool> {
    static void put(Writer& w, bool v) { w.boolean(v); }
    static bool get(Reader& r, bool& v) { return r.boolean(v); }
    static void show(std::string& s, bool v) { s += v ? "true" : "false"; }
};

template <>
struct Wire<std::uint8_t> {
    static void put(Writer& w, std::uint8_t v) { w.u8(v); }
    static bool get(Reader& r, std::uint8_t& v) { return r.u8(v); }
    static void show(std::string& s, std::uint8_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::uint16_t> {
    static void put(Writer& w, std::uint16_t v) { w.varint(v); }
    static bool get(Reader& r, std::uint16_t& v) { return r.varint16(v); }
    static void show(std::string& s, std::uint16_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::uint32_t> {
    static void put(Writer& w, std::uint32_t v) { w.varint(v); }
    static bool get(Reader& r, std::uint32_t& v) { return r.varint32(v); }
    static void show(std::string& s, std::uint32_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::uint64_t> {
    static void put(Writer& w, std::uint64_t v) { w.varint(v); }
    static bool get(Reader& r, std::uint64_t& v) { return r.varint64(v); }
    static void show(std::string& s, std::uint64_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::int16_t> {
    static void put(Writer& w, std::int16_t v) { w.zigzag16(v); }
    static bool get(Reader& r, std::int16_t& v) { return r.zigzag16(v); }
    static void show(std::string& s, std::int16_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::int32_t> {
    static void put(Writer& w, std::int32_t v) { w.zigzag32(v); }
    static bool get(Reader& r, std::int32_t& v) { return r.zigzag32(v); }
    static void show(std::string& s, std::int32_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<float> {
    static void put(Writer& w, float v) { w.f32(v); }
    static bool get(Reader& r, float& v) { return r.f32(v); }
    static void show(std::string& s, float v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::string> {
    static void put(Writer& w, const std::string& v) {
        w.varint(v.size());
        w.raw(std::string_view(v));
    }
    static bool get(Reader& r, std::string& v) {
        std::uint64_t n = 0;
        std::span<const std::uint8_t> b;
        if (!r.count(n) || !r.take(n, b)) return false;
        if (!valid_utf8(b)) return r.fail(CodecReason::BadUtf8);
        v.assign(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    }
    static void show(std::string& s, const std::string& v) { show_quoted(s, v); }
};

// A byte sequence: count, then the bytes. Its debug form gives only its size:
// pictures and cursor images do not belong in a log line.
template <>
struct Wire<Bytes> {
    static void put(Writer& w, const Bytes& v) {
        w.varint(v.size());
        w.raw(std::span<const std::uint8_t>(v));
    }
    static bool get(Reader& r, Bytes& v) {
        std::uint64_t n = 0;
        std::span<const std::uint8_t> b;
        if (!r.count(n) || !r.take(n, b)) return false;
        v.assign(b.begin(), b.end());
        return true;
    }
    static void show(std::string& s, const Bytes& v) { fmt::format_to(std::back_inserter(s), "<{} byte>", v.size()); }
};

template <std::size_t N>
struct Wire<std::array<std::uint8_t, N>> {
    static void put(Writer& w, const std::array<std::uint8_t, N>& v) { w.raw(std::span<const std::uint8_t>(v)); }
    static bool get(Reader& r, std::array<std::uint8_t, N>& v) {
        std::span<const std::uint8_t> b;
        if (!r.take(N, b)) return false;
        std::memcpy(v.data(), b.data(), N);
        return true;
    }
    static void show(std::string& s, const std::array<std::uint8_t, N>& v) {
        s += '[';
        for (std::size_t i = 0; i < N; ++i) fmt::format_to(std::back_inserter(s), "{}{}", i ? ", " : "", v[i]);
        s += ']';
    }
};

template <typename T>
struct Wire<std::optional<T>> {
    static void put(Writer& w, const std::optional<T>& v) {
        w.u8(v ? 1 : 0);
        if (v) Wire<T>::put(w, *v);
    }
    static bool get(Reader& r, std::optional<T>& v) {
        std::uint8_t tag = 0;
        if (!r.u8(tag)) return false;
        if (tag == 0) {
            v.reset();
            return true;
        }
        if (tag != 1) return r.fail(CodecReason::BadOption);
        return Wire<T>::get(r, v.emplace());
    }
    static void show(std::string& s, const std::optional<T>& v) {
        if (!v) {
            s += "None";
            return;
        }
        s += "Some(";
        Wire<T>::show(s, *v);
        s += ')';
    }
};

// A sequence of any other element type: count, then each element.
template <typename T>
    requires(!std::same_as<T, std::uint8_t>)
struct Wire<std::vector<T>> {
    // Every element must take at least one byte, or a hostile count could
    // spin without consuming input.
    static_assert(!Record<T> || std::tuple_size_v<decltype(T::fields())> > 0, "a sequence of empty records");
    static void put(Writer& w, const std::vector<T>& v) {
        w.varint(v.size());
        for (const T& e : v) Wire<T>::put(w, e);
    }
    static bool get(Reader& r, std::vector<T>& v) {
        std::uint64_t n = 0;
        if (!r.count(n)) return false;
        v.clear();
        // A declared count buys memory only as far as the input could back it.
        if (n <= r.remaining()) {
            constexpr std::uint64_t cap = (std::uint64_t{1} << 20) / sizeof(T);
            v.reserve(static_cast<std::size_t>(n < cap ? n : cap));
        }
        for (std::uint64_t i = 0; i < n; ++i) {
            if (!Wire<T>::get(r, v.emplace_back())) return false;
        }
        return true;
    }
    static void show(std::string& s, const std::vector<T>& v) {
        s += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) s += ", ";
            Wire<T>::show(s, v[i]);
        }
        s += ']';
    }
};

template <NamedEnum E>
struct Wire<E> {
    static constexpr std::size_t kCount = variant_names(E{}).size();
    static void put(Writer& w, E v) { w.varint(static_cast<std::uint32_t>(v)); }
    static bool get(Reader& r, E& v) {
        std::uint32_t i = 0;
        if (!r.varint32(i)) return false;
        if (i >= kCount) return r.fail(CodecReason::Rejected);
        v = static_cast<E>(i);
        return true;
    }
    static void show(std::string& s, E v) {
        const auto i = static_cast<std::size_t>(v);
        if (i < kCount)
            s += variant_names(v)[i];
        else
            fmt::format_to(std::back_inserter(s), "{}", i);
    }
};

template <Record T>
struct Wire<T> {
    static void put(Writer& w, const T& v) {
        std::apply([&](const auto&... f) { (Wire<field_type<decltype(f)>>::put(w, v.*(f.member)), ...); },
                   T::fields());
    }
    static bool get(Reader& r, T& v) {
        return std::apply(
            [&](const auto&... f) { return (Wire<field_type<decltype(f)>>::get(r, v.*(f.member)) && ...); },
            T::fields());
    }
    // Name, Name(value), or Name { a: 1, b: 2 }.
    static void show(std::string& s, const T& v) {
        s += T::kName;
        constexpr std::size_t n = std::tuple_size_v<decltype(T::fields())>;
        if constexpr (n > 0) {
            constexpr bool unnamed = std::get<0>(T::fields()).name.empty();
            s += unnamed ? "(" : " { ";
            std::size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    auto one = [&](const auto& fd) {
                        if (i++) s += ", ";
                        if (!fd.name.empty()) {
                            s += fd.name;
                            s += ": ";
                        }
                        if (fd.secret)
                            s += ravlon_grund::log::hidden(detail::secret_size(v.*(fd.member)));
                        else
                            Wire<field_type<decltype(fd)>>::show(s, v.*(fd.member));
                    };
                    (one(f), ...);
                },
                T::fields());
            s += unnamed ? ")" : " }";
        }
    }

private:
    template <typename F>
    struct member_of;
    template <typename C, typename M>
    struct member_of<Field<C, M>> {
        using type = M;
    };
    template <typename F>
    using field_type = typename member_of<std::remove_cvref_t<F>>::type;
};

// An enum with content: the variant index is the wire index.
template <typename... A>
struct Wire<std::variant<A...>> {
    using V = std::variant<A...>;
    static void put(Writer& w, const V& v) {
        w.varint(static_cast<std::uint32_t>(v.index()));
        std::visit([&](const auto& a) { Wire<std::remove_cvref_t<decltype(a)>>::put(w, a); }, v);
    }
    static bool get(Reader& r, V& v) {
        std::uint32_t i = 0;
        if (!r.varint32(i)) return false;
        if (i >= sizeof...(A)) return r.fail(CodecReason::Rejected);
        return get_at(r, v, i, std::index_sequence_for<A...>{});
    }
    static void show(std::string& s, const V& v) {
        std::visit([&](const auto& a) { Wire<std::remove_cvref_t<decltype(a)>>::show(s, a); }, v);
    }

private:
    template <std::size_t... I>
    static bool get_at(Reader& r, V& v, std::uint32_t i, std::index_sequence<I...>) {
        bool ok = false;
        (void)((I == i && (ok = Wire<std::variant_alternative_t<I, V>>::get(r, v.template emplace<I>()), true)) ||
               ...);
        return ok;
    }
};

// ------------------------------------------------------------ entry points

template <Encodable T>
void encode(const T& value, Bytes& out) {
    Writer w(out);
    Wire<T>::put(w, value);
}

template <Encodable T>
Bytes encode(const T& value) {
    Bytes out;
    encode(value, out);
    return out;
}

// Decodes one T from the front of `in`; bytes after a complete message are ignored.
template <Encodable T>
Decoded<T> decode(std::span<const std::uint8_t> in) {
    Reader r(in);
    T value{};
    if (!Wire<T>::get(r, value)) return tl::unexpected(CodecError{CodecError::Kind::Decode, r.error()});
    return value;
}

// The debug form: variant or type name, then the fields by name; secrets masked.
template <Encodable T>
std::string debug_form(const T& value) {
    std::string s;
    Wire<T>::show(s, value);
    return s;
}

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

// Encodes a message for one data-channel message, refusing it above the ceiling.
template <Encodable T>
tl::expected<Bytes, TooLarge> encode_for_data_channel(const T& value) {
    Bytes out = encode(value);
    if (out.size() > kDataChannelCeiling) return tl::unexpected(TooLarge{out.size(), kDataChannelCeiling});
    return out;
}

// Decodes one received data-channel message; on failure logs WARN
// "kastade obegripligt {label}" with `err` under `target` and gives none, so
// the reader can go on with the next message.
template <Encodable T>
std::optional<T> decode_or_drop(std::span<const std::uint8_t> in, std::string_view label, std::string_view target) {
    auto d = decode<T>(in);
    if (d) return std::move(*d);
    const std::string msg = fmt::format("kastade obegripligt {}", label);
    LOG_WARN(target, msg, ravlon_grund::log::field("err", codec_error_display(d.error())));
    return std::nullopt;
}

}  // namespace ravlon_proto::proto

template <>
struct fmt::formatter<ravlon_proto::proto::CodecError> : fmt::formatter<std::string_view> {
    auto format(const ravlon_proto::proto::CodecError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(ravlon_proto::proto::codec_error_display(e), ctx);
    }
};
