#pragma once
// The layer between the logging facade and the disk: it filters each event,
// formats it as one line and writes it with one write(), so that lines of
// different threads never interleave; when the log upload runs, each written
// line is also handed to the uploader.
//
// Line layout: "<time stamp> <LEVEL right-aligned in 5> <message> name=value ...\n".
// No target, thread, source file or line.

#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ravlon_grund/klocka.hpp"
#include "ravlon_grund/log.hpp"
#include "ravlon_logg/fil.hpp"
#include "ravlon_logg/filter.hpp"

namespace ravlon_logg::logg {

// Where lines go when there is no file.
enum class Stream { Stderr, Stdout };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_text(ravlon_grund::log::Level level);

// Appends one formatted line, ending in LF. With `colour` the level carries
// ANSI colour codes (console only; never in files).
void format_line(std::string& out, const timespec& utc, ravlon_grund::log::Level level, std::string_view message,
                 std::span<const ravlon_grund::log::Field> fields, bool colour = false);

// Writes the bytes of one line to the file, or to the stream when there is no
// file, retrying interrupted writes; keeps a copy for the uploader when it
// runs and hands it over when dropped.
class LogLineWriter {
public:
    LogLineWriter(LogFile* file, Stream stream, bool upload) : file_(file), stream_(stream), upload_(upload) {}
    ~LogLineWriter();
    LogLineWriter(const LogLineWriter&) = delete;
    LogLineWriter& operator=(const LogLineWriter&) = delete;

    // False when the bytes could not be written (they are lost).
    bool write(std::string_view bytes);

private:
    LogFile* file_;
    Stream stream_;
    bool upload_;
    std::string copy_;
};

struct LayerOptions {
    Filter filter;
    std::shared_ptr<LogFile> file;  // null: no file
    Stream stream = Stream::Stderr;
    bool upload = false;
    bool colour = false;
    ravlon_grund::Clock* clock = nullptr;  // null: the real clock
};

class LogLayer final : public ravlon_grund::log::Layer {
public:
    explicit LogLayer(LayerOptions options);

    bool enabled(ravlon_grund::log::Level level, std::string_view target) const override;
    void write(ravlon_grund::log::Level level, std::string_view target, std::string_view message,
               std::span<const ravlon_grund::log::Field> fields) override;

private:
    LayerOptions options_;
};

// Console colour is on unless NO_COLOR holds a non-empty value.
bool console_colour_wanted();

// A version value for the start banner by its Windows name ("ProductName",
// "EditionID", "InstallationType", "DisplayVersion", "CurrentBuild"); "?" when none.
std::string windows_version_value(std::string_view name);

}  // namespace ravlon_logg::logg
