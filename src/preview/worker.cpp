/*
 * Runs posted jobs in order on one thread it owns, sharing a deque with posting threads under one
 * mutex. post_seek drops queued seeks and raises the running seek's cancel flag before queueing;
 * run drops the lock while each job runs and drains the queue before the last job.
 */
#include "preview/worker.hpp"

#include <vector>

#include "runtime/task.hpp"

namespace quinsely::preview {

PreviewWorker::PreviewWorker() : thread_([this] { run(); }) {}

PreviewWorker::~PreviewWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // run leaves its loop only with an empty queue, so join returns after every queued entry has
    // run.
    thread_.join();
}

void PreviewWorker::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        // A null superseded callback marks a plain job that no later seek can drop.
        queue_.push_back({std::move(job), nullptr});
    }
    wake_.notify_all();
}

void PreviewWorker::post_seek(Job job, std::function<void()> superseded) {
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        std::erase_if(queue_, [&](Entry& entry) {
            if (!entry.superseded) return false;
            dropped.push_back(std::move(entry.superseded));
            return true;
        });
        // running_seek_ is set only while a seek runs, so a plain job in progress is never
        // cancelled.
        if (running_seek_) running_seek_->store(true);
        queue_.push_back({std::move(job), std::move(superseded)});
    }
    wake_.notify_all();
    // Callbacks run after the mutex is released, so one that posts again cannot deadlock on it.
    for (auto& answer : dropped) answer();
}

void PreviewWorker::set_last(std::function<void()> last) {
    std::lock_guard lock(mutex_);
    last_ = std::move(last);
}

void PreviewWorker::run() {
    runtime::detail::name_current_thread("quinsely-preview");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, with nothing left to answer
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        if (entry.superseded) running_seek_ = entry.cancel;
        // Unlocked so posts and cancellation reach the queue while the job runs.
        lock.unlock();
        try {
            entry.job(*entry.cancel);
        } catch (...) {
            // The job answers its own caller; a throw must not end the worker
            // (the caller's reply is then the shell's "no reply" error).
        }
        lock.lock();
        running_seek_.reset();
    }
    auto last = std::move(last_);
    lock.unlock();
    if (last) last();
}

}  // namespace quinsely::preview
