#include "capture/screen/window.hpp"

#include "logging/log.hpp"

namespace quinsely::capture::screen {

void activate_app(std::int32_t pid, const platform::Workspace& workspace) {
    if (!workspace.application(pid)) return;
    // Whether the system agreed makes no difference to the capture.
    (void)workspace.activate(pid);
    // The log target keeps the name the log's readers filter on.
    QLOG_INFO("quinsely_desktop::capture::macos::window",
              "Activated captured window's app (PID {})", pid);
}

}  // namespace quinsely::capture::screen
