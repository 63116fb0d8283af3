/*
 * Test helpers for running the GTK shell in-process. PrivateDirs points the XDG base folders at a
 * fresh temporary tree for its lifetime, unique_identifier and test_config give each app its own
 * identifier and a capability set, and run_app builds and runs the app. While it runs, a driver
 * thread started on Ready steers the app and a watchdog thread ends it with status 99 after a time
 * limit.
 */
#include "shell_gtk/harness.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quinsely::shell::gtk::testing {

namespace fs = std::filesystem;

namespace {
constexpr const char* kXdgVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                         "XDG_STATE_HOME"};
}

PrivateDirs::PrivateDirs() {
    std::string pattern = (fs::temp_directory_path() / "quinsely-gtk-XXXXXX").string();
    // mkdtemp fills in the XXXXXX part of the pattern in place, so the buffer then holds the
    // created path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    for (const char* variable : kXdgVariables) {
        const fs::path dir = root_ / variable;
        fs::create_directories(dir);
        // Each variable points at a subfolder named after itself, overwriting any value it had.
        setenv(variable, dir.c_str(), 1);
    }
}

PrivateDirs::~PrivateDirs() {
    // The variables are unset rather than restored to earlier values.
    for (const char* variable : kXdgVariables) unsetenv(variable);
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    fs::remove_all(root_, ec);
}

std::string unique_identifier(std::string_view name) {
    static std::atomic<int> counter{0};
    // The process id and a counter make each call distinct, for example
    // "com.quinsely.test.menu_p1234_0" then "..._1".
    return "com.quinsely.test." + std::string(name) + "_p" + std::to_string(getpid()) + "_" +
           std::to_string(counter++);
}

Config test_config(const std::string& identifier) {
    Config config;
    config.identifier = identifier;
    config.product_name = "Quinsely";
    config.version = "1.1.2";
    config.deep_link_schemes = {"quinsely"};
    Capability main;
    main.identifier = "main-window";
    main.windows = {"main"};
    // Pages from http or https on any of the three loopback hosts get the main window's
    // permissions.
    for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
        main.remote.push_back({"http", host, false, std::nullopt});
        main.remote.push_back({"https", host, false, std::nullopt});
    }
    main.permissions = {"core:default",         "deep-link:default",   "dialog:default",
                        "fs:default",           "fs:allow-write-file", "fs:allow-write-text-file",
                        "notification:default", "opener:default",      "opener:allow-open-path"};
    // The fs scope is derived from the same identifier, so it covers this app's folders only.
    const auto paths = app_paths(identifier);
    main.fs_scope = {paths.config_dir, paths.data_dir, paths.local_data_dir, paths.cache_dir,
                     paths.log_dir};
    main.fs_kept = {paths.config_dir / "settings.ini", paths.log_dir / "quinsely.log",
                    paths.log_dir / "quinsely.1.log"};
    config.capabilities.push_back(std::move(main));
    return config;
}

WindowConfig main_window(std::string url) {
    WindowConfig window;
    window.label = "main";
    window.url = std::move(url);
    window.title = "Quinsely";
    window.width = 800;
    window.height = 600;
    return window;
}

RunOutcome run_app(Builder builder, Config config, std::function<void(AppHandle)> drive,
                   std::chrono::seconds limit, RunEventHandler on_run_event,
                   WindowHandleListener on_window_handle) {
    auto built = std::move(builder).build(
        std::make_shared<GtkShell>(std::vector<std::string>{"shell_gtk_tests"},
                                   std::move(on_window_handle)),
        std::move(config));
    if (!built) throw std::runtime_error("build failed: " + built.error().text());
    App app = std::move(*built);

    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread driver;
    std::thread watchdog([&, handle = app.handle()] {
        std::unique_lock lock(mutex);
        // The wait ends early only when done is set; on timeout the app is told to exit with 99.
        if (!finished.wait_for(lock, limit, [&] { return done; })) handle.exit(99);
    });
    auto outcome = app.run([&](AppHandle& handle, RunEvent& event) {
        if (on_run_event) on_run_event(handle, event);
        if (event.kind() == RunEvent::Kind::Ready) {
            // The driver gets copies of drive and the handle, so it never touches run_app's locals
            // by reference.
            driver = std::thread([drive, handle] { drive(handle); });
        }
    });
    {
        // done is set under the lock before the notify, so the watchdog cannot miss it.
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    // Both threads are joined before return because the watchdog's lambda holds locals by
    // reference.
    watchdog.join();
    if (driver.joinable()) driver.join();
    return outcome;
}

}  // namespace quinsely::shell::gtk::testing
