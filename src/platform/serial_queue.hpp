// A serial queue: posted tasks run one after another on a thread of its own,
// as the platform runs its callbacks. Closing drops what has not started and
// waits for the running task, so no task runs once `close` has returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quinsely::platform {

class SerialQueue {
  public:
    explicit SerialQueue(std::string thread_name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // False (and the task dropped) once the queue is closed.
    bool post(std::function<void()> task);
    // Called from one of the queue's own tasks it cannot wait for that task:
    // the thread then ends by itself after it.
    void close();

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::string thread_name_;
    std::thread thread_;
};

// Waits for `thread`, or lets it go when it is the calling thread itself.
void join_unless_self(std::thread& thread);

}  // namespace quinsely::platform
