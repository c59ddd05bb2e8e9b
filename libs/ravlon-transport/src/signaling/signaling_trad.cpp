#include "signaling_trad.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_transport/signaling/signaling.hpp"

namespace ravlon_transport::signaling::detail {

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

namespace {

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

    bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
        }
        // The text the lexer stopped in may be the start of a key or a
        // password: only punctuation and the literals' letters are shown.
        const std::string read = fmt::format("; last read: '{}'", last_token);
        const bool harmless = std::all_of(last_token.begin(), last_token.end(), [](char c) {
            return std::string_view("{}[]:,aeflnrstu").find(c) != std::string_view::npos;
        });
        if (auto at = what.find(read); at != std::string::npos && !harmless)
            what.replace(at, read.size(), "; last read: " + ravlon_grund::log::hidden(last_token.size()));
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

}  // namespace

tl::expected<Node, ReadError> read_tree(std::string_view text) {
    const char* last = text.data();
    Builder builder(text.data(), &last);
    CountingIt first{text.data(), &last};
    CountingIt end{text.data() + text.size(), &last};
    const bool ok = nlohmann::json::sax_parse(first, end, &builder, nlohmann::json::input_format_t::json, true, false);
    if (auto e = builder.take_error(); e || !ok) {
        if (!e) e = ReadError{"syntax error", static_cast<std::size_t>(last - text.data())};
        return tl::unexpected(std::move(*e));
    }
    return std::move(builder.root());
}

}  // namespace ravlon_transport::signaling::detail
