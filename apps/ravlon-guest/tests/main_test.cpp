/*
 * Checks the guest program's start-up helpers as tables of inputs and expected results: which role
 * the command line selects, which pipe names are accepted, the after-restart flag, the upload off
 * switch, run ids, fixed message texts, how a role's result is logged and the log filter's fixed
 * directives. Each check calls a function directly and compares its result; only the logging check
 * reads captured log records.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main.hpp"
#include "ravlon_grund/log.hpp"
#include "reboot.hpp"

namespace m = ravlon_guest::main;
namespace rlog = ravlon_grund::log;
using K = m::RoleKind;

// The first argument picks the role, and anything malformed falls back to Customer with no pipe: a
// missing or empty pipe, another prefix, "..", "/", or PIPE in upper case. Later arguments are
// ignored, so "--tjanst --agent" is Service and "--agent --tjanst" is Agent; flags match
// case-sensitively, and "--efter-omstart" first gives Customer.
TEST(ParseRole, Table) {
    // A raw string keeps the backslashes as written.
    const std::string pipe = R"(\\.\pipe\ravlon-fonster-1234)";
    struct Case {
        std::vector<std::string> args;
        m::Role role;
    } cases[] = {
        {{}, {K::Customer, ""}},
        {{"--fonster", pipe}, {K::Window, pipe}},
        {{"--input-helper", R"(\\.\pipe\ravlon-input-9)"}, {K::InputHelper, R"(\\.\pipe\ravlon-input-9)"}},
        {{"--installera", R"(\\.\pipe\ravlon-installera-9)", "x"}, {K::Installer, R"(\\.\pipe\ravlon-installera-9)"}},
        {{"--fonster"}, {K::Customer, ""}},
        {{"--fonster", R"(\\.\pipe\annat-1)"}, {K::Customer, ""}},
        {{"--fonster", R"(\\.\pipe\ravlon-..\x)"}, {K::Customer, ""}},
        {{"--fonster", R"(\\.\pipe\ravlon-a/b)"}, {K::Customer, ""}},
        {{"--fonster", R"(\\.\PIPE\ravlon-1)"}, {K::Customer, ""}},
        {{"--input-helper", ""}, {K::Customer, ""}},
        {{"--tjanst"}, {K::Service, ""}},
        {{"--tjanst", "--agent", "x"}, {K::Service, ""}},
        {{"--agent", "--tjanst"}, {K::Agent, ""}},
        {{"--Agent"}, {K::Customer, ""}},
        {{"--efter-omstart", "--agent"}, {K::Customer, ""}},
        {{"okand"}, {K::Customer, ""}},
        {{pipe}, {K::Customer, ""}},
    };
    for (const auto& c : cases) {
        // The first argument names a failing case.
        EXPECT_EQ(m::parse_role(c.args), c.role) << (c.args.empty() ? "<none>" : c.args[0]);
    }
}

// A name must begin exactly with the lower-case prefix up to "ravlon-", and the prefix alone
// passes. ".." and "/" fail while a single dot passes; an embedded NUL or an empty text fails.
TEST(PipeArgument, Table) {
    using std::string_literals::operator""s;
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {R"(\\.\pipe\ravlon-)", true},        {R"(\\.\pipe\ravlon-input-42)", true},
        {R"(\\.\pipe\ravlon)", false},        {R"(\\.\pipe\Ravlon-x)", false},
        {R"(\\?\pipe\ravlon-x)", false},      {R"(\\.\pipe\ravlon-x..y)", false},
        {R"(\\.\pipe\ravlon-x.y)", true},     {R"(\\.\pipe\ravlon-x/y)", false},
        {"\\\\.\\pipe\\ravlon-x\0y"s, false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(m::is_valid_pipe_argument(c.text), c.valid) << c.text;
}

// The flag counts in any position, but only as that exact text: no other letter case and no
// "=value".
TEST(AfterRestart, AnyPositionExactly) {
    struct Case {
        std::vector<std::string> args;
        bool after;
    } cases[] = {
        {{}, false},
        {{"--efter-omstart"}, true},
        {{"x", "y", "--efter-omstart"}, true},
        {{"--EFTER-OMSTART"}, false},
        {{"--efter-omstart=1"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ravlon_guest::reboot::is_after_restart(c.args), c.after);
}

// Only "av" in any mix of letter case switches upload off; blanks around it, other words, an empty
// value or an unset variable (null) leave upload on.
TEST(UploadSwitch, Table) {
    struct Case {
        const char* value;
        bool off;
    } cases[] = {
        {nullptr, false}, {"av", true}, {"AV", true}, {"aV", true},        {"Av", true},  {"av ", false},
        {" av", false},   {"", false},  {"a", false}, {"avstängd", false}, {"på", false},
    };
    for (const auto& c : cases) EXPECT_EQ(m::upload_switched_off(c.value), c.off) << (c.value ? c.value : "<unset>");
}

// Two calls in a row giving different ids is the only freshness checked.
TEST(RunId, ThirtyTwoLowerHexDigitsFreshEachTime) {
    auto a = m::new_run_id();
    auto b = m::new_run_id();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(Texts, FixedTexts) {
    EXPECT_TRUE(m::default_signaling_url().starts_with("wss://"));
    EXPECT_TRUE(m::default_signaling_url().ends_with("/ws"));
    // Both box texts start with this caption: the fixed name followed by kProgramVersion.
    const std::string caption = "Quarvell fjärrhjälp " + std::string(m::kProgramVersion);
    EXPECT_EQ(m::crash_box_text("hände", "/home/k/ravlon/log"),
              caption + " kraschade.\n\nhände\n\nLoggen ligger i /home/k/ravlon/log.");
    EXPECT_EQ(m::window_failure_box_text("kunde inte skapa fönsterloopen: X11: nej", "/home/k/ravlon/log"),
              caption +
                  " kunde inte öppna sitt fönster.\n\nkunde inte skapa fönsterloopen: X11: nej"
                  "\n\nLoggen ligger i /home/k/ravlon/log.");
    // Each context helper puts its fixed phrase and ": " before the cause's text.
    EXPECT_EQ(m::context_connect(ravlon_grund::Error("nej")).display(), "kunde inte ansluta: nej");
    EXPECT_EQ(m::context_open_service_manager(ravlon_grund::Error("nej")).display(),
              "kunde inte öppna tjänstehanteraren: nej");
}

// A failed result is logged once at Error level with the role's name and the whole cause chain,
// outermost first, and is returned with the same error. A success passes through without a further
// record, so the count stays one.
TEST(LogRoleResult, ErrorIsLoggedWithCausesSuccessPasses) {
    rlog::Capture capture;
    auto err = ravlon_grund::Error("rot").context("mitten").context("topp");
    auto r = m::log_role_result("installationen", tl::unexpected(err));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), err);
    auto found = capture.find("installationen misslyckades: topp: mitten: rot");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, rlog::Level::Error);
    EXPECT_TRUE(m::log_role_result("tjänsten", {}));
    EXPECT_EQ(capture.records().size(), 1u);
}

// On a base that enables everything, the fixed directives leave the program's own module at trace
// but cap the gstreamer modules: webrtcbin is silenced even for errors, rtpsession drops warnings,
// and webrtcdatachannel keeps only errors.
TEST(AppendLogDirectives, FixedDirectivesCapTheBase) {
    auto f = ravlon_logg::logg::Filter::parse("trace");
    ASSERT_TRUE(f);
    auto with = m::append_log_directives(*f);
    EXPECT_TRUE(with.enabled(rlog::Level::Trace, "ravlon_guest::main"));
    EXPECT_FALSE(with.enabled(rlog::Level::Error, "gstreamer::webrtcbin"));
    EXPECT_FALSE(with.enabled(rlog::Level::Warn, "gstreamer::rtpsession"));
    EXPECT_TRUE(with.enabled(rlog::Level::Error, "gstreamer::webrtcdatachannel"));
    EXPECT_FALSE(with.enabled(rlog::Level::Warn, "gstreamer::webrtcdatachannel"));
}
