#pragma once
// ravlon_clipboard::delning: the watcher that sends each new text on the
// customer's clipboard to the technician while the consent holds.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <tl/expected.hpp>

#include "ravlon_clipboard/delning.hpp"
#include "ravlon_grund/error.hpp"
#include "ravlon_grund/klocka.hpp"

namespace ravlon_clipboard::delning {

// Why a send failed: a message too large for the channel drops the rest of
// its text; any other failure means the channel is gone.
struct SendFailure {
    bool too_large = false;
    ravlon_grund::Error error;
};

// What the watcher asks of the session.
struct WatcherPorts {
    // Whether the customer still consents to sharing the clipboard; read
    // under the session's state lock, before every send.
    std::function<bool()> consent_given;
    // Whether the technician has paused the view; a change seen while paused
    // is not sent, then or later.
    std::function<bool()> view_paused;
    // Sends one message to the technician (as GuestMessage Clipboard).
    std::function<tl::expected<void, SendFailure>(const proto::ClipboardMessage&)> send;
};

// One watcher's steps, driven by WatcherThread or by a test.
class ClipboardWatcher {
public:
    ClipboardWatcher(Clipboard& clipboard, ClipboardState& state, PartCounter& counter, WatcherPorts ports);

    // Reads the clipboard once and keeps it as seen, sending nothing, so that
    // what was there before the consent stays private.
    void begin();
    // One look at the clipboard, sending a change; false when the watcher is
    // done (channel gone, consent withdrawn or stopped).
    bool tick();
    // Sends nothing more: waits only for a send under way to end.
    void stop();

private:
    bool may_send() const;
    bool send_all(const std::vector<proto::ClipboardMessage>& messages);

    Clipboard& clipboard_;
    ClipboardState& state_;
    PartCounter& counter_;
    WatcherPorts ports_;
    std::atomic<bool> stopped_{false};
    std::mutex send_mutex_;  // held through each check and send, so stop() is final
};

// Runs a watcher on a thread of its own: the first look at once, then one
// every kWatchPeriod, until it ends by itself or stop() (also on drop).
class WatcherThread {
public:
    WatcherThread(std::shared_ptr<Clipboard> clipboard, std::shared_ptr<ClipboardState> state, WatcherPorts ports,
                  ravlon_grund::Clock& clock = ravlon_grund::real_clock());
    ~WatcherThread();
    WatcherThread(const WatcherThread&) = delete;
    WatcherThread& operator=(const WatcherThread&) = delete;

    // Ends the watcher at once: nothing is sent after it returns. A read of
    // the clipboard under way ends by itself (bounded); the drop waits for it.
    void stop();
    // Whether the watcher has ended by itself or was stopped.
    bool finished() const { return finished_; }

private:
    void run();

    std::shared_ptr<Clipboard> clipboard_;
    std::shared_ptr<ClipboardState> state_;
    ravlon_grund::Clock& clock_;
    ClipboardWatcher watcher_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace ravlon_clipboard::delning
