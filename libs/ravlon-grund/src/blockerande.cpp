/*
 * A pool of named threads for blocking jobs, grown lazily up to a cap of at least one and joined
 * on destruction. push queues a job and starts a thread only when queued jobs outnumber idle
 * workers. Workers take jobs first in, first out and run them without holding the lock. Jobs still
 * queued at destruction run before the workers exit.
 */
#include "ravlon_grund/blockerande.hpp"

#include "ravlon_grund/thread.hpp"

namespace ravlon_grund {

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
    // For example, one idle worker and two queued jobs gives 1 < 2, so a thread is added.
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        try {
            // Reserving first means push_back cannot fail after the thread exists, which would
            // leave a running std::thread unowned.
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
        // A worker exits only once the queue is empty, so stopping drains the queue first.
        if (jobs_.empty()) return;  // stopping, nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job->run();
        // Destroys the job before the lock is taken back, so its destructor runs unlocked.
        job.reset();
        lock.lock();
    }
}

}  // namespace ravlon_grund
