// One value of every variant of every message type survives encode and decode,
// and the debug forms name what they show and hide what they must.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ravlon_proto/meddelanden.hpp"

namespace proto = ravlon_proto::proto;
using proto::Bytes;

namespace {

// Gives 32 distinct bytes, 0xA0 to 0xBF, so a hash field that is dropped, reordered or zeroed on
// the wire fails the equality check.
std::array<std::uint8_t, 32> sample_hash() {
    std::array<std::uint8_t, 32> h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
    return h;
}

// Each array must hold at least one value of every variant index for round_trips to pass. Other
// tests pick entries by position, such as kInput[1] and kInput[3], so reordering rows changes what
// they check.
const proto::InputEvent kInput[] = {
    proto::input::MouseMove{{0.125f, 0.875f}},
    proto::input::MouseButton{proto::PointerButton::Forward, true, {1.0f, 0.0f}},
    proto::input::MouseScroll{-3, 2, {0.5f, 0.5f}},
    proto::input::Key{{0x4B, true, true}},
    proto::input::ReleaseAll{},
};

// The Shape's 8 bytes of rgba match width 2 × height 1 × 4.
const proto::CursorUpdate kCursor[] = {
    proto::cursor::Moved{0.25f, 0.75f},
    proto::cursor::Shape{2, 1, 1, 0, Bytes(8, 0xEE)},
    proto::cursor::Hidden{},
};

// "hemligt lösenord" is 16 characters but 17 bytes because ö takes two, and its masked debug form
// reports 17. "del två" likewise gives 8.
const proto::ClipboardMessage kClipboard[] = {
    proto::clipboard::Text{"hemligt lösenord"},
    proto::clipboard::Unsupported{},
    proto::clipboard::Del{9, 1, 3, "del två"},
};

// The transfer ids run from 0 to UINT64_MAX, so both ends of the 64-bit range must survive the
// varint.
const proto::FileMessage kFile[] = {
    proto::file::Offer{{7}, "årsrapport.pdf", 123456789, sample_hash()},
    proto::file::Accept{{7}, 4096},
    proto::file::Reject{{7}, proto::RejectReason::NotEnoughSpace},
    proto::file::Chunk{{7}, 15000, Bytes{1, 2, 3, 4, 5}},
    proto::file::Ack{{7}, 300},
    proto::file::Complete{{UINT64_MAX}},
    proto::file::Verified{{0}},
    proto::file::Abort{{7}, proto::AbortReason::SessionEnded},
};

const proto::Stromlage kStromlage[] = {
    proto::stromlage::Pa{},
    proto::stromlage::SkarmSlackt{true},
    proto::stromlage::Vila{},
};

// Returns a fresh frame each call, so the round-trip compares two separately built values. The
// second tile has empty data, which checks zero-length bytes.
proto::TileFrame sample_frame() {
    return proto::TileFrame{1,
                            42,
                            1700,
                            false,
                            2560,
                            1440,
                            {proto::Tile{0, 0, 128, 128, proto::TileEncoding::WebpLossless, Bytes(300, 7)},
                             proto::Tile{2432, 1408, 128, 32, proto::TileEncoding::H264, Bytes{}}}};
}

// The order matches the variant indexes; for example Ping sits at 9, as in the golden bytes.
// encode_cursor_update(16, …) relies on Cursor sitting at 16.
const proto::ControlMessage kControl[] = {
    proto::control::Introduce{"Kim Berg", "Quarvell", std::nullopt},
    proto::control::RequestConsent{proto::ConsentKind::AllowRestart},
    proto::control::SelectMonitor{{3}},
    proto::control::SetQuality{proto::Quality::Smooth},
    proto::control::RequestKeyframe{},
    proto::control::Input{proto::input::Key{{0x1D, false, true}}},
    proto::control::File{proto::file::Accept{{1}, 0}},
    proto::control::Clipboard{proto::clipboard::Text{"x"}},
    proto::control::EndSession{proto::EndReason::DatornStangsAv},
    proto::control::Ping{UINT64_MAX, 1700000000000},
    proto::control::SetViewPaused{true},
    proto::control::RequestElevation{},
    proto::control::VideoDelay{250},
    proto::control::SendSas{},
    proto::control::Presentation{true},
    proto::control::PresentationControl{false},
    proto::control::Cursor{proto::cursor::Moved{0.5f, 0.5f}},
    proto::control::VideoLoss{12, 3},
};

// Monitor positions include -1920 and -200, so signed coordinates must round-trip.
const proto::GuestMessage kGuest[] = {
    proto::guest::ConsentAnswer{proto::ConsentKind::SurviveReboot, false},
    proto::guest::ConsentReserved{proto::ConsentKind::Control},
    proto::guest::Monitors{{proto::MonitorInfo{1, "Skärm 2", 1920, 1080, -1920, 0, 150, false},
                            proto::MonitorInfo{0, "DISPLAY1", 2560, 1440, 0, -200, 100, true}},
                           0},
    proto::guest::Cursor{proto::cursor::Shape{1, 1, 0, 0, Bytes{1, 2, 3, 4}}},
    proto::guest::File{proto::file::Complete{{2}}},
    proto::guest::Clipboard{proto::clipboard::Unsupported{}},
    proto::guest::EndSession{proto::EndReason::BytteTekniker},
    proto::guest::Pong{5, 6},
    proto::guest::ActionFailed{"SelectMonitor", "skärmen finns inte"},
    proto::guest::Greeting{},
    proto::guest::ElevationHandover{},
    proto::guest::Elevated{true},
    proto::guest::Notice{"förhöjning nekades"},
    proto::guest::ViewOpen{true},
    proto::guest::RequestKeyframe{},
    proto::guest::ViewDelay{80},
    proto::guest::ComputerName{"KONTOR-PC"},
    proto::guest::ScreenMissing{true},
    proto::guest::VideoPath{proto::VideoCodec::H264},
    proto::guest::LockKeys{false, true},
    proto::guest::PowerState{proto::stromlage::Vila{}},
};

// Every value comes back equal, and the list covers every variant index.
// (Plain arrays: g++ 12 takes minutes over a std::vector of these variants
// built from a braced list.)
template <typename V, std::size_t N>
void round_trips(const V (&values)[N]) {
    // seen collects the distinct variant indexes, so a missing variant makes the final size fall
    // short. Duplicates collapse and do not hide a gap.
    std::set<std::size_t> seen;
    for (const V& v : values) {
        const Bytes wire = proto::encode(v);
        auto back = proto::decode<V>(wire);
        ASSERT_TRUE(back) << proto::debug_form(v) << ": " << proto::debug_form(back.error());
        EXPECT_EQ(*back, v) << proto::debug_form(v);
        // The first wire byte is the variant index, as in the golden rows.
        EXPECT_EQ(wire[0], v.index()) << proto::debug_form(v);
        seen.insert(v.index());
    }
    EXPECT_EQ(seen.size(), std::variant_size_v<V>);
}

TEST(RoundTrip, EveryVariantOfEveryMessageType) {
    round_trips(kInput);
    round_trips(kCursor);
    round_trips(kClipboard);
    round_trips(kFile);
    round_trips(kStromlage);
    round_trips(kControl);
    round_trips(kGuest);
    // TileFrame is not a variant, so it is checked on its own against a second freshly built
    // frame.
    auto frame = proto::decode_tile_frame(proto::encode(sample_frame()));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, sample_frame());
}

TEST(RoundTrip, NamedEntryPointsAgreeWithTheTypes) {
    Bytes out;
    // The named encoders append to out without clearing it, so the three encodings lie back to
    // back and the sizes must add up.
    proto::encode_input_event(kInput[1], out);
    proto::encode_file_message(kFile[0], out);
    proto::encode_tile_frame(sample_frame(), out);
    EXPECT_EQ(out.size(),
              proto::encode(kInput[1]).size() + proto::encode(kFile[0]).size() + proto::encode(sample_frame()).size());
    // decode_input_event reads the first message from a buffer that still holds the other two, so
    // this requires it to accept trailing bytes.
    EXPECT_EQ(proto::decode_input_event(out).value(), kInput[1]);
    EXPECT_EQ(proto::decode_cursor_update(proto::encode(kCursor[1])).value(), kCursor[1]);
    EXPECT_EQ(proto::decode_file_message(proto::encode(kFile[3])).value(), kFile[3]);
    Bytes control;
    proto::encode_control_message(kControl[9], control);
    EXPECT_EQ(proto::decode_control_message(control).value(), kControl[9]);
    Bytes guest;
    proto::encode_guest_message(kGuest[2], guest);
    EXPECT_EQ(proto::decode_guest_message(guest).value(), kGuest[2]);
    // The cursor helper under ControlMessage's cursor index gives the control form.
    Bytes cur;
    // 16 is control::Cursor's index in ControlMessage, so the helper's output must equal a full
    // ControlMessage encoding.
    proto::encode_cursor_update(16, kCursor[0], cur);
    EXPECT_EQ(cur, proto::encode(proto::ControlMessage{proto::control::Cursor{kCursor[0]}}));
}

struct DebugCase {
    std::string form;
    std::string expected;
};

TEST(DebugForm, NamesFieldsAndWrappers) {
    const DebugCase cases[] = {
        {proto::debug_form(proto::MonitorId{3}), "MonitorId(3)"},
        {proto::debug_form(proto::TransferId{7}), "TransferId(7)"},
        {proto::debug_form(kControl[9]), "Ping { nonce: 18446744073709551615, sent_at_ms: 1700000000000 }"},
        {proto::debug_form(kControl[0]),
         "Introduce { operator_name: \"Kim Berg\", organization: \"Quarvell\", case_reference: None }"},
        {proto::debug_form(kControl[2]), "SelectMonitor(MonitorId(3))"},
        {proto::debug_form(kControl[4]), "RequestKeyframe"},
        {proto::debug_form(kControl[8]), "EndSession { reason: DatornStangsAv }"},
        {proto::debug_form(kGuest[18]), "VideoPath(Some(H264))"},
        {proto::debug_form(kGuest[20]), "PowerState(Vila)"},
        {proto::debug_form(proto::GuestMessage{proto::guest::PowerState{proto::stromlage::SkarmSlackt{true}}}),
         "PowerState(SkarmSlackt { locket_stangt: true })"},
        {proto::debug_form(kInput[1]),
         "MouseButton { button: Forward, down: true, pos: NormalizedPoint { x: 1, y: 0 } }"},
        {proto::debug_form(kFile[4]), "Ack { transfer: TransferId(7), received_through: 300 }"},
        {proto::debug_form(kFile[2]), "Reject { transfer: TransferId(7), reason: NotEnoughSpace }"},
        {proto::debug_form(kCursor[1]), "Shape { width: 2, height: 1, hotspot_x: 1, hotspot_y: 0, rgba: <8 byte> }"},
        {proto::debug_form(proto::GuestMessage{proto::guest::Notice{"a\"b\\c\n"}}), "Notice(\"a\\\"b\\\\c\\n\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.form, c.expected);
}

// Clipboard text, file contents and key scancodes never show in clear.
TEST(DebugForm, SecretsAreMasked) {
    // A masked value shows only its byte length. Scancode 0x4B shows as 2 bytes, and the masking
    // holds inside the Clipboard and Input wrappers too.
    const DebugCase cases[] = {
        {proto::debug_form(kClipboard[0]), "Text(<dold, 17 byte>)"},
        {proto::debug_form(kClipboard[2]), "Del { id: 9, nr: 1, antal: 3, text: <dold, 8 byte> }"},
        {proto::debug_form(proto::GuestMessage{proto::guest::Clipboard{kClipboard[0]}}),
         "Clipboard(Text(<dold, 17 byte>))"},
        {proto::debug_form(kFile[3]), "Chunk { transfer: TransferId(7), offset: 15000, data: <dold, 5 byte> }"},
        {proto::debug_form(kInput[3]), "Key(KeyEvent { scancode: <dold, 2 byte>, extended: true, down: true })"},
        {proto::debug_form(kControl[5]),
         "Input(Key(KeyEvent { scancode: <dold, 2 byte>, extended: false, down: true }))"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.form, c.expected);
    // Also checks that the clear text appears nowhere in the debug form, not just that the marker
    // is present.
    EXPECT_EQ(proto::debug_form(kClipboard[0]).find("lösenord"), std::string::npos);
}

}  // namespace
