#include "ravlon_grund/blockerande.hpp"

#include "ravlon_grund/thread.hpp"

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

void ReturnPath::enter(Ticket ticket, std::unique_ptr<Waiting> waiting) {
    std::unique_lock lock(mutex_);
    if (!open_) {
        // A context that shuts down takes no new waits; the coroutine's frame
        // may be what runs this, so it is not destroyed here either.
        keep_forever(std::move(waiting));
        return;
    }
    entries_[ticket].waiting = std::move(waiting);
}

void ReturnPath::post_resume(Entry& entry, Ticket ticket, boost::system::error_code ec) {
    entry.resuming = true;
    // Posted under the lock: close() cannot come between the look at open_
    // and the post, so nothing is ever posted into a context that is gone.
    entry.waiting->post_resume(shared_from_this(), ticket, ec);
}

void ReturnPath::job_done(Ticket ticket) {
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
        if (entry.resuming)
            entry.waiting.reset();
        else
            keep_forever(std::move(entry.waiting));  // its job may still reach into the frame
    }
}

}  // namespace detail

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads)
    : name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::push(std::unique_ptr<Job> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        try {
            threads_.reserve(threads_.size() + 1);
            threads_.push_back(spawn_named(name_, [this] { worker(); }));
        } catch (...) {
            // A thread that is busy now takes it later; with none, nobody would.
            if (threads_.empty()) {
                jobs_.pop_back();
                throw;
            }
        }
    }
    lock.unlock();
    cv_.notify_one();
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (jobs_.empty()) return;  // stopping, nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
    }
}

}  // namespace ravlon_grund
