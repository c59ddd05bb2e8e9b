#include "ravlon_grund/detail/atervag.hpp"

#include <vector>

#include <boost/asio/error.hpp>

namespace ravlon_grund {

namespace detail {

namespace {

// A wait whose runtime is gone while its job may still use the coroutine's
// frame: kept for the rest of the process, where a leak checker sees it, and
// never destroyed.
void keep_forever(std::unique_ptr<ReturnPath::Waiting> waiting) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::unique_ptr<ReturnPath::Waiting>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(waiting));
}

}  // namespace

ReturnPath::Ticket ReturnPath::next_ticket() {
    std::lock_guard lock(mutex_);
    return next_++;
}

void ReturnPath::enter(Ticket ticket, std::unique_ptr<Waiting> waiting, AtClose at_close) {
    std::unique_lock lock(mutex_);
    if (!open_) {
        // A context that shuts down takes no new waits; the coroutine's frame
        // may be what runs this, so it is not destroyed here either.
        keep_forever(std::move(waiting));
        return;
    }
    auto& entry = entries_[ticket];
    entry.waiting = std::move(waiting);
    entry.at_close = at_close;
}

void ReturnPath::post_resume(Entry& entry, Ticket ticket, boost::system::error_code ec) {
    entry.resuming = true;
    // Posted under the lock: close() cannot come between the look at open_
    // and the post, so nothing is ever posted into a context that is gone.
    entry.waiting->post_resume(shared_from_this(), ticket, ec);
}

void ReturnPath::done(Ticket ticket) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.resuming) return;  // abandoned: the result is dropped
    post_resume(it->second, ticket, {});
}

void ReturnPath::abandon(Ticket ticket) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.resuming) return;
    post_resume(it->second, ticket, boost::asio::error::operation_aborted);
}

void ReturnPath::resume(Ticket ticket, boost::system::error_code ec) {
    std::unique_ptr<Waiting> waiting;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(ticket);
        if (it == entries_.end()) return;
        waiting = std::move(it->second.waiting);
        entries_.erase(it);
    }
    waiting->complete(ec);
}

void ReturnPath::close() {
    std::map<Ticket, Entry> entries;
    {
        std::lock_guard lock(mutex_);
        open_ = false;
        entries.swap(entries_);
    }
    // No lock held: destroying a coroutine's frame may run anything.
    for (auto& [ticket, entry] : entries) {
        if (entry.resuming || entry.at_close == AtClose::Destroy)
            entry.waiting.reset();
        else
            keep_forever(std::move(entry.waiting));  // its job may still reach into the frame
    }
}

}  // namespace detail

}  // namespace ravlon_grund
