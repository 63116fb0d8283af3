// Building and running the application shell: extensions, managed states,
// handlers, the setup step, and the lifecycle rules (closing the window hides
// it; only an exit with a code ends the agent).
#pragma once

#include <memory>

#include "error/error.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

namespace quinsely {

// The backend `run()` uses: the GTK shell when a display is available, the
// headless shell otherwise (QUINSELY_SHELL=gtk or =headless chooses).
std::shared_ptr<shell::Backend> make_default_backend();

// A builder with the extensions (deep links, dialogs, file access, opener,
// notifications, updater), the empty `AppState`, `CaptureState` and
// `PreviewState`, and the handlers.
shell::Builder make_builder(const shell::Config& config);
Result<shell::App> build_app(std::shared_ptr<shell::Backend> backend, shell::Config config);

// The one-time setup step, on the main thread once the loop is ready.
Result<void> setup(shell::AppHandle& app);

// A close request hides the window instead.
void on_window_event(shell::Window& window, shell::WindowEvent& event);
// An exit request without a code is cancelled and hides the main window.
void on_run_event(shell::AppHandle& app, shell::RunEvent& event);

// Loads the compiled-in configuration, builds the app on `backend` and runs it
// until an exit goes through; returns the process status (SIGINT and SIGTERM
// exit with 0; a failed build or setup gives 101 with the message on standard
// error; a restart starts the program anew).
int run(std::shared_ptr<shell::Backend> backend);
int run();

}  // namespace quinsely
