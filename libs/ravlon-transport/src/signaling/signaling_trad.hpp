#pragma once
// Namespace ravlon_transport::signaling::detail. The tree the strict reader
// builds from a server message with nlohmann-json's event interface: it keeps
// what the library's own tree would lose, duplicate members, the form a
// number was written in, and where each value ended.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ravlon_transport::signaling::detail {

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
struct ReadError {
    std::string text;
    std::size_t pos;
};

Node from_num(const Num& n, std::size_t pos);

// The tree of `text`, known members only, each bounded as it is read. An
// error's `pos` is the offset it belongs to, or npos when its text already
// says where.
tl::expected<Node, ReadError> read_tree(std::string_view text);

}  // namespace ravlon_transport::signaling::detail
