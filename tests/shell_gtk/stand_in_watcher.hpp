// A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on a
// given session bus, records each RegisterStatusNotifierItem, and lets the test
// call the registered item over the same connection.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quinsely::shell::gtk::testing {

struct ItemRegistration {
    std::string sender;    // the caller's unique name
    std::string argument;  // what it passed: a bus name or an object path
};

class StandInWatcher {
  public:
    explicit StandInWatcher(const std::string& bus_address);
    ~StandInWatcher();
    StandInWatcher(const StandInWatcher&) = delete;
    StandInWatcher& operator=(const StandInWatcher&) = delete;

    std::vector<ItemRegistration> registrations() const;
    // A method call to `destination`; null when it failed (`error` says why).
    GVariant* call(const std::string& destination, const char* path, const char* interface,
                   const char* method, GVariant* parameters, std::string* error = nullptr) const;

  private:
    static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer self);
    void serve(const std::string& bus_address);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<ItemRegistration> registrations_;
    std::thread thread_;
};

}  // namespace quinsely::shell::gtk::testing
