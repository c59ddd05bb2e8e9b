// The strict reader of server messages. nlohmann-json's event interface
// builds a small tree that keeps what the library's own tree would lose:
// duplicate members, the form a number was written in, and where each value
// ended. The member tables then take the values by name.

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "signaling_members.hpp"
#include "signaling_trad.hpp"

namespace ravlon_transport::signaling {

namespace {

using detail::from_num;
using detail::Kind;
using detail::Node;
using detail::ReadError;
using detail::Table;

// ---------------------------------------------------------------------------
// Values.

using Status = std::optional<ReadError>;

// Describes a value for an error message: null, booleans and integers are shown with their value,
// a float with at most the first 40 characters of its written form, and strings, sequences and
// maps by kind only. The final return covers a kind outside the listed cases.
std::string found(const Node& n) {
    switch (n.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
        case Kind::Unsigned: return fmt::format("integer `{}`", n.u);
        case Kind::Signed: return fmt::format("integer `{}`", n.i);
        case Kind::Float: return fmt::format("floating point `{}`", n.text.substr(0, 40));
        case Kind::String: return "a string";
        case Kind::Array: return "a sequence";
        case Kind::Object: return "a map";
    }
    return "a value";
}

// The same for a secret member's value: what it is, not what it says.
std::string found_hidden(const Node& n) {
    // Booleans lose their value, and numbers are shown only through their length (the digit count
    // of the integer, the written length of the float). The other kinds already show no content in
    // `found`, so they fall back to it.
    switch (n.kind) {
        case Kind::Bool: return "a boolean";
        case Kind::Unsigned:
            return fmt::format("integer {}", ravlon_grund::log::hidden(fmt::formatted_size("{}", n.u)));
        case Kind::Signed: return fmt::format("integer {}", ravlon_grund::log::hidden(fmt::formatted_size("{}", n.i)));
        case Kind::Float: return fmt::format("floating point {}", ravlon_grund::log::hidden(n.text.size()));
        default: return found(n);
    }
}

// A secret member's error keeps the value out of the text.
ReadError hide_value(ReadError e, const Node& n) {
    // Replaces the first occurrence of `found(n)` in the message with the hidden form. This works
    // for `wrong_type` and the unsigned range error because both embed `found(n)`; a message that
    // does not contain it is returned unchanged.
    const std::string shown = found(n);
    if (auto at = e.text.find(shown); at != std::string::npos) e.text.replace(at, shown.size(), found_hidden(n));
    return e;
}

// The position is the node's own, so `parse_server_message` turns it into a line and column inside
// the value.
ReadError wrong_type(const Node& n, std::string_view expected) {
    return ReadError{fmt::format("invalid type: {}, expected {}", found(n), expected), n.pos};
}

// Joins the names as backticked items separated by ", ". For example, {"a","b"} gives "`a`, `b`",
// and an empty list gives "".
std::string quoted_names(auto names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Keeps at most the first 64 bytes of the text and adds an ellipsis only when something was cut
// off.
std::string cut(std::string_view s) { return std::string(s.substr(0, 64)) + (s.size() > 64 ? "…" : ""); }

// A number array may be held packed. A non-empty `packed` wins, and an empty array has both lists
// empty, so its count is 0.
std::size_t element_count(const Node& array) { return array.packed.empty() ? array.kids.size() : array.packed.size(); }

// A packed element is rebuilt into `scratch`, so the returned reference stays valid only until the
// next call with the same scratch. Each loop below reads an element before it fetches the next
// one.
const Node& element(const Node& array, std::size_t i, Node& scratch) {
    if (array.packed.empty()) return array.kids[i];
    scratch = from_num(array.packed[i], array.pos);
    return scratch;
}

template <typename S>
Status read_object(const Node& n, S& out, std::string_view what);
// The tree's types live in another namespace, so argument lookup no longer
// finds these two for the vector's elements: declared ahead.
Status read_value(const Node& n, FingerprintAuth& out);
Status read_value(const Node& n, IceServer& out);

// Copies the string as written. Token rules are applied only by `read_members`, and only to
// members flagged as tokens.
Status read_value(const Node& n, std::string& out) {
    if (n.kind != Kind::String) return wrong_type(n, "a string");
    out = n.text;
    return {};
}

// The type name in messages comes from the size: 1 gives u8, 2 gives u16, anything else gives u32.
// For example, 300 read into a uint8_t fails with "invalid value: integer `300`, expected u8" at
// the number's position.
template <typename U>
requires std::is_unsigned_v<U> &&(!std::is_same_v<U, bool>)Status read_value(const Node& n, U& out) {
    constexpr std::string_view name = sizeof(U) == 1 ? "u8" : sizeof(U) == 2 ? "u16" : "u32";
    // Only a plain unsigned literal counts: the lexer reports a leading "-",
    // a fraction and an exponent as other kinds.
    if (n.kind != Kind::Unsigned) return wrong_type(n, name);
    if (n.u > std::numeric_limits<U>::max()) {
        return ReadError{fmt::format("invalid value: integer `{}`, expected {}", n.u, name), n.pos};
    }
    out = static_cast<U>(n.u);
    return {};
}

// Chosen over the generic vector template because it is not a template. Each element goes through
// the u8 reader, so a bad byte names u8. After a failure, `out` keeps the bytes read so far.
Status read_value(const Node& n, std::vector<std::uint8_t>& out) {
    if (n.kind != Kind::Array) return wrong_type(n, "a sequence of bytes");
    const std::size_t count = element_count(n);
    Node scratch;
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t b = 0;
        if (auto e = read_value(element(n, i, scratch), b)) return e;
        out.push_back(b);
    }
    return {};
}

// The length is checked before any element is read. For example, 31 elements for N = 32 fail at
// the array with "invalid length 31". An element error leaves `out` partly written.
template <std::size_t N>
Status read_value(const Node& n, std::array<std::uint8_t, N>& out) {
    if (n.kind != Kind::Array) return wrong_type(n, fmt::format("an array of {} bytes", N));
    const std::size_t count = element_count(n);
    Node scratch;
    if (count != N) return ReadError{fmt::format("invalid length {}, expected an array of {} bytes", count, N), n.pos};
    for (std::size_t i = 0; i < N; ++i) {
        if (auto e = read_value(element(n, i, scratch), out[i])) return e;
    }
    return {};
}

// The id arrives as a JSON string and is parsed by `parse_u128`, whose error text is kept at the
// string's position.
Status read_value(const Node& n, SessionId& out) {
    if (n.kind != Kind::String) return wrong_type(n, "a string");
    auto v = parse_u128(n.text);
    if (!v) return ReadError{v.error(), n.pos};
    out.value = *v;
    return {};
}

Status read_value(const Node& n, ServerKod& out) {
    if (n.kind != Kind::String) return wrong_type(n, "a string");
    auto v = ravlon_proto::proto::parse_server_code(n.text);
    if (!v) return ReadError{ravlon_proto::proto::session_code_error_display(v.error()), n.pos};
    out = *v;
    return {};
}

// Matches the text against the wire names of codes 0 through 7. On no match, the same eight names
// are gathered into the error, and the unknown text is cut to 64 bytes.
Status read_value(const Node& n, ErrorCode& out) {
    if (n.kind != Kind::String) return wrong_type(n, "a string");
    for (std::size_t i = 0; i < 8; ++i) {
        const auto c = static_cast<ErrorCode>(i);
        if (n.text == wire_name(c)) {
            out = c;
            return {};
        }
    }
    std::array<std::string_view, 8> names;
    for (std::size_t i = 0; i < 8; ++i) names[i] = wire_name(static_cast<ErrorCode>(i));
    return ReadError{fmt::format("unknown variant `{}`, expected one of {}", cut(n.text), quoted_names(names)), n.pos};
}

// Each element is default-constructed, then filled. The first failing element ends the read, with
// the elements before it already in `out`.
template <typename T>
Status read_value(const Node& n, std::vector<T>& out) {
    if (n.kind != Kind::Array) return wrong_type(n, "a sequence");
    const std::size_t count = element_count(n);
    Node scratch;
    out.clear();
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        T v{};
        if (auto e = read_value(element(n, i, scratch), v)) return e;
        out.push_back(std::move(v));
    }
    return {};
}

// The struct name becomes the "expected" part of a type error.
Status read_value(const Node& n, FingerprintAuth& out) { return read_object(n, out, "struct FingerprintAuth"); }
Status read_value(const Node& n, IceServer& out) { return read_object(n, out, "struct IceServer"); }

// The member of `obj` named `name`: null when absent, an error when it occurs twice.
tl::expected<const Node*, ReadError> find_member(const Node& obj, std::string_view name) {
    // Keeps scanning after the first hit so that a second occurrence is caught. That error points
    // at the second key. Only names asked for are looked up, so other members are never examined
    // here.
    const Node* hit = nullptr;
    for (const Node& kid : obj.kids) {
        if (kid.key != name) continue;
        if (hit) return tl::unexpected(ReadError{fmt::format("duplicate field `{}`", name), kid.key_pos});
        hit = &kid;
    }
    return hit;
}

// Visits the table's members in order. Once `status` holds an error, every later member is
// skipped, so only the first error is reported.
template <typename S>
Status read_members(const Node& obj, S& out) {
    Status status;
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& mem) {
                if (status) return;
                // `mem.ptr` is a pointer to a member of `S`, which selects the field to fill.
                auto& field = out.*(mem.ptr);
                using T = std::remove_cvref_t<decltype(field)>;
                auto hit = find_member(obj, mem.name);
                if (!hit) {
                    status = hit.error();
                    return;
                }
                const Node* node = *hit;
                // An absent member and an explicit null both clear the field. Otherwise the value
                // is read into a temporary and assigned only on success.
                if constexpr (detail::is_optional<T>::value) {
                    if (!node || node->kind == Kind::Null) {
                        field.reset();
                        return;
                    }
                    typename T::value_type v{};
                    status = read_value(*node, v);
                    if (!status) field = std::move(v);
                } else {
                    // A missing required member is reported at the enclosing object, since there
                    // is no node of its own.
                    if (!node) {
                        status = ReadError{fmt::format("missing field `{}`", mem.name), obj.pos};
                        return;
                    }
                    status = read_value(*node, field);
                    // The token check runs only after a successful read and skips empty strings,
                    // so an empty token member is accepted.
                    if constexpr (std::is_same_v<T, std::string>)
                        if (!status && (mem.flags & member::Token) && !field.empty() && !is_token(field))
                            status =
                                ReadError{fmt::format("field `{}` is not a token of 1 to {} visible ASCII characters",
                                                      mem.name, kMaxTokenBytes),
                                          node->pos};
                }
                // A node always exists here: the missing, null and duplicate cases returned above,
                // so a duplicate secret error carries only the member's name.
                if (status && (mem.flags & member::Secret)) status = hide_value(std::move(*status), *node);
            };
            (void)one;
            (one(m), ...);
        },
        Table<S>::members());
    return status;
}

template <typename S>
Status read_object(const Node& n, S& out, std::string_view what) {
    // Non-objects are rejected with the struct's description before any member lookup.
    if (n.kind != Kind::Object) return wrong_type(n, what);
    return read_members(n, out);
}

// Reads the kind named by the member `tag` of `obj` from the alternatives of
// the variant `V`.
template <typename V, typename Each>
Status read_tagged(const Node& obj, std::string_view tag, V& out, Each&& each) {
    // The tag must occur exactly once and be a string before any alternative is tried.
    auto hit = find_member(obj, tag);
    if (!hit) return hit.error();
    const Node* t = *hit;
    if (!t) return ReadError{fmt::format("missing field `{}`", tag), obj.pos};
    if (t->kind != Kind::String) return wrong_type(*t, "a string");

    Status status;
    bool matched = false;
    std::vector<std::string_view> names;
    // Visits every alternative of `V` in order. Its wire name is recorded before the match test,
    // so the error lists all of them. The first match is read into a fresh `K` and moved into
    // `out` only if `each` succeeds.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto try_one = [&](auto tag_type) {
            using K = typename decltype(tag_type)::type;
            names.push_back(K::wire);
            if (matched || t->text != K::wire) return;
            matched = true;
            K k{};
            status = each(k);
            if (!status) out = std::move(k);
        };
        (try_one(std::type_identity<std::variant_alternative_t<I, V>>{}), ...);
    }
    (std::make_index_sequence<std::variant_size_v<V>>{});
    if (!matched) {
        return ReadError{fmt::format("unknown variant `{}`, expected one of {}", cut(t->text), quoted_names(names)),
                         t->pos};
    }
    return status;
}

// Takes the "signal" tag and the payload's members from the same object as "type", so a signal
// message is one flat object.
Status read_payload(const Node& obj, SignalPayload& out) {
    return read_tagged(obj, "signal", out.kind, [&](auto& k) { return read_members(obj, k); });
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start};
}

}  // namespace

// A token is 1 to `kMaxTokenBytes` bytes, each passing `is_token_char`.
bool is_token(std::string_view text) {
    if (text.empty() || text.size() > kMaxTokenBytes) return false;
    return std::all_of(text.begin(), text.end(), ravlon_grund::tecken::is_token_char);
}

// Builds the tree first, and turns any error position into a line and column of `text`. The root
// must be an object whose "type" selects the message kind. Kinds that carry a payload read it
// through `read_payload` from that same root, and the others read their members from it.
tl::expected<ServerMessage, std::string> parse_server_message(std::string_view text) {
    auto tree = detail::read_tree(text);
    if (!tree) {
        ReadError& e = tree.error();
        // A position of npos means the text already names where the error is, so nothing is
        // appended.
        if (e.pos == std::string::npos) return tl::unexpected(std::move(e.text));  // carries its own position
        auto [line, column] = line_column(text, e.pos);
        return tl::unexpected(fmt::format("{} at line {}, column {}", e.text, line, column));
    }

    const Node& root = *tree;
    ServerMessage msg;
    Status status;
    if (root.kind != Kind::Object) {
        status = wrong_type(root, "a server message object");
    } else {
        status = read_tagged(root, "type", msg.kind, [&](auto& k) -> Status {
            using K = std::remove_cvref_t<decltype(k)>;
            if constexpr (detail::CarriesPayload<K>) {
                return read_payload(root, k.payload);
            } else {
                return read_members(root, k);
            }
        });
    }
    if (status) {
        auto [line, column] = line_column(text, status->pos);
        return tl::unexpected(fmt::format("{} at line {}, column {}", status->text, line, column));
    }
    return msg;
}

}  // namespace ravlon_transport::signaling
