#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ravlon_logg/filter.hpp"

namespace logg = ravlon_logg::logg;
using ravlon_grund::log::Level;

namespace {

struct Case {
    std::optional<std::string> env;  // RAVLON_LOG, nullopt: unset
    bool console;
    std::string target;
    Level level;
    bool admitted;
};

const Case cases[] = {
    // Unset: the built-in base.
    {std::nullopt, false, "ravlon_guest::tjanst", Level::Debug, true},
    {std::nullopt, false, "ravlon_guest", Level::Trace, false},
    {std::nullopt, false, "ravlon_capture::gdi", Level::Info, true},
    {std::nullopt, false, "ravlon_capture::gdi", Level::Debug, false},
    {std::nullopt, false, "ravlon_proto::proto", Level::Warn, true},  // the bare "warn"
    {std::nullopt, false, "ravlon_proto::proto", Level::Info, false},
    {std::nullopt, false, "ravlon_guestx", Level::Info, false},  // a prefix is not a parent
    // Fixed directives win over the base's bare "warn".
    {std::nullopt, false, "gstreamer::webrtcbin", Level::Error, false},
    {std::nullopt, false, "libnice-stun", Level::Error, false},
    {std::nullopt, false, "gstreamer::webrtcdatachannel", Level::Error, true},
    {std::nullopt, false, "gstreamer::webrtcdatachannel", Level::Warn, false},
    {std::nullopt, false, "gstreamer::glcontext", Level::Error, true},
    // Every element of the stack is under its top level, the RTP session too.
    {std::nullopt, false, "gstreamer::rtpsession", Level::Warn, false},
    {std::nullopt, false, "gstreamer::rtpbin", Level::Error, false},
    {std::nullopt, false, "gstreamer", Level::Warn, false},
    // Console roles: "warn".
    {std::nullopt, true, "ravlon_guest::elevated", Level::Warn, true},
    {std::nullopt, true, "ravlon_guest::elevated", Level::Info, false},
    // Empty: no directives of its own; only the three "error" fixed ones admit.
    {"", false, "ravlon_guest::main", Level::Error, false},
    {"", false, "gstreamer::webrtcdatachannel", Level::Error, true},
    {"", false, "gstreamer::gldisplay", Level::Error, true},
    {"", false, "gstreamer::glcontext", Level::Warn, false},
    {"", false, "gstreamer::webrtcbin", Level::Error, false},
    // A value of its own replaces the base.
    {"ravlon_transport::peer=trace", false, "ravlon_transport::peer::ice", Level::Trace, true},
    {"ravlon_transport::peer=trace", false, "ravlon_guest::main", Level::Error, false},
    {"info,ravlon_guest::tjanst=off", false, "ravlon_guest::tjanst", Level::Error, false},
    {"info,ravlon_guest::tjanst=off", false, "ravlon_guest::main", Level::Info, true},
    {"ravlon_guest=warn,ravlon_guest::main=debug", false, "ravlon_guest::main", Level::Debug, true},
    {"ravlon_guest=warn,ravlon_guest::main=debug", false, "ravlon_guest::agent", Level::Info, false},
    {"ravlon_guest", false, "ravlon_guest::x", Level::Trace, true},  // a bare target: every level
    {",,ravlon_guest=INFO,", false, "ravlon_guest::x", Level::Info, true},
    // RAVLON_LOG cannot raise a fixed target, nor a target below it.
    {"gstreamer::webrtcbin=trace", false, "gstreamer::webrtcbin", Level::Error, false},
    {"gstreamer::rtpsession=warn", false, "gstreamer::rtpsession", Level::Warn, false},
    {"libnice::x=trace", false, "libnice::x", Level::Error, false},
    {"trace", false, "gstreamer::webrtcdatachannel", Level::Warn, false},
    // One bad piece rejects the whole value: the base applies, not the first piece.
    {"ravlon_proto=trace,ravlon_guest=loud", false, "ravlon_proto::x", Level::Trace, false},
    {"ravlon_proto=trace,ravlon_guest=loud", false, "ravlon_guest::x", Level::Debug, true},
    {"ravlon_proto=trace,ravlon_guest=loud", true, "ravlon_guest::x", Level::Info, false},
    {"ravlon guest=info", false, "ravlon_guest::x", Level::Debug, true},
    {"=info", false, "ravlon_proto::x", Level::Info, false},
    {"ravlon_guest::=info", false, "ravlon_proto::x", Level::Info, false},
    {"a[span]=info", false, "ravlon_proto::x", Level::Info, false},
    {"\xff", false, "ravlon_guest::x", Level::Debug, true},  // not UTF-8: the base
};

}  // namespace

TEST(Filter, Table) {
    for (const auto& c : cases) {
        auto f = logg::role_filter(c.env ? std::optional<std::string_view>(*c.env) : std::nullopt, c.console);
        EXPECT_EQ(f.enabled(c.level, c.target), c.admitted)
            << "RAVLON_LOG=" << (c.env ? *c.env : "<unset>") << " console=" << c.console << " target=" << c.target
            << " level=" << static_cast<int>(c.level);
    }
}

TEST(Filter, BaseTextsAndFixedDirectives) {
    EXPECT_EQ(logg::base_directives.size(), 143u);
    EXPECT_EQ(logg::console_base_directives, "warn");
    ASSERT_EQ(logg::fixed_directives().size(), 11u);
    int off = 0, error = 0;
    for (auto d : logg::fixed_directives()) {
        auto parsed = logg::Filter::parse_directive(d);
        ASSERT_TRUE(parsed) << d;
        off += parsed->level == logg::LevelFilter::Off;
        error += parsed->level == logg::LevelFilter::Error;
    }
    EXPECT_EQ(off, 8);
    EXPECT_EQ(error, 3);
}

TEST(Filter, EnvironmentErrors) {
    EXPECT_FALSE(logg::log_filter_from_value(std::nullopt));
    auto empty = logg::log_filter_from_value("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->directives().empty());
    EXPECT_FALSE(logg::log_filter_from_value("info,x=nope"));
}
