/*
 * Implements the log upload. A process-wide LogUploader is published through an atomic pointer,
 * fed by every log writer through on_log_line, and drained by an UploadLoop on a detached thread.
 * Writers clean and mask each line and queue it under queue_mutex_, dropping the oldest lines
 * above kQueueCeiling. The loop forms a batch under the same lock, posts it outside the lock and
 * judges the status: success and non-refusal 4xx count as sent, while refusal or the volume cap
 * end the upload. Any other result is retried with the same sekvens after a growing pause.
 * Flushers raise flush_requested_ and wait until the loop raises flush_done_ or end() releases
 * them.
 */
#include "ravlon_logg/uppladdning.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/maskering.hpp"
#include "ravlon_grund/tecken.hpp"
#include "ravlon_grund/thread.hpp"

namespace ravlon_logg::logg {
namespace {

using namespace std::chrono_literals;

// Set once by the first successful start and never cleared: log writers and
// flushes on every thread read it without a lock, up to the process's end.
std::atomic<LogUploader*> published{nullptr};

// These three statuses end uploading for good; see judge.
bool is_refusal(long status) { return status == 401 || status == 403 || status == 429; }

bool is_done(long status) {
    // Also true for every 4xx except the refusals. 1xx, 3xx, 5xx and other codes are retried.
    if (status >= 200 && status <= 299) return true;
    // A batch the collector rejects is thrown away; refusals end uploading.
    return status >= 400 && status <= 499 && !is_refusal(status);
}

}  // namespace

std::string clean_line(std::string_view in) {
    while (!in.empty() && (in.back() == '\r' || in.back() == '\n')) in.remove_suffix(1);
    return ravlon_grund::tecken::cleaned(in);
}

void mask_secrets(std::string& line) {
    static constexpr std::string_view kNames[] = {"reconnect_key", "credential", "password", "sdp"};
    line = ravlon_grund::maskering::masked(line, kNames);
}

std::string overflow_line(std::uint64_t dropped) {
    return fmt::format("-- {} loggrader kom aldrig iväg (kön var full); de finns i filen på datorn --", dropped);
}

std::string batch_json(const UploadSettings& settings, const std::vector<std::string>& sessions,
                       const std::optional<std::string>& user, std::uint64_t sekvens,
                       const std::vector<std::string>& lines) {
    // The collector relies on this member order; plain json would sort it.
    nlohmann::ordered_json batch;
    batch["korning"] = settings.run_id;
    batch["program"] = settings.program;
    batch["version"] = settings.version;
    batch["roll"] = settings.role;
    batch["dator"] = settings.computer;
    batch["anvandare"] = user ? nlohmann::ordered_json(*user) : nlohmann::ordered_json(nullptr);
    batch["sessioner"] = sessions;
    batch["sekvens"] = sekvens;
    batch["rader"] = lines;
    // Compact output with non-ASCII left as it is; the replace handler substitutes invalid UTF-8
    // instead of throwing.
    return batch.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<long> upload_batch(Transport& transport, const UploadSettings& settings,
                                 const std::vector<std::string>& sessions, const std::optional<std::string>& user,
                                 std::uint64_t sekvens, const std::vector<std::string>& lines) {
    return transport.post(batch_json(settings, sessions, user, sekvens, lines));
}

// --- LogUploader -------------------------------------------------------------

void LogUploader::on_log_line(std::string_view line) {
    // The unlocked check only saves cleaning and masking after the end; the check under the lock
    // below is the one that counts.
    if (line.empty() || !active()) return;
    std::string clean = clean_line(line);
    if (clean.empty()) return;
    mask_secrets(clean);
    std::lock_guard lock(queue_mutex_);
    // Checked again under the lock: a line slipping in after the end would stay queued for good.
    if (!active()) return;
    queued_bytes_ += clean.size();
    queue_.push_back(std::move(clean));
    // Drops the oldest lines, each counted in dropped_. Example: 4,194,000 bytes queued plus a new
    // 1000-byte line is over the ceiling, so lines leave from the front until at most 4,194,304
    // remain. A single line above the ceiling drops itself as well.
    while (queued_bytes_ > kQueueCeiling) {
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
        ++dropped_;
    }
    // The thread also wakes on its own timer; this only brings the send forward once a batch's
    // worth is queued.
    if (queued_bytes_ >= kEarlySend) uploader_wake_.notify_one();
}

void LogUploader::add_session(std::string_view session_id) {
    std::lock_guard lock(sessions_mutex_);
    // An id already present is ignored, so the list keeps join order without duplicates.
    if (std::find(sessions_.begin(), sessions_.end(), session_id) == sessions_.end())
        sessions_.emplace_back(session_id);
}

std::vector<std::string> LogUploader::sessions() const {
    std::lock_guard lock(sessions_mutex_);
    return sessions_;
}

std::optional<std::string> LogUploader::user() const {
    std::lock_guard lock(user_mutex_);
    return user_;
}

FlushEnd LogUploader::flush(ravlon_grund::Clock& clock) {
    // The upload thread would wait on itself until the deadline, so it returns at once.
    if (on_upload_thread()) return FlushEnd::OwnThread;
    if (!active()) return FlushEnd::Ended;
    // The deadline is taken before the request, so the whole call waits at most kFlushWait.
    const auto deadline = clock.now() + kFlushWait;
    const auto target = request_flush();
    const auto end = wait_flush(target, deadline, clock);
    end_flush();
    return end;
}

// The returned number is this request's target. flush_done_ jumps straight to flush_requested_, so
// one completion answers every earlier request as well.
std::uint64_t LogUploader::request_flush() {
    std::lock_guard lock(queue_mutex_);
    flush_requested_ += 1;
    // Makes the loop hurry while the thread waits; every request_flush must be followed by
    // end_flush, even after a timeout, or the loop keeps seeing a waiter.
    ++flush_waiters_;
    uploader_wake_.notify_one();
    return flush_requested_;
}

FlushEnd LogUploader::wait_flush(std::uint64_t target, ravlon_grund::Clock::Instant deadline,
                                 ravlon_grund::Clock& clock) {
    std::unique_lock lock(queue_mutex_);
    // Re-checked after each wake-up, since the wait also wakes early and for other targets.
    while (flush_done_ < target) {
        if (!active()) return FlushEnd::Ended;
        if (clock.now() >= deadline) return FlushEnd::TimedOut;
        clock.wait_until(flush_wake_, lock, deadline);
    }
    // end() also raises flush_done_, so reaching the target alone does not prove that the lines
    // went out.
    return active() ? FlushEnd::Done : FlushEnd::Ended;
}

void LogUploader::end_flush() {
    std::lock_guard lock(queue_mutex_);
    --flush_waiters_;
}

// The loop ends on its next turn, even with a batch pending, through finish and end.
void LogUploader::stop() {
    std::lock_guard lock(queue_mutex_);
    stop_requested_ = true;
    uploader_wake_.notify_one();
}

void LogUploader::end() {
    std::lock_guard lock(queue_mutex_);
    // Stored under the queue lock, so on_log_line's second check, made under the same lock, cannot
    // queue a line after the queue is cleared.
    active_.store(false, std::memory_order_release);
    queue_.clear();
    queued_bytes_ = 0;
    dropped_ = 0;
    // Releases every flusher; each one sees the upload inactive and returns Ended.
    flush_done_ = flush_requested_;
    flush_wake_.notify_all();
}

std::uint64_t LogUploader::queued_bytes() const {
    std::lock_guard lock(queue_mutex_);
    return queued_bytes_;
}

std::uint64_t LogUploader::dropped() const {
    std::lock_guard lock(queue_mutex_);
    return dropped_;
}

std::size_t LogUploader::queued_lines() const {
    std::lock_guard lock(queue_mutex_);
    return queue_.size();
}

// --- UploadLoop --------------------------------------------------------------

UploadLoop::UploadLoop(std::shared_ptr<LogUploader> shared, UploadSettings settings,
                       std::unique_ptr<Transport> transport, ravlon_grund::Clock& clock)
    : shared_(std::move(shared)),
      settings_(std::move(settings)),
      transport_(std::move(transport)),
      clock_(clock),
      next_send_(clock.now() + kSendPeriod) {}

// The recorded id is what makes flush on this thread return OwnThread.
void UploadLoop::run() {
    shared_->set_upload_thread(std::this_thread::get_id());
    while (turn(true).kind != Step::Ended) {
    }
}

// Runs under the queue lock. The overflow line goes first and is left out of bytes, so it never
// counts toward kVolumeCap. dropped_ is reset so each loss is reported once, and a retry resends
// the same line. At least one line is taken even when it alone exceeds kBatchBytes. Example: with
// queued lines of 40000 and 30000 bytes, only the first is taken, since 70000 > 65536.
UploadLoop::Batch UploadLoop::form_batch() {
    auto& s = *shared_;
    Batch batch;
    if (s.dropped_ != 0) {
        batch.lines.push_back(overflow_line(s.dropped_));
        s.dropped_ = 0;
    }
    while (!s.queue_.empty()) {
        const auto size = s.queue_.front().size();
        if (!batch.lines.empty() && batch.bytes + size > kBatchBytes) break;
        batch.bytes += size;
        s.queued_bytes_ -= size;
        batch.lines.push_back(std::move(s.queue_.front()));
        s.queue_.pop_front();
    }
    return batch;
}

// end() empties the queue and releases flushers, and the pending batch is dropped with it.
UploadLoop::Step UploadLoop::finish(Step step) {
    ended_ = true;
    pending_.reset();
    shared_->end();
    return step;
}

UploadLoop::Step UploadLoop::turn(bool sleep) {
    if (ended_) return {Step::Ended, {}, {}};
    // A transport that could not be built ends uploading on the first turn.
    if (!transport_) return finish({Step::Ended, {}, {}});
    auto& s = *shared_;
    std::unique_lock lock(s.queue_mutex_);
    for (;;) {
        // Checked first on every pass, before any pending retry.
        if (s.stop_requested_) {
            lock.unlock();
            return finish({Step::Ended, {}, {}});
        }
        const auto now = clock_.now();
        // Only a flusher that still waits may hurry the thread, and each flush
        // request only once: one that gave up must not turn the retry pauses
        // into a request storm.
        const bool flush_waiting = s.flush_waiters_ > 0 && s.flush_requested_ > s.flush_done_;
        const bool flush_hurries = flush_waiting && flush_served_ < s.flush_requested_;
        if (pending_) {
            // A pending batch is a retry. It waits out its pause unless a new flush request
            // hurries it once.
            if (flush_hurries || now >= next_send_) break;
        } else if (!s.queue_.empty()) {
            // A new batch is formed at once for a waiting flusher, for a full early-send load, or
            // when the timer is due.
            if (flush_waiting || s.queued_bytes_ >= kEarlySend || now >= next_send_) {
                pending_ = form_batch();
                break;
            }
        } else if (s.flush_requested_ > s.flush_done_) {
            s.flush_done_ = s.flush_requested_;
            s.flush_wake_.notify_all();
            continue;
        }
        // An idle loop re-arms the timer from now, so the next period does not start in the past.
        if (!pending_ && now >= next_send_) next_send_ = now + kSendPeriod;
        // Keeps at least kShortestSleep between looks even when next_send_ is already close.
        const auto until = std::max(next_send_, now + kShortestSleep);
        if (!sleep) return {Step::Waiting, {}, until};
        // Woken by on_log_line, request_flush or stop, or by the time limit.
        clock_.wait_until(s.uploader_wake_, lock, until);
    }
    // Marks the current flush request as served, so a failed send is not retried at once again for
    // that same request.
    if (s.flush_waiters_ > 0) flush_served_ = s.flush_requested_;
    // Released before posting, so log writers are not held up for the length of a request, which
    // can take up to kRequestLimit.
    lock.unlock();

    // Sessions and user are read at send time, so a retry carries the sessions that joined in the
    // meantime.
    const auto status = upload_batch(*transport_, settings_, s.sessions(), s.user(), sekvens_, pending_->lines);
    return judge(status);
}

UploadLoop::Step UploadLoop::judge(std::optional<long> status) {
    const Step sent{Step::Sent, status, {}};
    const auto now = clock_.now();
    if (status && is_done(*status)) {
        // Only queued line bytes count toward the cap, and sekvens advances only on success, so a
        // retry keeps its number.
        delivered_ += pending_->bytes;
        pending_.reset();
        next_send_ = now + kSendPeriod;
        pause_ = 0s;
        // Checked after adding, so the last batch can pass the cap. Example: 20,950,000 delivered
        // plus 65,000 is 21,015,000, at least 20,971,520, so uploading ends.
        if (delivered_ >= kVolumeCap) return finish(sent);
        ++sekvens_;
        return sent;
    }
    // No answer at all, like any status not handled above, falls through to a retry.
    if (status && is_refusal(*status)) return finish(sent);
    // Kept with its sekvens, so the collector can tell a retry from a new batch.
    pause_ =
        2 * pause_ < 6s ? std::chrono::seconds(kFirstPause) : std::min<std::chrono::seconds>(2 * pause_, kLongestPause);
    next_send_ = now + pause_;
    return sent;
}

void upload_thread(std::shared_ptr<LogUploader> shared, UploadSettings settings, std::unique_ptr<Transport> transport,
                   ravlon_grund::Clock& clock) {
    UploadLoop loop(std::move(shared), std::move(settings), std::move(transport), clock);
    loop.run();
}

// --- the process-wide upload -------------------------------------------------

bool start_upload(UploadStart start) {
    // A quick check that avoids building a curl client once an upload runs. The compare-exchange
    // in the other overload still settles races.
    if (published.load(std::memory_order_acquire) != nullptr) return false;
    // The user agent is "ravlon-logg/" followed by the version, and an empty ca_file means the
    // system's certificate store.
    auto transport =
        make_curl_transport({start.endpoint, start.key, "ravlon-logg/" + start.version, kRequestLimit, std::string()});
    // Nothing is published yet, so a later start may still try again.
    if (!transport) return false;
    return start_upload(std::move(start), std::move(*transport));
}

bool start_upload(UploadStart start, std::unique_ptr<Transport> transport) {
    auto shared = std::make_shared<LogUploader>();
    LogUploader* expected = nullptr;
    // Only the first caller wins; a loser returns false and its shared state is freed.
    if (!published.compare_exchange_strong(expected, shared.get(), std::memory_order_acq_rel)) return false;
    // The published pointer must stay valid to the process's end, whatever the thread does.
    static_cast<void>(new std::shared_ptr<LogUploader>(shared));

    // Endpoint and key are not kept, since only the transport uses them.
    UploadSettings settings{std::move(start.run_id), std::move(start.program), std::move(start.version),
                            std::move(start.role_label), std::move(start.computer)};
    // If spawning fails, published still points at the ended uploader, so later starts fail and
    // on_log_line returns at the active check.
    try {
        auto thread = ravlon_grund::spawn_named(
            "logg-uppladdning", [shared, settings = std::move(settings), transport = std::move(transport)]() mutable {
                upload_thread(std::move(shared), std::move(settings), std::move(transport), ravlon_grund::real_clock());
            });
        // Detached: it owns its share of the uploader, and the last flush
        // waits for its lines, not for the thread.
        thread.detach();
    } catch (const std::system_error&) {
        // Inactive at once, so no line is kept and no flush waits for a thread that never ran.
        shared->end();
        return false;
    }
    return true;
}

void on_log_line(std::string_view line) {
    // Every public entry point below does nothing when no upload was ever published.
    if (auto* uploader = published.load(std::memory_order_acquire)) uploader->on_log_line(line);
}

void flush() {
    // The result of the flush is ignored; callers only get the bounded wait.
    if (auto* uploader = published.load(std::memory_order_acquire)) uploader->flush(ravlon_grund::real_clock());
}

void add_session(std::string_view session_id) {
    if (auto* uploader = published.load(std::memory_order_acquire)) uploader->add_session(session_id);
}

std::vector<std::string> sessions() {
    // Also answers after uploading has ended, from the same published uploader.
    if (auto* uploader = published.load(std::memory_order_acquire)) return uploader->sessions();
    return {};
}

}  // namespace ravlon_logg::logg
