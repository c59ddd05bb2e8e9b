/*
 * Watches the customer's clipboard and forwards each change to the technician. ClipboardWatcher
 * reads through `look`, records each result in the shared ClipboardState, and sends the messages
 * from messages_for through WatcherPorts while it is not stopped and consent holds. `begin` must
 * run before the first `tick`, so that content from before the consent counts as already seen.
 * WatcherThread calls `begin`, then `tick` once per kWatchPeriod on its own thread, and ends
 * through a flag and condition variable that `stop` sets.
 */
#include "ravlon_clipboard/urklippsvakt.hpp"

#include <utility>

#include "ravlon_grund/log.hpp"
#include "ravlon_grund/thread.hpp"

namespace ravlon_clipboard::delning {
namespace {

constexpr std::string_view kTarget = "ravlon_clipboard::delning";

// A read that fails counts as nothing at the start, and is skipped later.
std::optional<Seen> look(Clipboard& clipboard) {
    auto result = read_clipboard_text(clipboard);
    if (result) return Seen{std::move(*result), 0};
    if (result.error().kind() == ClipboardError::Kind::TooLarge) return Seen{std::nullopt, result.error().bytes()};
    RAVLON_LOG_AT(ravlon_grund::log::Level::Trace, kTarget, "kunde inte läsa urklippet",
                  ravlon_grund::log::field("err", result.error()));
    return std::nullopt;
}

}  // namespace

ClipboardWatcher::ClipboardWatcher(Clipboard& clipboard, ClipboardState& state, PartCounter& counter,
                                   WatcherPorts ports)
    : clipboard_(clipboard), state_(state), counter_(counter), ports_(std::move(ports)) {}

// A failed first read is stored as `Seen{}` (no text), so any text that appears later counts as a
// change.
void ClipboardWatcher::begin() { state_.replace(look(clipboard_).value_or(Seen{})); }

// Setting the flag first, then taking and releasing `send_mutex_`, waits out a send under way. Any
// later check in send_all sees `stopped_` under that same mutex.
void ClipboardWatcher::stop() {
    stopped_ = true;
    std::lock_guard lock(send_mutex_);
}

bool ClipboardWatcher::may_send() const { return !stopped_ && ports_.consent_given(); }

// store_if_changed runs before the pause check. A change seen while paused is therefore recorded,
// and it never differs again later, so it is never sent.
bool ClipboardWatcher::tick() {
    if (!may_send()) return false;
    auto seen = look(clipboard_);
    if (!seen || !state_.store_if_changed(*seen)) return true;
    if (ports_.view_paused()) return true;
    if (seen->too_large != 0)
        LOG_WARN(kTarget, "urklippet är för stort för att skickas",
                 ravlon_grund::log::field("err", ClipboardError::too_large(seen->too_large)));
    return send_all(messages_for(*seen, counter_));
}

bool ClipboardWatcher::send_all(const std::vector<proto::ClipboardMessage>& messages) {
    for (const auto& message : messages) {
        std::lock_guard lock(send_mutex_);
        // The consent is asked again for every part: a withdrawal in the
        // middle of a long text stops the rest.
        if (!may_send()) {
            LOG_DEBUG(kTarget, "samtycket till urklippet är borta, slutar bevaka urklippet");
            return false;
        }
        auto sent = ports_.send(message);
        if (sent) continue;
        // An oversized message drops the rest of its parts but keeps the watcher running. The
        // state already holds this text, so it is not retried.
        if (sent.error().too_large) {
            LOG_WARN(kTarget, "kunde inte skicka urklippet", ravlon_grund::log::field("err", sent.error().error));
            return true;
        }
        LOG_DEBUG(kTarget, "styrkanalen är borta, slutar bevaka urklippet",
                  ravlon_grund::log::field("err", sent.error().error));
        return false;
    }
    return true;
}

WatcherThread::WatcherThread(std::shared_ptr<Clipboard> clipboard, std::shared_ptr<ClipboardState> state,
                             WatcherPorts ports, ravlon_grund::Clock& clock)
    : clipboard_(std::move(clipboard)),
      state_(std::move(state)),
      clock_(clock),
      watcher_(*clipboard_, *state_, process_part_counter(), std::move(ports)) {
    // Started last in the constructor, once every member the thread uses has been initialised.
    thread_ = ravlon_grund::spawn_named("urklippsbevakare", [this] { run(); });
}

// `join` also waits for a clipboard read that is still under way in `run`.
WatcherThread::~WatcherThread() {
    stop();
    thread_.join();
}

void WatcherThread::stop() {
    watcher_.stop();
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

// `next` advances by fixed steps from the first look, so the time a tick takes does not shift the
// schedule. The lock is released around `tick` so that `stop` can take it. The inner loop
// re-checks both `stopping_` and the clock after every wake. `finished_` is set on both ways out.
void WatcherThread::run() {
    watcher_.begin();
    auto next = clock_.now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        bool go_on = watcher_.tick();
        lock.lock();
        if (!go_on) break;
        next += kWatchPeriod;
        while (!stopping_ && clock_.now() < next) clock_.wait_until(wake_, lock, next);
    }
    finished_ = true;
}

}  // namespace ravlon_clipboard::delning
