/*
 * Formats one log record into a text line (local timestamp, level, message, then name=value
 * fields) and writes it to a log file or to stdout or stderr. When upload is on, it hands the
 * written text to the uploader. LogLayer::write checks the filter, formats into a per-thread
 * buffer and passes it to a LogLineWriter. The writer collects what it wrote and forwards it to
 * on_log_line once, when it is destroyed at the end of write.
 */
#include "ravlon_logg/lager.hpp"

#include <cerrno>
#include <cstdlib>

#include "ravlon_logg/tid.hpp"
#include "ravlon_logg/uppladdning.hpp"
#include "ravlon_plattform/fil.hpp"
#include "ravlon_plattform/system.hpp"

namespace ravlon_logg::logg {
namespace {

using ravlon_grund::log::Level;

// ANSI colour codes; format_line wraps only the level text in them and resets right after.
std::string_view colour_of(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

}  // namespace

// Each text is five characters wide, so the messages line up in the file.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "     ";
}

// Appends to out without clearing it. Field values go in as they are, unquoted. The closing
// newline is stripped again by clean_line before upload.
void format_line(std::string& out, const timespec& utc, Level level, std::string_view message,
                 std::span<const ravlon_grund::log::Field> fields, bool colour) {
    format_local_timestamp(out, utc);
    out += ' ';
    if (colour) out += colour_of(level);
    out += level_text(level);
    if (colour) out += "\x1b[0m";
    out += ' ';
    out += message;
    for (const auto& f : fields) {
        out += ' ';
        out += f.name;
        out += '=';
        out += f.value;
    }
    out += '\n';
}

LogLineWriter::~LogLineWriter() {
    // Nothing is forwarded when no write succeeded, since copy_ only grows after a successful
    // write.
    if (upload_ && !copy_.empty()) on_log_line(copy_);
}

bool LogLineWriter::write(std::string_view bytes) {
    // A file takes precedence over the stream, and a failed file write neither falls back to the
    // console nor reaches the upload.
    if (file_) {
        if (!file_->append(bytes)) return false;
        if (upload_) copy_ += bytes;
        return true;
    }
    namespace fil = ravlon_plattform::fil;
    const int fd = stream_ == Stream::Stdout ? fil::kStandardOutput : fil::kStandardError;
    const int err = ravlon_plattform::fil::write_all(fd, bytes);
    // EBADF on stderr, for example when the process runs without one, counts as written, so the
    // line is still uploaded.
    if (err != 0 && !(err == EBADF && stream_ == Stream::Stderr)) return false;  // no stderr counts as written
    if (upload_) copy_ += bytes;
    return true;
}

LogLayer::LogLayer(LayerOptions options) : options_(std::move(options)) {
    if (!options_.clock) options_.clock = &ravlon_grund::real_clock();
}

bool LogLayer::enabled(Level level, std::string_view target) const { return options_.filter.enabled(level, target); }

void LogLayer::write(Level level, std::string_view target, std::string_view message,
                     std::span<const ravlon_grund::log::Field> fields) {
    if (!enabled(level, target)) return;
    // Reused on every call of this thread to keep its capacity, and needs no lock because no other
    // thread sees it.
    thread_local std::string line;
    line.clear();
    // Colour goes only to the console, never into a file.
    format_line(line, as_timespec(options_.clock->wall_now()), level, message, fields,
                options_.colour && !options_.file);
    LogLineWriter writer(options_.file.get(), options_.stream, options_.upload);
    // The note is skipped when the line itself went to stderr, because writing there already
    // failed.
    if (!writer.write(line) && (options_.file || options_.stream != Stream::Stderr)) {
        static constexpr std::string_view note = "loggraden kunde inte skrivas\n";
        (void)ravlon_plattform::fil::write_all(ravlon_plattform::fil::kStandardError, note);
    }
}

bool console_colour_wanted() {
    // Colour is off only when NO_COLOR is set and non-empty; an empty value keeps colour.
    const char* v = std::getenv("NO_COLOR");
    return !(v && v[0]);
}

std::string windows_version_value(std::string_view name) { return ravlon_plattform::system::version_value(name); }

}  // namespace ravlon_logg::logg
