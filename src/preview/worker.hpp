// A thread of its own for the preview's media work: jobs run one after
// another in the order they were posted, never on the main loop, and the GES
// timelines they build stay on this one thread.
//
// A newer seek supersedes an older one: a seek still queued is dropped (its
// `superseded` callback runs instead), and a seek already running is asked to
// give up through its cancel flag.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quinsely::preview {

class PreviewWorker {
  public:
    // Runs on the worker; `cancel` turns true when a newer seek supersedes it.
    using Job = std::function<void(const std::atomic<bool>& cancel)>;

    PreviewWorker();
    // Runs what is queued, then `last` (if any), then ends the thread.
    ~PreviewWorker();
    PreviewWorker(const PreviewWorker&) = delete;
    PreviewWorker& operator=(const PreviewWorker&) = delete;

    void post(Job job);
    // A job that a later `post_seek` may supersede; `superseded` runs (on the
    // posting thread) when the job is dropped before it started.
    void post_seek(Job job, std::function<void()> superseded);
    // The job run on the worker just before it ends (e.g. dropping what it built).
    void set_last(std::function<void()> last);

  private:
    struct Entry {
        Job job;
        std::function<void()> superseded;  // set for seeks only
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    };

    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::shared_ptr<std::atomic<bool>> running_seek_;  // the cancel flag of the seek running now
    std::function<void()> last_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace quinsely::preview
