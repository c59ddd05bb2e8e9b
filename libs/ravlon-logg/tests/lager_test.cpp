/*
 * Tests log line formatting and the LogLayer that filters, formats and writes lines. fixed_clock
 * and fixed give one frozen instant, so every expected line starts with the same timestamp. The
 * layer tests cover file output under concurrent writers and output to standard output when no
 * file is given; the filter and file objects are built first and moved into the layer through
 * LayerOptions.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "ravlon_grund/deskriptor.hpp"
#include "ravlon_grund/testing/falsk_klocka.hpp"
#include "ravlon_grund/testing/tempmapp.hpp"

#include "ravlon_logg/lager.hpp"
#include "ravlon_logg/tid.hpp"

namespace fs = std::filesystem;
namespace logg = ravlon_logg::logg;
namespace rlog = ravlon_grund::log;

namespace {

timespec fixed_clock() {
    // 3723 seconds is 01:02:03 UTC on that day, shown as 02:02:03 at +01:00; the nanoseconds
    // 456789123 appear truncated to 456789.
    return timespec{static_cast<time_t>(logg::days_from_civil(2026, 1, 5) * 86400 + 3723), 456789123};
}

// Stands still at fixed_clock's instant.
ravlon_grund::testing::FakeClock& fixed() {
    // Built from the same seconds and nanoseconds as fixed_clock, so the layer's timestamps match
    // format_line's in the table test; being static, one clock is shared by all tests.
    static ravlon_grund::testing::FakeClock clock(
        {}, ravlon_grund::Clock::WallTime(std::chrono::duration_cast<ravlon_grund::Clock::WallTime::duration>(
                std::chrono::seconds(fixed_clock().tv_sec) + std::chrono::nanoseconds(fixed_clock().tv_nsec))));
    return clock;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Level names are right-aligned to five characters, so INFO and WARN get a leading space and
// ERROR, DEBUG and TRACE fill the field; the coloured form wraps that padded field in escape
// sequences.
TEST(LineLayout, Table) {
    struct Case {
        rlog::Level level;
        std::vector<rlog::Field> fields;
        const char* expected;
    } cases[] = {
        {rlog::Level::Info,
         {rlog::field("fil", true), rlog::field("uppladdning", false)},
         "2026-01-05T02:02:03.456789+01:00  INFO loggningen igång fil=true uppladdning=false\n"},
        {rlog::Level::Error, {}, "2026-01-05T02:02:03.456789+01:00 ERROR loggningen igång\n"},
        {rlog::Level::Warn, {rlog::field("n", 3)}, "2026-01-05T02:02:03.456789+01:00  WARN loggningen igång n=3\n"},
        {rlog::Level::Debug, {}, "2026-01-05T02:02:03.456789+01:00 DEBUG loggningen igång\n"},
        {rlog::Level::Trace, {}, "2026-01-05T02:02:03.456789+01:00 TRACE loggningen igång\n"},
    };
    for (const auto& c : cases) {
        std::string out;
        logg::format_line(out, fixed_clock(), c.level, "loggningen igång", c.fields);
        EXPECT_EQ(out, c.expected);
    }
    std::string coloured;
    logg::format_line(coloured, fixed_clock(), rlog::Level::Warn, "m", {}, true);
    EXPECT_EQ(coloured, "2026-01-05T02:02:03.456789+01:00 \x1b[33m WARN\x1b[0m m\n");
}

class Layer : public ::testing::Test {
protected:
    ravlon_grund::testing::TempDir temp_{"ravlon-lager"};
    const fs::path dir_ = temp_.path();
};

TEST_F(Layer, FiltersFormatsAndWritesWholeLinesFromManyThreads) {
    auto file = logg::open_plain_file_safely(dir_ / "a.txt");
    ASSERT_NE(file, nullptr);
    logg::LayerOptions options;
    options.filter = logg::role_filter("ravlon_test=info", false);
    options.file = file;
    options.clock = &fixed();
    logg::LogLayer layer(std::move(options));

    EXPECT_TRUE(layer.enabled(rlog::Level::Info, "ravlon_test::x"));
    EXPECT_FALSE(layer.enabled(rlog::Level::Debug, "ravlon_test::x"));
    // Debug is below the filter's info, so this line must not reach the file, which the count of
    // 800 confirms.
    layer.write(rlog::Level::Debug, "ravlon_test::x", "syns inte", {});

    // A 3000-byte value makes each line long, so writes from different threads that were not
    // whole-line would show up as broken lines.
    const std::string long_value(3000, 'v');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                rlog::Field f[] = {rlog::field("t", t), rlog::field("data", long_value)};
                layer.write(rlog::Level::Info, "ravlon_test::x", "rad", f);
            }
        });
    for (auto& t : threads) t.join();

    std::ifstream in(dir_ / "a.txt");
    std::string line;
    int lines = 0;
    const std::string prefix = "2026-01-05T02:02:03.456789+01:00  INFO rad t=";
    while (std::getline(in, line)) {
        ++lines;
        ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 80);
        ASSERT_TRUE(line.ends_with(" data=" + long_value));
        // Length is the prefix, one digit for t (0 to 3), six for " data=", then the value, so any
        // interleaved bytes change the size.
        ASSERT_EQ(line.size(), prefix.size() + 1 + 6 + long_value.size());
    }
    EXPECT_EQ(lines, 800);
}

TEST_F(Layer, WithoutAFileLinesGoToTheChosenStream) {
    // Standard output redirected into a file for the duration.
    auto out_path = dir_ / "ut.txt";
    // The duplicate keeps the real standard output so it can be restored after the redirect.
    ravlon_grund::OwnedFd saved(::dup(STDOUT_FILENO));
    ravlon_grund::OwnedFd fd(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ::dup2(fd.get(), STDOUT_FILENO);
    {
        logg::LayerOptions options;
        // The console base filter is "warn", so the info line is dropped and only the warning
        // appears.
        options.filter = logg::role_filter(std::nullopt, true);
        options.stream = logg::Stream::Stdout;
        options.clock = &fixed();
        logg::LogLayer layer(std::move(options));
        layer.write(rlog::Level::Warn, "ravlon_guest::elevated", "varning", {});
        layer.write(rlog::Level::Info, "ravlon_guest::elevated", "syns inte", {});
    }
    ::fflush(stdout);
    ::dup2(saved.get(), STDOUT_FILENO);
    EXPECT_EQ(read_all(out_path), "2026-01-05T02:02:03.456789+01:00  WARN varning\n");
}
