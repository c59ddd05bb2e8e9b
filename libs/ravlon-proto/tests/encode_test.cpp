// The two ways of writing a message give the same bytes: small messages are
// written in one pass into room of their largest size, the others are sized
// first. Both must also leave a kept buffer exactly as a new one would be.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_proto/wire.hpp"

namespace proto = ravlon_proto::proto;
using proto::Bytes;

namespace {

// Input events are the hot small message; losing the one-pass path would
// make them several times slower without failing anything else.
static_assert(proto::Wire<proto::InputEvent>::kMax <= proto::kOnePassMax);
static_assert(proto::Wire<proto::TileFrame>::kMax == proto::kUnbounded);

constexpr auto i16min = std::numeric_limits<std::int16_t>::min();
constexpr auto f32max = std::numeric_limits<float>::max();

// One row: the value's encoded size, its bound, and its bytes both ways.
struct Widest {
    const char* name;
    std::function<std::size_t()> size;
    std::size_t bound;
    std::function<Bytes()> one_pass;
    std::function<Bytes()> sized_first;
};

template <typename T>
Widest row(const char* name, T v) {
    // A limit below the bound sends the value down the sizing path.
    return Widest{name, [v] { return proto::encoded_size(v); }, proto::Wire<T>::kMax,
                  [v] {
                      Bytes out;
                      proto::detail::encode_at(v, out, 0, SIZE_MAX);
                      return out;
                  },
                  [v] {
                      Bytes out;
                      proto::detail::encode_at(v, out, 0, proto::encoded_size(v));
                      return out;
                  }};
}

const Widest kWidest[] = {
    row<std::uint16_t>("u16_max", UINT16_MAX),
    row<std::uint32_t>("u32_max", UINT32_MAX),
    row<std::uint64_t>("u64_max", UINT64_MAX),
    row<std::int16_t>("i16_min", i16min),
    row<std::int32_t>("i32_min", std::numeric_limits<std::int32_t>::min()),
    row<proto::InputEvent>("scroll_widest", proto::input::MouseScroll{i16min, i16min, {f32max, -f32max}}),
    row<proto::InputEvent>("button_last", proto::input::MouseButton{proto::PointerButton::Forward, true, {1, 1}}),
    row<proto::InputEvent>("key_widest", proto::input::Key{{UINT16_MAX, true, true}}),
    row<proto::InputEvent>("release_all", proto::input::ReleaseAll{}),
    row<proto::TransferId>("transfer_max", proto::TransferId{UINT64_MAX}),
};

class WidestValues : public ::testing::TestWithParam<Widest> {};

TEST_P(WidestValues, StayWithinTheBoundAndEncodeAlikeBothWays) {
    const auto& r = GetParam();
    EXPECT_LE(r.size(), r.bound);
    const Bytes a = r.one_pass();
    EXPECT_EQ(a.size(), r.size());
    EXPECT_EQ(a, r.sized_first());
}

INSTANTIATE_TEST_SUITE_P(Table, WidestValues, ::testing::ValuesIn(kWidest),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// What a kept buffer held before: nothing, less, or more than the message.
const std::size_t kHeld[] = {0, 3, 200};

Bytes held(std::size_t n) { return Bytes(n, 0xAB); }

TEST(KeptBuffer, ReplacingGivesTheBytesOfANewBuffer) {
    const proto::InputEvent small = proto::input::MouseScroll{-3, 2, {0.5f, 0.5f}};
    const proto::GuestMessage large = proto::guest::Notice{std::string(40, 'x')};
    for (std::size_t n : kHeld) {
        Bytes out = held(n);
        proto::encode_into(small, out);
        EXPECT_EQ(out, proto::encode(small)) << "held " << n;
        out = held(n);
        ASSERT_TRUE(proto::encode_for_data_channel(small, out));
        EXPECT_EQ(out, proto::encode(small)) << "held " << n;
        out = held(n);
        ASSERT_TRUE(proto::encode_for_data_channel(large, out));
        EXPECT_EQ(out, proto::encode(large)) << "held " << n;
    }
}

TEST(KeptBuffer, AppendingKeepsWhatWasThere) {
    const proto::InputEvent small = proto::input::Key{{0x1C, true, false}};
    for (std::size_t n : kHeld) {
        Bytes out = held(n);
        proto::encode(small, out);
        Bytes want = held(n);
        const Bytes msg = proto::encode(small);
        want.insert(want.end(), msg.begin(), msg.end());
        EXPECT_EQ(out, want) << "held " << n;
    }
}

}  // namespace
