// Running a `GtkShell` application inside a test: private XDG directories, a
// configuration with the agent's grants for loopback pages, and a driver
// thread that acts while the loop runs on the test's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/private_desktop.hpp"

namespace quinsely::shell::gtk::testing {

// Points XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_STATE_HOME at
// a fresh temporary folder for the life of the object.
class PrivateDirs {
  public:
    PrivateDirs();
    ~PrivateDirs();
    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

// A unique application identifier, so that tests running at the same time on
// one session bus do not meet as instances of one application.
std::string unique_identifier(std::string_view name);

// The agent's grants (main window; loopback over HTTP/HTTPS; the agent's
// permission list; file access in the application's directories) for an
// application with `identifier`.
Config test_config(const std::string& identifier);

// The main window's settings for a page at `url`.
WindowConfig main_window(std::string url);

// Builds the app on a `GtkShell`, runs its loop on this thread and `drive` on
// another once setup is done. `drive` ends the run with `app.exit(code)`;
// after `limit` (there for a hung loop, so it leaves room for an instrumented
// build on a loaded machine) the run is ended with code 99. `on_run_event`
// sees the run events as the agent's handler would; `on_window_handle` hears
// the windows' handles for other programs' dialogs.
RunOutcome run_app(Builder builder, Config config, std::function<void(AppHandle)> drive,
                   std::chrono::seconds limit = std::chrono::seconds(300),
                   RunEventHandler on_run_event = {}, WindowHandleListener on_window_handle = {});

using quinsely::testing::kDesktopPollPace;
using quinsely::testing::wait_until;

}  // namespace quinsely::shell::gtk::testing
