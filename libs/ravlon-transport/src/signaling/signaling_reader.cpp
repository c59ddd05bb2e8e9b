// The strict reader of server messages. nlohmann-json's event interface
// builds a small tree that keeps what the library's own tree would lose:
// duplicate members, the form a number was written in, and where each value
// ended. The member tables then take the values by name.

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "ravlon_grund/tecken.hpp"
#include "ravlon_transport/signaling/signaling.hpp"
#include "signaling_members.hpp"

namespace ravlon_transport::signaling {

namespace {

using detail::Table;

// ---------------------------------------------------------------------------
// The tree.

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

struct Num {
    Kind kind;
    std::uint64_t bits;  // the unsigned value, the signed value's bits, or the double's bits
};

struct Node {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::size_t pos = 0;      // offset where the value ended
    std::size_t key_pos = 0;  // offset where its member name ended
    std::string key;
    std::string text;  // a string's value, or a float's literal
    std::vector<Node> kids;
    // The elements of an array while all of them are numbers: byte arrays
    // stay small this way.
    std::vector<Num> packed;
};

Node from_num(const Num& n, std::size_t pos) {
    Node node;
    node.kind = n.kind;
    node.pos = pos;
    if (n.kind == Kind::Unsigned) node.u = n.bits;
    if (n.kind == Kind::Signed) std::memcpy(&node.i, &n.bits, sizeof node.i);
    if (n.kind == Kind::Float) {
        double d;
        std::memcpy(&d, &n.bits, sizeof d);
        node.text = fmt::format("{}", d);
    }
    return node;
}

// Every member name that any message lists; values of other members are
// checked for syntax and depth but not kept.
constexpr std::array<std::string_view, 24> kKnownNames = {"type",
                                                          "protocol_version",
                                                          "server_version",
                                                          "min_client_version",
                                                          "session",
                                                          "code",
                                                          "expires_in_secs",
                                                          "operator_name",
                                                          "reconnect_key",
                                                          "ice_servers",
                                                          "signal",
                                                          "reason",
                                                          "message",
                                                          "sdp",
                                                          "pake",
                                                          "auth",
                                                          "candidate",
                                                          "sdp_mid",
                                                          "sdp_mline_index",
                                                          "urls",
                                                          "username",
                                                          "credential",
                                                          "nonce",
                                                          "mac"};

// How many values a known member may hold, itself and everything inside it
// counted. A frame is at most 1 MiB, but a kept value costs far more than its
// few bytes of text, so each member is bounded as it is read and the frame is
// refused at the first value beyond its bound: memory stays within a small
// multiple of the frame whatever its shape. Byte arrays get far more than the
// 33, 16 and 32 bytes any sender makes, so that a wrong length still reaches
// the check that names it.
constexpr std::size_t kMaxByteArrayValues = 1 + 1024;
constexpr std::size_t kMaxUrlsValues = 1 + 64;
constexpr std::size_t kMaxStructValues = 8192;  // ice_servers, auth
constexpr std::size_t kMaxScalarValues = 16;    // room for a wrong type to be named
// An SDP of ours or the technician's is a few KiB.
constexpr std::size_t kMaxSdpBytes = 256 * 1024;
// Each known name is kept at most twice per object: the second is enough to
// report it as a duplicate.
constexpr std::size_t kMaxSameName = 2;

std::size_t value_limit(std::string_view key) {
    if (key == "pake" || key == "nonce" || key == "mac") return kMaxByteArrayValues;
    if (key == "urls") return kMaxUrlsValues;
    if (key == "ice_servers" || key == "auth") return kMaxStructValues;
    return kMaxScalarValues;
}

// An input iterator that records how far the JSON lexer has read.
struct CountingIt {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    const char** last = nullptr;

    reference operator*() const { return *p; }
    CountingIt& operator++() {
        ++p;
        *last = p;
        return *this;
    }
    CountingIt operator++(int) {
        CountingIt old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIt& o) const { return p == o.p; }
    bool operator!=(const CountingIt& o) const { return p != o.p; }
};

struct ReadError {
    std::string text;
    std::size_t pos;
};

class Builder {
public:
    using json = nlohmann::json;

    Builder(const char* base, const char** last) : base_(base), last_(last) {}

    bool null() {
        return scalar(Kind::Null, [](Node&) {});
    }
    bool boolean(bool v) {
        return scalar(Kind::Bool, [&](Node& n) { n.boolean = v; });
    }
    bool number_integer(json::number_integer_t v) {
        return number(Kind::Signed, static_cast<std::uint64_t>(v), [&](Node& n) { n.i = v; });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return number(Kind::Unsigned, v, [&](Node& n) { n.u = v; });
    }
    bool number_float(json::number_float_t v, const json::string_t& literal) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return number(Kind::Float, bits, [&](Node& n) { n.text = literal; });
    }
    bool string(json::string_t& v) {
        if (v.size() > kMaxSdpBytes && skip_depth_ == 0 && !skip_next_ && pending_key_ == "sdp")
            return fail(fmt::format("field `sdp` is longer than {} bytes", kMaxSdpBytes));
        return scalar(Kind::String, [&](Node& n) { n.text = std::move(v); });
    }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Kind::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        if (skip_depth_ > 0) return true;
        const bool known = std::find(kKnownNames.begin(), kKnownNames.end(), k) != kKnownNames.end();
        if (!known || seen_in_object(k) >= kMaxSameName) {
            skip_next_ = true;
            return true;
        }
        pending_key_ = std::move(k);
        pending_key_pos_ = offset();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
        }
        error_ = ReadError{std::move(what), std::string::npos};
        return false;
    }

    std::optional<ReadError> take_error() { return std::move(error_); }
    Node& root() { return root_; }

private:
    std::size_t offset() const { return static_cast<std::size_t>(*last_ - base_); }

    bool fail(std::string text) {
        error_ = ReadError{std::move(text), offset()};
        return false;
    }

    std::size_t seen_in_object(std::string_view k) const {
        if (stack_.empty()) return 0;
        const auto& kids = stack_.back()->kids;
        return static_cast<std::size_t>(
            std::count_if(kids.begin(), kids.end(), [&](const Node& n) { return n.key == k; }));
    }

    // One more kept value, charged to every member it lies in.
    bool charge() {
        for (Bound& b : bounds_) {
            if (b.left == 0) return fail(fmt::format("field `{}` holds more than {} values", b.key, b.limit - 1));
            --b.left;
        }
        return true;
    }

    // Where the next value goes, or null when it is skipped; an error is left
    // in error_ when it is one too many.
    Node* place() {
        if (skip_depth_ > 0) return nullptr;
        if (skip_next_) {
            skip_next_ = false;
            return nullptr;
        }
        if (stack_.empty()) {
            have_root_ = true;
            return &root_;
        }
        Node& parent = *stack_.back();
        if (parent.kind == Kind::Array && !parent.packed.empty()) unpack(parent);
        parent.kids.emplace_back();
        Node& n = parent.kids.back();
        if (parent.kind == Kind::Object) {
            n.key = std::move(pending_key_);
            n.key_pos = pending_key_pos_;
            const std::size_t limit = value_limit(n.key);
            bounds_.push_back(Bound{n.key, limit, limit, stack_.size()});
        }
        if (!charge()) return nullptr;
        return &n;
    }

    // The member whose value just ended no longer bounds what follows.
    void member_ended() {
        if (!bounds_.empty() && bounds_.back().depth == stack_.size()) bounds_.pop_back();
    }

    void unpack(Node& array) {
        array.kids.reserve(array.packed.size() + 1);
        for (const Num& n : array.packed) array.kids.push_back(from_num(n, array_pos_hint_));
        array.packed.clear();
        array.packed.shrink_to_fit();
    }

    template <typename F>
    bool scalar(Kind kind, F&& fill) {
        Node* n = place();
        if (error_) return false;
        if (n) {
            n->kind = kind;
            fill(*n);
            n->pos = offset();
            member_ended();
        }
        return true;
    }

    template <typename F>
    bool number(Kind kind, std::uint64_t bits, F&& fill) {
        if (skip_depth_ == 0 && !skip_next_ && !stack_.empty()) {
            Node& parent = *stack_.back();
            if (parent.kind == Kind::Array && parent.kids.empty()) {
                if (!charge()) return false;
                parent.packed.push_back(Num{kind, bits});
                array_pos_hint_ = offset();
                return true;
            }
        }
        return scalar(kind, std::forward<F>(fill));
    }

    bool open(Kind kind) {
        if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        Node* n = place();
        if (error_) return false;
        if (!n) {
            skip_depth_ = 1;
            return true;
        }
        n->kind = kind;
        stack_.push_back(n);
        return true;
    }

    bool close() {
        --depth_;
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        stack_.back()->pos = offset();
        stack_.pop_back();
        member_ended();
        return true;
    }

    const char* base_;
    const char** last_;
    Node root_;
    bool have_root_ = false;
    std::vector<Node*> stack_;
    std::size_t depth_ = 0;
    std::size_t skip_depth_ = 0;
    bool skip_next_ = false;
    std::string pending_key_;
    std::size_t pending_key_pos_ = 0;
    std::size_t array_pos_hint_ = 0;
    std::optional<ReadError> error_;
    struct Bound {
        std::string key;
        std::size_t limit;
        std::size_t left;
        std::size_t depth;  // the open containers above the member
    };
    std::vector<Bound> bounds_;
};

// ---------------------------------------------------------------------------
// Values.

using Status = std::optional<ReadError>;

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

ReadError wrong_type(const Node& n, std::string_view expected) {
    return ReadError{fmt::format("invalid type: {}, expected {}", found(n), expected), n.pos};
}

std::string quoted_names(auto names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

std::string cut(std::string_view s) { return std::string(s.substr(0, 64)) + (s.size() > 64 ? "…" : ""); }

std::size_t element_count(const Node& array) { return array.packed.empty() ? array.kids.size() : array.packed.size(); }

const Node& element(const Node& array, std::size_t i, Node& scratch) {
    if (array.packed.empty()) return array.kids[i];
    scratch = from_num(array.packed[i], array.pos);
    return scratch;
}

template <typename S>
Status read_object(const Node& n, S& out, std::string_view what);

Status read_value(const Node& n, std::string& out) {
    if (n.kind != Kind::String) return wrong_type(n, "a string");
    out = n.text;
    return {};
}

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

Status read_value(const Node& n, FingerprintAuth& out) { return read_object(n, out, "struct FingerprintAuth"); }
Status read_value(const Node& n, IceServer& out) { return read_object(n, out, "struct IceServer"); }

// The member of `obj` named `name`: null when absent, an error when it occurs twice.
tl::expected<const Node*, ReadError> find_member(const Node& obj, std::string_view name) {
    const Node* hit = nullptr;
    for (const Node& kid : obj.kids) {
        if (kid.key != name) continue;
        if (hit) return tl::unexpected(ReadError{fmt::format("duplicate field `{}`", name), kid.key_pos});
        hit = &kid;
    }
    return hit;
}

template <typename S>
Status read_members(const Node& obj, S& out) {
    Status status;
    std::apply(
        [&](const auto&... m) {
            auto one = [&](const auto& mem) {
                if (status) return;
                auto& field = out.*(mem.ptr);
                using T = std::remove_cvref_t<decltype(field)>;
                auto hit = find_member(obj, mem.name);
                if (!hit) {
                    status = hit.error();
                    return;
                }
                const Node* node = *hit;
                if constexpr (detail::is_optional<T>::value) {
                    if (!node || node->kind == Kind::Null) {
                        field.reset();
                        return;
                    }
                    typename T::value_type v{};
                    status = read_value(*node, v);
                    if (!status) field = std::move(v);
                } else {
                    if (!node) {
                        status = ReadError{fmt::format("missing field `{}`", mem.name), obj.pos};
                        return;
                    }
                    status = read_value(*node, field);
                    if constexpr (std::is_same_v<T, std::string>)
                        if (!status && (mem.flags & member::Token) && !field.empty() && !is_token(field))
                            status =
                                ReadError{fmt::format("field `{}` is not a token of 1 to {} visible ASCII characters",
                                                      mem.name, kMaxTokenBytes),
                                          node->pos};
                }
            };
            (void)one;
            (one(m), ...);
        },
        Table<S>::members());
    return status;
}

template <typename S>
Status read_object(const Node& n, S& out, std::string_view what) {
    if (n.kind != Kind::Object) return wrong_type(n, what);
    return read_members(n, out);
}

// Reads the kind named by the member `tag` of `obj` from the alternatives of
// the variant `V`.
template <typename V, typename Each>
Status read_tagged(const Node& obj, std::string_view tag, V& out, Each&& each) {
    auto hit = find_member(obj, tag);
    if (!hit) return hit.error();
    const Node* t = *hit;
    if (!t) return ReadError{fmt::format("missing field `{}`", tag), obj.pos};
    if (t->kind != Kind::String) return wrong_type(*t, "a string");

    Status status;
    bool matched = false;
    std::vector<std::string_view> names;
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

bool is_token(std::string_view text) {
    if (text.empty() || text.size() > kMaxTokenBytes) return false;
    return std::all_of(text.begin(), text.end(), ravlon_grund::tecken::is_token_char);
}

tl::expected<ServerMessage, std::string> parse_server_message(std::string_view text) {
    const char* last = text.data();
    Builder builder(text.data(), &last);
    CountingIt first{text.data(), &last};
    CountingIt end{text.data() + text.size(), &last};
    const bool ok = nlohmann::json::sax_parse(first, end, &builder, nlohmann::json::input_format_t::json, true, false);
    if (auto e = builder.take_error(); e || !ok) {
        if (!e) e = ReadError{"syntax error", static_cast<std::size_t>(last - text.data())};
        if (e->pos == std::string::npos) return tl::unexpected(std::move(e->text));  // carries its own position
        auto [line, column] = line_column(text, e->pos);
        return tl::unexpected(fmt::format("{} at line {}, column {}", e->text, line, column));
    }

    const Node& root = builder.root();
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
