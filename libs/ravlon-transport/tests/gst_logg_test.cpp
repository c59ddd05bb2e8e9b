#include <gst/gst.h>

#include <gtest/gtest.h>

#include "ravlon_transport/webrtc/gst_logg.hpp"
#include "ravlon_transport/webrtc/webrtc.hpp"
#include "ravlon_grund/log.hpp"

namespace rlog = ravlon_grund::log;

GST_DEBUG_CATEGORY_STATIC(test_category);

TEST(GstLogg, GStreamerAndGLibOutputReachOurLogger) {
    // The one start of GStreamer routes its log as well.
    ASSERT_TRUE(ravlon_transport::webrtc::ensure_gstreamer());
    ravlon_transport::gst_logg::route_glib();
    GST_DEBUG_CATEGORY_INIT(test_category, "ravlontest", 0, "test");
    rlog::Capture capture;
    GST_CAT_WARNING(test_category, "varning %d", 7);
    GST_CAT_DEBUG(test_category, "under tröskeln");
    g_log("libnice", G_LOG_LEVEL_WARNING, "ice %s", "x");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "utan domän");
    g_log_structured("strukturerad", G_LOG_LEVEL_WARNING, "MESSAGE", "strukturerat %d", 2);

    auto gst = capture.find("varning 7");
    ASSERT_EQ(gst.size(), 1u);
    EXPECT_EQ(gst[0].target, "gstreamer::ravlontest");
    EXPECT_EQ(gst[0].level, rlog::Level::Warn);
    EXPECT_TRUE(capture.find("under tröskeln").empty());
    auto nice = capture.find("ice x");
    ASSERT_EQ(nice.size(), 1u);
    EXPECT_EQ(nice[0].target, "libnice");
    auto plain = capture.find("utan domän");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].target, "glib");
    EXPECT_EQ(plain[0].level, rlog::Level::Info);
    auto structured = capture.find("strukturerat 2");
    ASSERT_EQ(structured.size(), 1u);
    EXPECT_EQ(structured[0].target, "strukturerad");
}
