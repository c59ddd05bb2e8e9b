#pragma once
// Upload of log lines to the service's log collector.
//
// Every admitted line is copied into a bounded queue; the thread
// "logg-uppladdning" sends it in JSON batches over HTTPS, retries with growing
// pauses, stops for good on refusal or after a volume cap, and lets an exiting
// process wait briefly (`flush`) until the queue has gone out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ravlon_grund/error.hpp"
#include "ravlon_grund/klocka.hpp"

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
// True when the upload runs. Only the first start in a process can succeed.
bool start_upload(UploadStart start);

// Copies one formatted, admitted log line to the upload queue. Does nothing
// when no upload runs. Called by every thread's log writer.
void on_log_line(std::string_view line);

// Waits, for a bounded time, until the lines queued so far have been sent.
void flush();

// Adds a joined session id (decimal) to the list that every later batch
// carries; an id already in the list is not added again.
void add_session(std::string_view session_id);

// The session ids added so far, in the order they joined; empty when no
// upload runs.
std::vector<std::string> sessions();

// ---------------------------------------------------------------------------
// The uploader's parts, public so that its tests can drive them with a fake
// transport and a clock of their own.

inline constexpr std::uint64_t kQueueCeiling = 4'194'304;  // bytes of queued lines
inline constexpr std::uint64_t kEarlySend = 65'536;        // queued bytes that wake the thread
inline constexpr std::uint64_t kBatchBytes = 65'536;       // line bytes per batch (at least one line)
inline constexpr std::uint64_t kVolumeCap = 20'971'520;    // line bytes delivered per run
inline constexpr std::chrono::seconds kSendPeriod{5};
inline constexpr std::chrono::milliseconds kShortestSleep{50};
inline constexpr std::chrono::seconds kFirstPause{5};
inline constexpr std::chrono::seconds kLongestPause{60};
inline constexpr std::chrono::milliseconds kRequestLimit{10'000};
inline constexpr std::chrono::seconds kFlushWait{3};

// Sends one request body; the status code, or nothing when no answer came
// (connection failure, refused certificate, time limit).
class Transport {
public:
    virtual ~Transport() = default;
    virtual std::optional<long> post(const std::string& body) = 0;
};

struct CurlSettings {
    std::string endpoint;  // must be https
    std::string key;       // sent as "X-API-Key"
    std::string user_agent;
    std::chrono::milliseconds limit = kRequestLimit;
    std::string ca_file;  // empty: the system's certificate store
};

// An HTTPS client on libcurl with peer and host verification on.
ravlon_grund::Result<std::unique_ptr<Transport>> make_curl_transport(CurlSettings settings);

// Starts the upload with a transport of the caller's choosing (tests).
bool start_upload(UploadStart start, std::unique_ptr<Transport> transport);

// The fixed members of every batch.
struct UploadSettings {
    std::string run_id;
    std::string program;
    std::string version;
    std::string role;
    std::string computer;
};

// The line as it is queued: invalid UTF-8 replaced by U+FFFD, line ends at
// the end removed.
std::string clean_line(std::string_view bytes);

// A second guard behind the debug forms, which mask secrets themselves: the
// value of a field or member named reconnect_key, credential, password or sdp
// ("name=value", "name: value", "name: Some(value)", quoted or bare, and JSON
// members, also escaped inside a quoted text) becomes "<dold, N byte>" unless
// it already is masked.
void mask_secrets(std::string& line);

// The line that heads a batch after `dropped` lines were lost to a full queue.
std::string overflow_line(std::uint64_t dropped);

// The `LoggBatch` JSON of one request, compact, members in the fixed order.
std::string batch_json(const UploadSettings& settings, const std::vector<std::string>& sessions,
                       const std::optional<std::string>& user, std::uint64_t sekvens,
                       const std::vector<std::string>& lines);

// Sends one batch.
std::optional<long> upload_batch(Transport& transport, const UploadSettings& settings,
                                 const std::vector<std::string>& sessions, const std::optional<std::string>& user,
                                 std::uint64_t sekvens, const std::vector<std::string>& lines);

enum class FlushEnd {
    Done,       // everything queued before the call was handed over
    Ended,      // the upload is not running (any more)
    TimedOut,   // the wait limit passed first
    OwnThread,  // called on the upload thread itself, which cannot wait for itself
};

// The state shared by the log writers, the upload thread and flushing threads.
class LogUploader {
public:
    void on_log_line(std::string_view line);

    void add_session(std::string_view session_id);
    std::vector<std::string> sessions() const;
    std::optional<std::string> user() const;

    bool active() const { return active_.load(std::memory_order_acquire); }

    // Waits up to `kFlushWait` on `clock`.
    FlushEnd flush(ravlon_grund::Clock& clock);
    // The pieces of `flush`: ask (returns the target), wait, and stop waiting.
    std::uint64_t request_flush();
    FlushEnd wait_flush(std::uint64_t target, ravlon_grund::Clock::Instant deadline, ravlon_grund::Clock& clock);
    void end_flush();

    // Asks the upload thread to end as if uploading had been refused.
    void stop();
    // Uploading is over: inactive, queue emptied, flushing threads released.
    void end();

    void set_upload_thread(std::thread::id id) { upload_thread_.store(id); }
    bool on_upload_thread() const { return upload_thread_.load() == std::this_thread::get_id(); }

    std::uint64_t queued_bytes() const;
    std::uint64_t dropped() const;
    std::size_t queued_lines() const;

private:
    friend class UploadLoop;

    mutable std::mutex queue_mutex_;
    std::condition_variable uploader_wake_;
    std::condition_variable flush_wake_;
    std::deque<std::string> queue_;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t flush_requested_ = 0;
    std::uint64_t flush_done_ = 0;
    std::uint64_t flush_waiters_ = 0;  // threads inside a flush right now
    bool stop_requested_ = false;

    std::atomic<bool> active_{true};
    std::atomic<std::thread::id> upload_thread_{};

    mutable std::mutex sessions_mutex_;
    std::vector<std::string> sessions_;
    mutable std::mutex user_mutex_;
    std::optional<std::string> user_;  // nothing sets it; batches carry null
};

// The upload thread's state machine.
class UploadLoop {
public:
    struct Step {
        enum Kind { Sent, Waiting, Ended } kind;
        std::optional<long> status;            // Sent: the answer, nothing when none came
        ravlon_grund::Clock::Instant until{};  // Waiting: when it would look again
    };

    // A null transport means the client could not be built: the first step ends.
    UploadLoop(std::shared_ptr<LogUploader> shared, UploadSettings settings, std::unique_ptr<Transport> transport,
               ravlon_grund::Clock& clock);

    // One turn without sleeping: sends one batch, or tells until when it would
    // sleep, or ends the upload.
    Step step() { return turn(false); }
    // The body of "logg-uppladdning": turns, sleeping on the wake word, until
    // uploading ends.
    void run();

    std::uint64_t sekvens() const { return sekvens_; }
    std::uint64_t delivered() const { return delivered_; }

private:
    struct Batch {
        std::vector<std::string> lines;
        std::uint64_t bytes = 0;  // queued lines only, not the overflow line
    };

    Step turn(bool sleep);
    Batch form_batch();  // under the queue lock
    Step finish(Step step);
    Step judge(std::optional<long> status);

    std::shared_ptr<LogUploader> shared_;
    UploadSettings settings_;
    std::unique_ptr<Transport> transport_;
    ravlon_grund::Clock& clock_;

    ravlon_grund::Clock::Instant next_send_;
    std::optional<Batch> pending_;
    std::chrono::seconds pause_{0};
    std::uint64_t sekvens_ = 0;
    std::uint64_t delivered_ = 0;
    std::uint64_t flush_served_ = 0;  // the flush request that already had its early send
    bool ended_ = false;
};

// The body of the thread "logg-uppladdning".
void upload_thread(std::shared_ptr<LogUploader> shared, UploadSettings settings, std::unique_ptr<Transport> transport,
                   ravlon_grund::Clock& clock);

}  // namespace ravlon_logg::logg
