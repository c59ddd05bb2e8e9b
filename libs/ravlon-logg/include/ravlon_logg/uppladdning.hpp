#pragma once
// Upload of log lines to the service's log collector.

#include <string>
#include <string_view>

namespace ravlon_logg::logg {

// What the program entry hands the uploader when it starts it.
struct UploadStart {
    std::string endpoint;    // https address of the collector
    std::string key;         // the API key sent with each batch
    std::string run_id;      // 32 lower-case hexadecimal digits
    std::string computer;    // the computer name, or ""
    std::string program;     // "guest"
    std::string version;     // the program version
    std::string role_label;  // "vanlig", "omstart", "agent" or "fonster"
};

// Publishes the uploader's shared state and starts the thread "logg-uppladdning".
// True when the upload runs.
bool start_upload(UploadStart start);

// Copies one formatted, admitted log line to the upload queue. Does nothing
// when no upload runs. Called by every thread's log writer.
void on_log_line(std::string_view line);

// Waits, for a bounded time, until the lines queued so far have been sent.
void flush();

}  // namespace ravlon_logg::logg
