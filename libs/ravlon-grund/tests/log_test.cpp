/*
 * Checks that a capture records level, target and fields as text, and that only the innermost live
 * capture receives a line. Also checks that hidden gives a value's size in place of its bytes.
 */
#include <gtest/gtest.h>

#include "ravlon_grund/log.hpp"

namespace rlog = ravlon_grund::log;

TEST(Log, CaptureRecordsFieldsAndRestoresTheLayerBefore) {
    {
        rlog::Capture outer;
        {
            rlog::Capture inner;
            LOG_INFO("ravlon_transport::natvag", "hoppar över", rlog::field("antal", 2), rlog::field("fil", true));
            auto found = inner.find("hoppar över");
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].level, rlog::Level::Info);
            EXPECT_EQ(found[0].target, "ravlon_transport::natvag");
            EXPECT_EQ(found[0].get("antal"), "2");
            EXPECT_EQ(found[0].get("fil"), "true");
        }
        LOG_WARN("t", "efter");
        EXPECT_EQ(outer.records().size(), 1u);
    }
    // With both captures gone, not even Error is enabled.
    EXPECT_FALSE(rlog::enabled(rlog::Level::Error, "t"));
}

TEST(Log, HiddenMasksBySize) { EXPECT_EQ(rlog::hidden(32), "<dold, 32 byte>"); }
