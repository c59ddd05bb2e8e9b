/*
 * Table-driven gtest cases pin the exact display text of each file and update error variant
 * listed, the debug form of one file error, the decimal printing of session ids and the mapping of
 * normalized floats to u16 coordinates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ravlon_proto/meddelanden.hpp"
#include "ravlon_proto/texter.hpp"

namespace proto = ravlon_proto::proto;
namespace fe = proto::file_error;
namespace ue = proto::update_error;

namespace {

TEST(Texts, FileErrors) {
    const std::pair<proto::FileError, std::string> cases[] = {
        {fe::Read{"åtkomst nekad"}, "kunde inte läsa filen: åtkomst nekad"},
        {fe::Write{"disken är full"}, "kunde inte skriva filen: disken är full"},
        {fe::BadName{}, "filnamnet går inte att använda"},
        {fe::TooLarge{3000000000}, "filen är för stor (3000000000 bytes, taket är 2147483648)"},
        {fe::OutOfOrder{4096, 8192}, "chunken kom på fel plats: väntade offset 4096, fick 8192"},
        {fe::BeyondSize{}, "chunken sträcker sig utanför den uppgivna filstorleken"},
        {fe::HashMismatch{}, "filen stämmer inte med sin hash"},
        {fe::WrongTransfer{}, "överföringen hör inte till den här filen"},
    };
    // Each case compares the whole string, so any change of wording or punctuation in the display
    // functions fails here.
    for (const auto& [e, text] : cases) EXPECT_EQ(proto::file_error_display(e), text);
    // The debug form shows the 2147483648 limit even though the test supplies only the size.
    EXPECT_EQ(proto::debug_form(proto::FileError{fe::TooLarge{3000000000}}),
              "TooLarge { size: 3000000000, max: 2147483648 }");
}

TEST(Texts, UpdateErrors) {
    const std::pair<proto::UpdateError, std::string> cases[] = {
        {ue::Transport{"tidsgräns"}, "kunde inte nå uppdateringsservern: tidsgräns"},
        {ue::UnexpectedAnswer{"status 500"}, "servern svarade oväntat: status 500"},
        {ue::Manifest{"fel program"}, "manifestet duger inte: fel program"},
        {ue::NoPublicKey{}, "klienten har ingen publik nyckel inbakad -- uppdateringen är avstängd"},
        {ue::Mismatch{}, "den hämtade filen stämmer inte med det signerade manifestet"},
        {ue::TooLarge{600000000}, "filen är 600000000 byte, vilket är mer än vi hämtar"},
        {ue::NotSigned{"okänd utgivare"}, "den nedladdade filen är inte signerad av oss: okänd utgivare"},
        {ue::Replace{"filen är låst"}, "kunde inte byta ut programfilen: filen är låst"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(proto::update_error_display(e), text);
}

TEST(Texts, SessionIdIsPlainDecimal) {
    EXPECT_EQ(proto::format_session_id(1), "1");
    EXPECT_EQ(proto::format_session_id(0), "0");
    // The all-ones value must print as 2^128 − 1, so SessionIdValue is 128 bits wide and printed
    // without truncation.
    EXPECT_EQ(proto::format_session_id(~proto::SessionIdValue{0}), "340282366920938463463374607431768211455");
    // 1 << 64 must print past the u64 range, which catches a formatter that narrows to 64 bits.
    EXPECT_EQ(proto::format_session_id(proto::SessionIdValue{1} << 64), "18446744073709551616");
}

TEST(NormalizedPosition, AbsoluteScale) {
    // The expected values fit scaling by 65536, rounding to nearest and capping at 65535: 0.25
    // gives 16384, 0.00001 gives about 0.66 and so 1, and negative, infinite or NaN inputs clamp
    // to 0 or 65535.
    const std::pair<float, std::uint16_t> cases[] = {
        {0.0f, 0},
        {0.5f, 32768},
        {1.0f, 65535},
        {-0.2f, 0},
        {1.7f, 65535},
        {0.00001f, 1},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::infinity(), 65535},
        {0.99999f, 65535},  // 65535.3 rounds down, the cap agrees
        {0.25f, 16384},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(proto::normalized_to_u16(in), out) << in;
    // Each coordinate of the point is mapped on its own by the same rule.
    EXPECT_EQ(proto::normalized_point_to_u16({0.5f, 1.0f}), (std::pair<std::uint16_t, std::uint16_t>{32768, 65535}));
}

}  // namespace
