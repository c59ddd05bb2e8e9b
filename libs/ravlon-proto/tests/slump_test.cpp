// Random bytes into every decoder: a fixed seed and a fixed count, so a
// failure repeats. Under the sanitizer build this finds reads past the end,
// leaks and undefined behaviour.

#include <gtest/gtest.h>

#include <random>

#include "ravlon_proto/meddelanden.hpp"

namespace proto = ravlon_proto::proto;
using proto::Bytes;

namespace {

// Whatever decodes re-encodes to a form that decodes to the same encoding.
template <typename T>
void decode_any(const Bytes& in) {
    auto d = proto::decode<T>(in);
    if (!d) {
        EXPECT_EQ(d.error().kind, proto::CodecError::Kind::Decode);
        return;
    }
    const Bytes again = proto::encode(*d);
    auto d2 = proto::decode<T>(again);
    ASSERT_TRUE(d2);
    EXPECT_EQ(proto::encode(*d2), again);
    EXPECT_FALSE(proto::debug_form(*d).empty());
}

void decode_all(const Bytes& in) {
    decode_any<proto::ControlMessage>(in);
    decode_any<proto::GuestMessage>(in);
    decode_any<proto::InputEvent>(in);
    decode_any<proto::CursorUpdate>(in);
    decode_any<proto::FileMessage>(in);
    decode_any<proto::TileFrame>(in);
    decode_any<proto::ClipboardMessage>(in);
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> s;
    s.push_back(proto::encode(proto::ControlMessage{proto::control::Introduce{"Kim", "Q", "ärende 7"}}));
    s.push_back(proto::encode(proto::GuestMessage{
        proto::guest::Monitors{{proto::MonitorInfo{0, "Skärm 1", 1920, 1080, -1920, 0, 100, true}}, 0}}));
    s.push_back(proto::encode(proto::FileMessage{proto::file::Offer{{3}, "a.txt", 10, {}}}));
    s.push_back(proto::encode(proto::TileFrame{
        0, 1, 2, true, 256, 128, {proto::Tile{0, 0, 128, 128, proto::TileEncoding::WebpLossy, Bytes(20, 9)}}}));
    s.push_back(
        proto::encode(proto::GuestMessage{proto::guest::Cursor{proto::cursor::Shape{1, 1, 0, 0, Bytes(4, 1)}}}));
    s.push_back(proto::encode(proto::InputEvent{proto::input::MouseButton{proto::PointerButton::Back, true, {}}}));
    return s;
}

TEST(RandomDecode, FixedSeedFindsNoFault) {
    std::mt19937_64 rng(0x5241564CULL);
    const auto pool = seeds();
    constexpr int kRounds = 20000;
    for (int i = 0; i < kRounds; ++i) {
        Bytes in;
        if (i % 2 == 0) {
            // Pure noise, short, with a bias to small bytes so that indices
            // and counts land in range now and then.
            in.resize(rng() % 40);
            for (auto& b : in) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : rng() % 24);
        } else {
            // A valid message with a few bytes changed, cut or added.
            in = pool[rng() % pool.size()];
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !in.empty(); ++e) {
                const std::size_t at = rng() % in.size();
                switch (rng() % 3) {
                    case 0: in[at] = static_cast<std::uint8_t>(rng()); break;
                    case 1: in.resize(at); break;
                    default: in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
                }
            }
        }
        decode_all(in);
        if (HasFatalFailure() || HasNonfatalFailure()) {
            ADD_FAILURE() << "round " << i;
            return;
        }
    }
}

}  // namespace
