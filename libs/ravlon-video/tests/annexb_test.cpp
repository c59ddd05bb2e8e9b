#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ravlon_video/lib.hpp"
#include "ravlon_video/mf.hpp"

namespace mf = ravlon_video::mf;
using Bytes = std::vector<std::uint8_t>;

namespace {

TEST(AnnexB, UnitsTable) {
    struct Row {
        const char* what;
        Bytes in;
        std::vector<Bytes> units;
    };
    const Row rows[] = {
        {"empty", {}, {}},
        {"too short", {0, 1}, {}},
        {"three-byte start codes", {0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68, 0xbb}, {{0x67, 0xaa}, {0x68, 0xbb}}},
        {"four-byte start codes", {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 0, 1, 0x65, 0xbb}, {{0x67, 0xaa}, {0x65, 0xbb}}},
        {"trailing zeros before the next start code",
         {0, 0, 1, 0x67, 0xaa, 0, 0, 0, 0, 0, 1, 0x65},
         {{0x67, 0xaa}, {0x65}}},
        {"empty unit skipped", {0, 0, 1, 0, 0, 1, 0x41, 0x9a}, {{0x41, 0x9a}}},
        {"last unit keeps its trailing zeros", {0, 0, 1, 0x41, 0, 0}, {{0x41, 0, 0}}},
        {"bytes before the first start code ignored", {9, 9, 0, 0, 1, 0x41}, {{0x41}}},
    };
    for (const Row& row : rows) {
        std::vector<Bytes> got;
        for (auto u : ravlon_video::nal_units(row.in)) got.emplace_back(u.begin(), u.end());
        EXPECT_EQ(got, row.units) << row.what;
    }
}

TEST(AnnexB, ParameterSetsAndTypes) {
    const Bytes au = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, 0x88};
    EXPECT_EQ(ravlon_video::extract_parameter_sets(au), (Bytes{0, 0, 0, 1, 0x67, 0x64, 0, 0, 0, 1, 0x68, 0xee}));
    EXPECT_EQ(ravlon_video::extract_parameter_sets(Bytes{0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x65}), std::nullopt);  // no SPS
    EXPECT_TRUE(ravlon_video::contains_nal_type(au, 5));
    EXPECT_TRUE(ravlon_video::contains_nal_type(au, 9));
    EXPECT_FALSE(ravlon_video::contains_nal_type(au, 1));
}

TEST(AnnexB, HasIdrAndSps) {
    const std::pair<Bytes, bool> rows[] = {
        {{0, 0, 1, 0x65}, false},
        {{0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x65}, true},
        {{0, 0, 1, 0x65, 0x11, 0, 0, 1, 0x67}, true},  // either order
        {{0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x41}, false},
        {{0, 1, 0x65}, false},
        {{}, false},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(mf::has_idr_and_sps(in), out);
}

TEST(OutputFrame, StoredHeaderTable) {
    const Bytes header = {0, 0, 0, 1, 0x67, 0x01, 0, 0, 0, 1, 0x68, 0x02};
    const Bytes own = {0, 0, 0, 1, 0x67, 0x0a, 0, 0, 0, 1, 0x68, 0x0b, 0, 0, 0, 1, 0x65, 0x0c};
    const Bytes bare_idr = {0, 0, 0, 1, 0x65, 0x0c};
    const Bytes p_frame = {0, 0, 0, 1, 0x41, 0x0d};
    struct Row {
        const char* what;
        std::optional<Bytes> stored;
        Bytes in;
        bool keyframe_in;
        Bytes out;
        bool keyframe_out;
        std::optional<Bytes> stored_after;
    };
    Bytes with_header = header;
    with_header.insert(with_header.end(), bare_idr.begin(), bare_idr.end());
    const Row rows[] = {
        {"own parameter sets replace the header", header, own, true, own, true,
         Bytes{0, 0, 0, 1, 0x67, 0x0a, 0, 0, 0, 1, 0x68, 0x0b}},
        {"bare IDR gets the header and is a keyframe", header, bare_idr, false, with_header, true, header},
        {"non-IDR passes through", header, p_frame, false, p_frame, false, header},
        {"bare IDR without a stored header", std::nullopt, bare_idr, false, bare_idr, false, std::nullopt},
    };
    for (const Row& row : rows) {
        std::optional<Bytes> stored = row.stored;
        const mf::EncodedFrame f = mf::make_output_frame(stored, row.in, row.keyframe_in);
        EXPECT_EQ(f.data, row.out) << row.what;
        EXPECT_EQ(f.keyframe, row.keyframe_out) << row.what;
        EXPECT_EQ(stored, row.stored_after) << row.what;
    }
}

// The size a decoder is asked for, read from our encoder's own SPS in both
// profiles (High carries the chroma fields first) and from units that are not one.
TEST(SequenceSize, FromTheSps) {
    struct Row {
        std::uint32_t width, height;
        bool high;
        ravlon_video::SequenceSize want;
    };
    const Row rows[] = {
        {1920, 1080, true, {1920, 1088, 1}},
        {640, 360, false, {640, 368, 1}},
        {3840, 2160, true, {3840, 2160, 1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height);
        mf::EncoderSettings settings;
        settings.high_profile = r.high;
        auto enc = mf::new_h264_encoder(r.width, r.height, settings);
        ASSERT_TRUE(enc && enc->sequence_header());
        const auto units = ravlon_video::nal_units(*enc->sequence_header());
        ASSERT_FALSE(units.empty());
        auto size = ravlon_video::sequence_size(units[0]);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, r.want.width);
        EXPECT_EQ(size->height, r.want.height);
        EXPECT_GE(size->reference_frames, r.want.reference_frames);
        // Cut anywhere, or with anything after its stop bit, it tells nothing.
        for (std::size_t n = 0; n < units[0].size(); ++n)
            EXPECT_FALSE(ravlon_video::sequence_size(units[0].first(n))) << "cut to " << n;
        for (std::uint8_t more : {0x01, 0x80, 0xFF}) {
            Bytes longer(units[0].begin(), units[0].end());
            longer.push_back(more);
            EXPECT_FALSE(ravlon_video::sequence_size(longer)) << "with " << int(more) << " after it";
        }
        Bytes padded(units[0].begin(), units[0].end());
        padded.push_back(0);
        EXPECT_TRUE(ravlon_video::sequence_size(padded));
    }
    EXPECT_FALSE(ravlon_video::sequence_size(Bytes{0x68, 0xCE, 0x3C, 0x80}));
    EXPECT_FALSE(ravlon_video::sequence_size(Bytes{}));
}

TEST(VideoError, DisplayTexts) {
    const std::pair<mf::VideoError, const char*> rows[] = {
        {mf::VideoError(mf::VideoError::NoEncoder{mf::Codec::H264}), "ingen kodare för H264 på den här datorn"},
        {mf::VideoError(mf::VideoError::NoDecoder{mf::Codec::H264}), "ingen avkodare för H264 på den här datorn"},
        {mf::VideoError(mf::VideoError::OddOrZeroSize{1921, 1080}), "udda eller noll mått: 1921×1080"},
        {mf::VideoError::failure("OpenH264 EncodeFrame gav 4"), "OpenH264 EncodeFrame gav 4"},
    };
    for (const auto& [e, text] : rows) {
        EXPECT_EQ(fmt::format("{}", e), text);
        EXPECT_EQ(e.to_error().message(), text);
    }
}

}  // namespace
