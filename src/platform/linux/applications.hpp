// Who owns a window, in the workspace's terms. The one place that maps an X
// client to an application:
//   - the process: the window's `_NET_WM_PID`;
//   - the application id (standing where other systems put a bundle id): the
//     id of the desktop entry found for the window's `WM_CLASS`, without
//     ".desktop" ("firefox-esr", "org.mozilla.firefox", "chromium", "zoom").
//     The entry is looked up through GIO by the class and the instance name
//     as they are and in lower case, then by the entries' StartupWMClass;
//     without an entry the id is the `WM_CLASS` class itself;
//   - the name: the desktop entry's Name, else the process's /proc/<pid>/comm,
//     else the `WM_CLASS` class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quinsely::platform::linux_desktop {

struct WmClass {
    std::string instance;
    std::string class_name;
};

struct AppIdentity {
    std::optional<std::string> app_id;
    std::optional<std::string> name;
    friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

AppIdentity identify_application(std::optional<std::int32_t> pid,
                                 const std::optional<WmClass>& wm_class);

}  // namespace quinsely::platform::linux_desktop
