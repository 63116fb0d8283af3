#include "lib/run.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "app/state.hpp"
#include "capture/commands.hpp"
#include "capture/state.hpp"
#include "config/app_config.hpp"
#include "config/web_app_url.hpp"
#include "detector/session.hpp"
#include "lib/commands.hpp"
#include "lib/deep_link.hpp"
#include "lib/updates.hpp"
#include "logging/install.hpp"
#include "logging/log.hpp"
#include "media/bootstrap.hpp"
#include "media_engine/init.hpp"
#include "permissions/permissions.hpp"
#include "platform/desktop.hpp"
#include "preview/state.hpp"
#include "runtime/task.hpp"
#include "shell/extension.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "tray/tray.hpp"
#include "updater/install.hpp"
#include "util/command_line.hpp"
#include "util/url.hpp"

namespace quinsely {
namespace {

constexpr const char* kTarget = "quinsely_desktop";
constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

// Runs `body` on a thread with a stack of `stack_bytes` and joins it; false
// when the thread cannot be started.
bool run_with_stack(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    int started = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
            (*static_cast<std::function<void()>*>(argument))();
            return nullptr;
        },
        &body);
    pthread_attr_destroy(&attributes);
    if (started != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

// Set by the signal handler below.
volatile std::sig_atomic_t quit_signal_seen = 0;
extern "C" void note_quit_signal(int) {
    quit_signal_seen = 1;
}

// From the start of `run` a quit signal is only noted, so one that arrives
// while the application is still being built ends it cleanly once it runs.
void note_quit_signals() {
    struct sigaction action {};
    action.sa_handler = note_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// SIGINT and SIGTERM end the agent as the tray's "Quit" does, after stopping a
// running capture. The signals are blocked in every thread started after this
// and taken by one watcher thread. Threads that libraries started before (the
// web engine starts some when it is loaded) do not block them: there a handler
// notes the signal for the watcher instead of letting it end the process.
class QuitOnSignals {
  public:
    explicit QuitOnSignals(shell::AppHandle app) {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        struct sigaction action {};
        action.sa_handler = note_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &previous_int_);
        sigaction(SIGTERM, &action, &previous_term_);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        watcher_ = std::jthread([this, app](std::stop_token stop) {
            const timespec pause{0, 100'000'000};
            while (!stop.stop_requested()) {
                if (sigtimedwait(&signals_, nullptr, &pause) > 0 || quit_signal_seen) {
                    quit_signal_seen = 0;
                    // A terminal or the session ends the agent this way: a
                    // running capture is stopped and finalized first, so the
                    // service keeps a whole recording instead of a torso;
                    // a service that does not answer holds the quit only
                    // for a moment.
                    capture::quit_capture(app);
                    app.exit(0);
                }
            }
        });
    }
    ~QuitOnSignals() {
        watcher_.request_stop();
        watcher_.join();
        sigaction(SIGINT, &previous_int_, nullptr);
        sigaction(SIGTERM, &previous_term_, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    }

  private:
    sigset_t signals_;
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
    std::jthread watcher_;
};

// Starts the program anew with the same arguments (after an update was installed).
void restart_process(const std::filesystem::path& executable) {
    auto args = util::own_command_line();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(executable.c_str(), argv.data());
    std::fprintf(stderr, "cannot restart %s\n", executable.c_str());
}

}  // namespace

std::shared_ptr<shell::Backend> make_default_backend() {
    // The system's screen-sharing picker opens over the agent's window.
    return shell::gtk::make_desktop_backend(
        [](const std::string& label, const std::string& handle) {
            if (label != tray::kMainWindow) return;
            QLOG_INFO(kTarget, "The system's dialogs open over the main window ({})",
                      handle.empty() ? "none" : handle);
            platform::system_desktop()->set_parent_window(handle);
        });
}

shell::Builder make_builder(const shell::Config& config) {
    shell::Builder builder;
    builder.extension(std::make_shared<shell::DeepLinkExtension>(config.deep_link_schemes))
        .extension(std::make_shared<shell::DialogExtension>())
        .extension(std::make_shared<shell::FsExtension>())
        .extension(std::make_shared<shell::OpenerExtension>())
        .extension(std::make_shared<shell::NotificationExtension>())
        .extension(std::make_shared<shell::UpdaterExtension>(config.updater));
    builder.manage(std::make_shared<AppState>())
        .manage(std::make_shared<capture::CaptureState>())
        .manage(std::make_shared<preview::PreviewState>());
    builder.on_window_event(on_window_event).setup(setup).invoke_handler(handle_command);
    return builder;
}

Result<shell::App> build_app(std::shared_ptr<shell::Backend> backend, shell::Config config) {
    auto builder = make_builder(config);
    return std::move(builder).build(std::move(backend), std::move(config));
}

Result<void> setup(shell::AppHandle& app) {
    // Logging first, so the first look at the desktop (which picks its
    // backend) is in the log.
    (void)app.add_extension(std::make_shared<shell::LogExtension>(shell::LogSettings{}));
    QLOG_INFO(kTarget, "{} {} starting; log: {}", app.config().product_name, app.config().version,
              (app.paths().log_dir / log::kLogFileName).string());
    permissions::request_at_boot();
    (void)media::use_bundled_gstreamer();
    if (auto initialised = media_engine::init(); !initialised) {
        QLOG_ERROR(kTarget, "Failed to initialize media engine (GStreamer/GES): {}",
                   initialised.error().text());
    }

    if (auto resolved = config::init_web_app_url(app.config().frontend_url); !resolved)
        return resolved;
    auto url = util::parse_url_text(config::web_app_url());
    if (!url) return std::unexpected(url.error());

    shell::WindowConfig main;
    main.label = std::string(tray::kMainWindow);
    main.url = std::move(*url);
    main.title = app.config().product_name;
    main.width = 800;
    main.height = 600;
    main.resizable = true;
    main.maximized = true;
    if (auto window = app.create_window(main); !window) return std::unexpected(window.error());

    auto menu = app.default_menu();
    if (!menu) return std::unexpected(menu.error());
    if (auto installed = app.set_menu(*menu); !installed) return installed;

    listen_for_deep_links(app);
    if (auto tray = tray::build(app); !tray) return tray;

    app.runtime().spawn([app] { install_updates(app); }, "quinsely-updates");
    app.manage(detector::MonitoringSession::start(app));
    return {};
}

void on_window_event(shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEvent::Kind::CloseRequested) return;
    event.prevent_close();
    (void)window.hide();
}

void on_run_event(shell::AppHandle& app, shell::RunEvent& event) {
    if (event.kind() == shell::RunEvent::Kind::Reopen) return tray::on_reopen(app);
    if (event.kind() != shell::RunEvent::Kind::ExitRequested || event.exit_code()) return;
    event.prevent_exit();
    if (auto main = app.window(tray::kMainWindow)) (void)main->hide();
}

int run(std::shared_ptr<shell::Backend> backend) {
    note_quit_signals();
    // Where an installed update lands, so a restart starts the new version.
    const auto executable = updater::installed_program();
    std::optional<shell::Config> config;
    std::string load_failure;
    bool started = run_with_stack(kConfigStackBytes, [&] {
        try {
            config = config::load_app_config();
        } catch (const std::exception& failure) {
            load_failure = failure.what();
        }
    });
    if (!started || !config) {
        std::fprintf(stderr, "failed to load the application configuration: %s\n",
                     started ? load_failure.c_str() : "failed to spawn thread");
        return 101;
    }
    auto app = build_app(std::move(backend), std::move(*config));
    if (!app) {
        std::fprintf(stderr, "error while building the application: %s\n",
                     app.error().text().c_str());
        return 101;
    }
    shell::RunOutcome outcome;
    {
        QuitOnSignals quit_on_signals(app->handle());
        outcome = app->run(on_run_event);
    }
    if (outcome.setup_error) {
        std::fprintf(stderr, "%s\n", outcome.setup_error->c_str());
        return outcome.exit_code;
    }
    if (outcome.restart) {
        restart_process(executable);
        return 1;
    }
    return outcome.exit_code;
}

int run() {
    return run(make_default_backend());
}

}  // namespace quinsely
