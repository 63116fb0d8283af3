// A stand-in for the desktop's notification server
// (org.freedesktop.Notifications) on a private session bus: it answers as a
// real server does and keeps every notification it was asked to show.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainLoop GMainLoop;

namespace quinsely::testing {

struct ShownNotification {
    std::string app_name;
    std::string summary;
    std::string body;
};

class NotificationDaemon {
  public:
    // Owns the server's name on the bus at `bus_address` once constructed;
    // throws when it cannot.
    explicit NotificationDaemon(std::string bus_address);
    ~NotificationDaemon();
    NotificationDaemon(const NotificationDaemon&) = delete;
    NotificationDaemon& operator=(const NotificationDaemon&) = delete;

    std::vector<ShownNotification> shown() const;

    // Called on the daemon's thread.
    void add(ShownNotification notification);

  private:
    void serve();

    std::string bus_address_;
    mutable std::mutex mutex_;
    std::condition_variable ready_changed_;
    bool ready_ = false;
    std::string failure_;
    GMainLoop* loop_ = nullptr;
    std::vector<ShownNotification> shown_;
    std::thread thread_;
};

}  // namespace quinsely::testing
