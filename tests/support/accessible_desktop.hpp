// A private desktop with the accessibility bus: PrivateDesktop plus its own
// HOME and XDG_RUNTIME_DIR, and the bus's launcher started with them and with
// settings kept in memory, so turning accessibility on never reaches the
// user's own settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/private_desktop.hpp"

namespace quinsely::testing {

class AccessibleDesktop {
  public:
    AccessibleDesktop();
    ~AccessibleDesktop();
    AccessibleDesktop(const AccessibleDesktop&) = delete;
    AccessibleDesktop& operator=(const AccessibleDesktop&) = delete;

    PrivateDesktop& desktop() { return desktop_; }
    // The environment of a program on this desktop; toolkits' accessibility
    // bridges are on.
    Env env(Env extra = {}) const;
    // Points this process at the desktop (DISPLAY, session bus, HOME, XDG
    // folders), for code under test that runs in the test process. What it
    // changed is put back when the desktop goes.
    void adopt();
    // Sets org.a11y.Status.IsEnabled, as the accessibility prompt does.
    bool set_accessibility(bool enabled) const;
    // Ends the accessibility bus (its launcher and the launcher's children)
    // and starts it again with accessibility on; false when that fails.
    bool restart_accessibility_bus() const;
    // Sends the signal to the accessibility bus's launcher and its children
    // (the bus, the registry): SIGSTOP freezes the whole bus, SIGCONT wakes it.
    bool signal_accessibility_bus(int signal_number) const;

  private:
    std::vector<pid_t> accessibility_bus_processes() const;

    PrivateDesktop desktop_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quinsely::testing
