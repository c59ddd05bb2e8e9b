#pragma once
// The codec's templates: how each kind of type is sized, written, read and
// shown. Only the library's instantiation list (src/instanser.cpp) and code
// that defines a new encodable type include this; everything else includes
// codec.hpp, which declares the entry points.

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_proto/codec.hpp"

static_assert(std::endian::native == std::endian::little, "the wire floats are copied as little-endian");

namespace ravlon_proto::proto {

// ---------------------------------------------------------------- primitives

// Bytes of a varint of `v`: 7 bits a byte.
constexpr std::size_t varint_size(std::uint64_t v) { return static_cast<std::size_t>((std::bit_width(v | 1) + 6) / 7); }
constexpr std::uint32_t zigzag(std::int32_t n) {
    return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}

// Every Wire<T> here gives kMax, the most bytes any value of T can take, known
// at compile time; kUnbounded for types whose size depends on their content.
// Small bounded messages (input events, pointer moves) are then written in one
// pass into room of that size, without walking the value twice.
inline constexpr std::size_t kUnbounded = SIZE_MAX;
constexpr std::size_t max_sum(std::size_t a, std::size_t b) {
    return (a == kUnbounded || b == kUnbounded) ? kUnbounded : a + b;
}
// A u32 varint, the widest an enum or variant index is written as.
inline constexpr std::size_t kMaxVarint32 = varint_size(UINT32_MAX);

// Writes into room sized beforehand (exactly, or by the type's bound), so no
// write checks or grows anything; writing has no failure of its own. The
// position is a local pointer rather than the vector's end, which every byte
// store would otherwise force the compiler to reload.
class Writer {
public:
    explicit Writer(std::uint8_t* at) : p_(at) {}

    void u8(std::uint8_t v) { *p_++ = v; }
    void boolean(bool v) { *p_++ = v ? 1 : 0; }
    // Shortest form, 7 bits a byte, least significant group first.
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            *p_++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p_++ = static_cast<std::uint8_t>(v);
    }
    void zigzag16(std::int16_t n) {
        const auto u =
            static_cast<std::uint16_t>(static_cast<std::uint16_t>(n) << 1) ^ static_cast<std::uint16_t>(n >> 15);
        varint(u);
    }
    void zigzag32(std::int32_t n) { varint(zigzag(n)); }
    void f32(float v) {
        std::memcpy(p_, &v, 4);
        p_ += 4;
    }
    void raw(const void* b, std::size_t n) {
        if (n == 0) return;
        std::memcpy(p_, b, n);
        p_ += n;
    }
    void raw(std::span<const std::uint8_t> b) { raw(b.data(), b.size()); }
    void raw(std::string_view s) { raw(s.data(), s.size()); }
    std::uint8_t* position() const { return p_; }

private:
    std::uint8_t* p_;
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

// A record without fields. (A plain `!Record<T> || ...` would still form
// T::fields() for an enum and fail.)
template <typename T>
constexpr bool empty_record() {
    if constexpr (Record<T>)
        return std::tuple_size_v<decltype(T::fields())> == 0;
    else
        return false;
}

}  // namespace detail

template <typename T>
struct Wire;  // specialised below for every kind of encodable type

// Wire<T>::kMax, or kUnbounded for a Wire defined elsewhere without one: such
// a type is always sized first, which is right for any type.
template <typename T>
constexpr std::size_t max_size() {
    if constexpr (requires { Wire<T>::kMax; })
        return Wire<T>::kMax;
    else
        return kUnbounded;
}

// ------------------------------------------------------------ wire of types

template <>
struct Wire<bool> {
    static constexpr std::size_t kMax = 1;
    static constexpr std::size_t size(bool) { return 1; }
    static void put(Writer& w, bool v) { w.boolean(v); }
    static bool get(Reader& r, bool& v) { return r.boolean(v); }
    static void show(std::string& s, bool v) { s += v ? "true" : "false"; }
};

template <>
struct Wire<std::uint8_t> {
    static constexpr std::size_t kMax = 1;
    static constexpr std::size_t size(std::uint8_t) { return 1; }
    static void put(Writer& w, std::uint8_t v) { w.u8(v); }
    static bool get(Reader& r, std::uint8_t& v) { return r.u8(v); }
    static void show(std::string& s, std::uint8_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::uint16_t> {
    static constexpr std::size_t kMax = varint_size(UINT16_MAX);
    static constexpr std::size_t size(std::uint16_t v) { return varint_size(v); }
    static void put(Writer& w, std::uint16_t v) { w.varint(v); }
    static bool get(Reader& r, std::uint16_t& v) { return r.varint16(v); }
    static void show(std::string& s, std::uint16_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::uint32_t> {
    static constexpr std::size_t kMax = kMaxVarint32;
    static constexpr std::size_t size(std::uint32_t v) { return varint_size(v); }
    static void put(Writer& w, std::uint32_t v) { w.varint(v); }
    static bool get(Reader& r, std::uint32_t& v) { return r.varint32(v); }
    static void show(std::string& s, std::uint32_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::uint64_t> {
    static constexpr std::size_t kMax = varint_size(UINT64_MAX);
    static constexpr std::size_t size(std::uint64_t v) { return varint_size(v); }
    static void put(Writer& w, std::uint64_t v) { w.varint(v); }
    static bool get(Reader& r, std::uint64_t& v) { return r.varint64(v); }
    static void show(std::string& s, std::uint64_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::int16_t> {
    static constexpr std::size_t kMax = varint_size(UINT16_MAX);
    static constexpr std::size_t size(std::int16_t v) { return varint_size(zigzag(v) & 0xFFFFu); }
    static void put(Writer& w, std::int16_t v) { w.zigzag16(v); }
    static bool get(Reader& r, std::int16_t& v) { return r.zigzag16(v); }
    static void show(std::string& s, std::int16_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::int32_t> {
    static constexpr std::size_t kMax = kMaxVarint32;
    static constexpr std::size_t size(std::int32_t v) { return varint_size(zigzag(v)); }
    static void put(Writer& w, std::int32_t v) { w.zigzag32(v); }
    static bool get(Reader& r, std::int32_t& v) { return r.zigzag32(v); }
    static void show(std::string& s, std::int32_t v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<float> {
    static constexpr std::size_t kMax = 4;
    static constexpr std::size_t size(float) { return 4; }
    static void put(Writer& w, float v) { w.f32(v); }
    static bool get(Reader& r, float& v) { return r.f32(v); }
    static void show(std::string& s, float v) { fmt::format_to(std::back_inserter(s), "{}", v); }
};

template <>
struct Wire<std::string> {
    static constexpr std::size_t kMax = kUnbounded;
    static std::size_t size(const std::string& v) { return varint_size(v.size()) + v.size(); }
    static void put(Writer& w, const std::string& v) {
        w.varint(v.size());
        w.raw(std::string_view(v));
    }
    static bool get(Reader& r, std::string& v) {
        std::uint64_t n = 0;
        std::span<const std::uint8_t> b;
        if (!r.count(n) || !r.take(n, b)) return false;
        if (!ravlon_grund::tecken::is_valid(b)) return r.fail(CodecReason::BadUtf8);
        v.assign(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
    }
    static void show(std::string& s, const std::string& v) { show_quoted(s, v); }
};

// A byte sequence: count, then the bytes. Its debug form gives only its size:
// pictures and cursor images do not belong in a log line.
template <>
struct Wire<Bytes> {
    static constexpr std::size_t kMax = kUnbounded;
    static std::size_t size(const Bytes& v) { return varint_size(v.size()) + v.size(); }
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
    static constexpr std::size_t kMax = N;
    static constexpr std::size_t size(const std::array<std::uint8_t, N>&) { return N; }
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
    static constexpr std::size_t kMax = max_sum(1, max_size<T>());
    static std::size_t size(const std::optional<T>& v) { return 1 + (v ? Wire<T>::size(*v) : 0); }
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
requires(!std::same_as<T, std::uint8_t>) struct Wire<std::vector<T>> {
    static constexpr std::size_t kMax = kUnbounded;
    // Every element must take at least one byte, or a hostile count could
    // spin without consuming input.
    static_assert(!detail::empty_record<T>(), "a sequence of empty records");
    static std::size_t size(const std::vector<T>& v) {
        std::size_t n = varint_size(v.size());
        for (const T& e : v) n += Wire<T>::size(e);
        return n;
    }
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
    static constexpr std::size_t kMax = kMaxVarint32;
    static constexpr std::size_t size(E v) { return varint_size(static_cast<std::uint32_t>(v)); }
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

// A record: its fields in declaration order, each by its own Wire. The fields
// are walked with one fold per operation, without std::apply's extra layers.
template <Record T>
struct Wire<T> {
    // (A static constexpr copy of the tuple would read better; g++ 12 crashes on it here.)
    using Fields = decltype(T::fields());
    static constexpr std::size_t kCount = std::tuple_size_v<Fields>;
    using Indices = std::make_index_sequence<kCount>;
    template <std::size_t I>
    using At = typename std::tuple_element_t<I, Fields>::type;
    template <std::size_t I>
    static constexpr auto member() {
        return std::get<I>(T::fields()).member;
    }

    template <std::size_t... I>
    static constexpr std::size_t max_of(std::index_sequence<I...>) {
        std::size_t m = 0;
        ((m = max_sum(m, max_size<At<I>>())), ...);
        return m;
    }
    static constexpr std::size_t kMax = max_of(Indices{});

    static std::size_t size(const T& v) { return size_of(v, Indices{}); }
    static void put(Writer& w, const T& v) { put_all(w, v, Indices{}); }
    static bool get(Reader& r, T& v) { return get_all(r, v, Indices{}); }
    // Name, Name(value), or Name { a: 1, b: 2 }.
    static void show(std::string& s, const T& v) {
        s += T::kName;
        if constexpr (kCount > 0) {
            constexpr bool unnamed = std::get<0>(T::fields()).name.empty();
            s += unnamed ? "(" : " { ";
            show_all(s, v, Indices{});
            s += unnamed ? ")" : " }";
        }
    }

private:
    template <std::size_t... I>
    static std::size_t size_of(const T& v, std::index_sequence<I...>) {
        return (std::size_t{0} + ... + Wire<At<I>>::size(v.*(member<I>())));
    }
    template <std::size_t... I>
    static void put_all(Writer& w, const T& v, std::index_sequence<I...>) {
        (Wire<At<I>>::put(w, v.*(member<I>())), ...);
    }
    template <std::size_t... I>
    static bool get_all(Reader& r, T& v, std::index_sequence<I...>) {
        return (Wire<At<I>>::get(r, v.*(member<I>())) && ...);
    }
    template <std::size_t... I>
    static void show_all(std::string& s, const T& v, std::index_sequence<I...>) {
        (show_one<I>(s, v), ...);
    }
    template <std::size_t I>
    static void show_one(std::string& s, const T& v) {
        constexpr auto fd = std::get<I>(T::fields());
        if constexpr (I > 0) s += ", ";
        if constexpr (!fd.name.empty()) {
            s += fd.name;
            s += ": ";
        }
        if constexpr (fd.secret)
            s += ravlon_grund::log::hidden(detail::secret_size(v.*(fd.member)));
        else
            Wire<At<I>>::show(s, v.*(fd.member));
    }
};

// An enum with content: the variant index is the wire index. Alternatives are
// reached by one fold over the indices rather than std::visit, whose dispatch
// tables cost more to compile than the few compares they save.
template <typename... A>
struct Wire<std::variant<A...>> {
    using V = std::variant<A...>;
    using Indices = std::index_sequence_for<A...>;
    // The index is bounded as a full u32: a valueless variant writes its npos.
    static constexpr std::size_t kMax = max_sum(kMaxVarint32, std::max({max_size<A>()...}));

    static std::size_t size(const V& v) {
        return varint_size(v.index()) + on_active(
                                            v, [](const auto& a) { return wire_of(a).size(a); }, Indices{});
    }
    static void put(Writer& w, const V& v) {
        w.varint(static_cast<std::uint32_t>(v.index()));
        on_active(
            v, [&](const auto& a) { return (wire_of(a).put(w, a), 0); }, Indices{});
    }
    static bool get(Reader& r, V& v) {
        std::uint32_t i = 0;
        if (!r.varint32(i)) return false;
        if (i >= sizeof...(A)) return r.fail(CodecReason::Rejected);
        return get_at(r, v, i, Indices{});
    }
    static void show(std::string& s, const V& v) {
        on_active(
            v, [&](const auto& a) { return (wire_of(a).show(s, a), 0); }, Indices{});
    }

private:
    template <typename X>
    static Wire<X> wire_of(const X&) {
        return {};
    }
    // Calls f on the active alternative; a valueless variant gives 0.
    template <typename F, std::size_t... I>
    static std::size_t on_active(const V& v, F&& f, std::index_sequence<I...>) {
        std::size_t out = 0;
        (void)((v.index() == I && (out = static_cast<std::size_t>(f(*std::get_if<I>(&v))), true)) || ...);
        return out;
    }
    template <std::size_t... I>
    static bool get_at(Reader& r, V& v, std::uint32_t i, std::index_sequence<I...>) {
        bool ok = false;
        (void)((I == i && (ok = Wire<std::variant_alternative_t<I, V>>::get(r, v.template emplace<I>()), true)) || ...);
        return ok;
    }
};

// ------------------------------------------------------------ entry points

template <Encodable T>
std::size_t encoded_size(const T& value) {
    return Wire<T>::size(value);
}

// A type whose bound is at most this is written in one pass into room of its
// bound, then cut to what was written, rather than sized first: for an input
// event the sizing walk costs more than the writing.
inline constexpr std::size_t kOnePassMax = 64;

namespace detail {
// Everything here is inlined (flatten), so the room's constant size reaches
// the vector's growth code: it clears kMax bytes with a few stores instead of
// calling memset, and the whole write is free of calls.
template <Encodable T>
[[gnu::flatten]] std::size_t encode_small(const T& value, Bytes& out, std::size_t at) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
    out.insert(out.end(), Wire<T>::kMax, std::uint8_t{0});
    Writer w(out.data() + at);
    Wire<T>::put(w, value);
    const auto n = static_cast<std::size_t>(w.position() - (out.data() + at));
    assert(n <= Wire<T>::kMax && "put() wrote past the type's bound");
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at + n), out.end());
    return n;
}
}  // namespace detail

template <Encodable T>
std::size_t detail::encode_at(const T& value, Bytes& out, std::size_t at, std::size_t limit) {
    if constexpr (max_size<T>() <= kOnePassMax) {
        if (max_size<T>() <= limit) {
            return detail::encode_small(value, out, at);
        }
    }
    const std::size_t n = Wire<T>::size(value);
    if (n > limit) return n;
    // Only bytes beyond the old size are cleared first, so a kept buffer
    // that has held a message as large costs nothing here.
    out.resize(at + n);
    Writer w(out.data() + at);
    Wire<T>::put(w, value);
    assert(w.position() == out.data() + out.size() && "size() and put() disagree");
    return n;
}

template <Encodable T>
Decoded<T> decode(std::span<const std::uint8_t> in) {
    Reader r(in);
    T value{};
    if (!Wire<T>::get(r, value)) return tl::unexpected(CodecError{CodecError::Kind::Decode, r.error()});
    return value;
}

template <Encodable T>
std::string debug_form(const T& value) {
    std::string s;
    Wire<T>::show(s, value);
    return s;
}

}  // namespace ravlon_proto::proto

// The four entry points for one type; used once per type in src/instanser.cpp.
#define RAVLON_WIRE_INSTANCE(...)                                                                \
    template std::size_t ravlon_proto::proto::encoded_size<__VA_ARGS__>(const __VA_ARGS__&);     \
    template std::size_t ravlon_proto::proto::detail::encode_at<__VA_ARGS__>(                    \
        const __VA_ARGS__&, ravlon_proto::proto::Bytes&, std::size_t, std::size_t);              \
    template ravlon_proto::proto::Decoded<__VA_ARGS__> ravlon_proto::proto::decode<__VA_ARGS__>( \
        std::span<const std::uint8_t>);                                                          \
    template std::string ravlon_proto::proto::debug_form<__VA_ARGS__>(const __VA_ARGS__&)
