/*
 * Shared core of the application: managed states, extensions, event listeners, handlers, and the
 * entry points the backend calls from its event loop. `run` hands the core to the backend's loop,
 * which calls back `loop_ready`, the window, tray, menu, URL and command entry points; exit and
 * restart requests are posted to the loop and end in `finish`, which asks the backend to quit.
 * When the loop returns, `run` marks the core ended, releases states newest first and drops
 * listeners and every handler. A command call first passes an origin check, then goes to an
 * extension for "plugin:" names or to the command handler.
 */
#include "shell/app_core.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "logging/log.hpp"

namespace quinsely::shell::detail {
namespace {
constexpr const char* kTarget = "quinsely_desktop::shell";
constexpr std::string_view kPluginPrefix = "plugin:";
}  // namespace

AppCore::AppCore(std::shared_ptr<Backend> backend, Config config)
    : backend_(std::move(backend)),
      config_(std::move(config)),
      paths_(app_paths(config_.identifier)) {}

Error AppCore::exited_error() {
    return Error::message("the application has exited");
}

// The first state of a type wins; a duplicate returns false and leaves the registered one in
// place.
bool AppCore::manage(std::type_index type, std::shared_ptr<void> state) {
    std::lock_guard lock(states_mutex_);
    for (const auto& [known, _] : states_) {
        if (known == type) return false;
    }
    states_.emplace_back(type, std::move(state));
    return true;
}

// Returns a shared copy, or null when none is registered, which `try_state` turns into a null
// pointer and `state` into a logic_error.
std::shared_ptr<void> AppCore::find_state(std::type_index type) const {
    std::lock_guard lock(states_mutex_);
    for (const auto& [known, state] : states_) {
        if (known == type) return state;
    }
    return nullptr;
}

Result<void> AppCore::add_extension(std::shared_ptr<Extension> extension) {
    AppHandle handle = app();
    // `on_build` runs before the extension is listed and outside the lock, so a failing extension
    // is never added and `on_build` may call `extensions()` without blocking on
    // `extensions_mutex_`.
    if (auto built = extension->on_build(handle); !built) return built;
    std::lock_guard lock(extensions_mutex_);
    extensions_.push_back(std::move(extension));
    return {};
}

std::vector<Extension*> AppCore::extensions() const {
    std::lock_guard lock(extensions_mutex_);
    std::vector<Extension*> out;
    for (const auto& ext : extensions_) out.push_back(ext.get());
    return out;
}

void AppCore::set_handlers(WindowEventHandler window, SetupHandler setup, CommandHandler command) {
    on_window_event_ = std::move(window);
    setup_ = std::move(setup);
    on_command_ = std::move(command);
}

Result<void> AppCore::emit(std::string_view event, std::string_view payload_json) {
    // The payload is checked before the exit state, so a non-JSON payload fails with its own
    // message even after exit.
    if (!nlohmann::json::accept(payload_json)) {
        return fail("event " + std::string(event) + ": the payload is not JSON");
    }
    if (ended_.load()) return std::unexpected(exited_error());
    std::string payload(payload_json);
    // On the main thread pages get the event now; from other threads it is posted with copies of
    // the event and payload and a shared owner of the core. Either way listeners are called at
    // once on the emitting thread, so they may see the event before any page does.
    if (backend_->on_main_thread()) {
        backend_->emit_to_pages(event, payload);
    } else {
        backend_->post([self = shared_from_this(), event = std::string(event), payload] {
            self->backend_->emit_to_pages(event, payload);
        });
    }
    notify_listeners(event, payload);
    return {};
}

void AppCore::notify_listeners(std::string_view event, const std::string& payload_json) {
    // Matching listeners are copied under the lock and called after it is released, so a listener
    // may call `listen` or `unlisten`; a listener removed meanwhile may still get this one call.
    std::vector<std::function<void(const std::string&)>> matching;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& [_, entry] : listeners_) {
            if (entry.first == event) matching.push_back(entry.second);
        }
    }
    for (auto& listener : matching) listener(payload_json);
}

AppHandle::ListenerId AppCore::listen(std::string event,
                                      std::function<void(const std::string&)> listener) {
    std::lock_guard lock(listeners_mutex_);
    auto id = next_listener_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
}

void AppCore::unlisten(AppHandle::ListenerId id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

void AppCore::run_on_main(std::function<void()> task) {
    // On the main thread the task runs inside the current call, before the caller continues.
    if (backend_->on_main_thread()) {
        task();
    } else {
        backend_->post(std::move(task));
    }
}

void AppCore::post_exit(std::optional<int> code) {
    // Always through the queue, so an exit asked from a handler takes effect
    // after that handler has returned.
    backend_->post([self = shared_from_this(), code] { self->exit_requested(code); });
}

void AppCore::post_restart() {
    // Goes to `finish` directly, skipping `exit_requested`, so the run-event handler cannot
    // prevent a restart; it still sees the exit event.
    backend_->post([self = shared_from_this()] { self->finish(0, true); });
}

Result<void> AppCore::close_window(const std::string& label) {
    // A vetoed close is not an error: it succeeds without destroying the window.
    if (!window_close_requested(label)) return {};
    return backend_->destroy_window(label);
}

Result<void> AppCore::create_tray(TrayConfig tray) {
    // The handlers are kept only after the backend made the tray; a later tray replaces them.
    if (auto made = backend_->create_tray(tray); !made) return made;
    on_menu_event_ = std::move(tray.on_menu_event);
    on_tray_event_ = std::move(tray.on_tray_event);
    return {};
}

RunOutcome AppCore::run(RunEventHandler on_run_event) {
    on_run_event_ = std::move(on_run_event);
    backend_->run_loop(*this);
    // Set after the loop has returned; from here `emit` fails with the exited error.
    ended_.store(true);
    // Release what the application holds, newest first, so that states which
    // keep threads (and handles to this core) stop with the loop. One at a
    // time: a stopping state's threads may still look up the older ones.
    for (;;) {
        std::shared_ptr<void> state;
        {
            std::lock_guard lock(states_mutex_);
            // The list is re-checked on each pass, so a state added by a stopping state's
            // destructor is released too.
            if (states_.empty()) break;
            state = std::move(states_.back().second);
            states_.pop_back();
        }
        state.reset();  // outside the lock
    }
    {
        std::lock_guard lock(listeners_mutex_);
        listeners_.clear();
    }
    // Clearing the handlers drops what they captured, including handles that would otherwise keep
    // this core alive.
    on_window_event_ = {};
    setup_ = {};
    on_command_ = {};
    on_run_event_ = {};
    on_menu_event_ = {};
    on_tray_event_ = {};
    return outcome_;
}

void AppCore::finish(int code, bool restart) {
    // `finishing_` lets only the first finish set the outcome: a restart followed by an exit still
    // returns a restart.
    if (finishing_) return;
    finishing_ = true;
    outcome_.exit_code = code;
    outcome_.restart = restart;
    // This exit event is only a notice: the loop is asked to quit whatever the handler does.
    if (on_run_event_) {
        auto handle = app();
        auto event = RunEvent::exit();
        on_run_event_(handle, event);
    }
    backend_->quit_loop();
}

void AppCore::loop_ready() {
    auto handle = app();
    if (setup_) {
        auto done = setup_(handle);
        if (!done) {
            // A setup failure ends with code 101 and the error text, without exit or Ready events;
            // `finishing_` stops later exit requests from overwriting that outcome.
            finishing_ = true;
            outcome_.exit_code = 101;
            outcome_.setup_error = "Failed to setup app: " + done.error().text();
            backend_->quit_loop();
            return;
        }
    }
    if (on_run_event_) {
        auto event = RunEvent::ready();
        on_run_event_(handle, event);
    }
}

bool AppCore::window_close_requested(const std::string& label) {
    // The event exists even without a handler, so with no handler the close is allowed.
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    if (on_window_event_) {
        Window window(app(), label);
        on_window_event_(window, event);
    }
    return !event.close_prevented();
}

void AppCore::window_destroyed(const std::string& label) {
    if (on_window_event_) {
        WindowEvent event(WindowEvent::Kind::Destroyed);
        Window window(app(), label);
        on_window_event_(window, event);
    }
    // The last window gone: the shell asks to quit, without a code.
    if (backend_->window_labels().empty()) exit_requested(std::nullopt);
}

void AppCore::window_focus_changed(const std::string& label, bool focused) {
    if (!on_window_event_) return;
    WindowEvent event(focused ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
    Window window(app(), label);
    on_window_event_(window, event);
}

void AppCore::exit_requested(std::optional<int> code) {
    if (finishing_) return;
    auto event = RunEvent::exit_requested(code);
    if (on_run_event_) {
        auto handle = app();
        on_run_event_(handle, event);
    }
    // A prevented exit changes nothing and the loop keeps running.
    if (event.exit_prevented()) return;
    finish(code.value_or(0), false);
}

void AppCore::tray_event(const TrayEvent& event) {
    if (!on_tray_event_) return;
    auto handle = app();
    on_tray_event_(handle, event);
}

void AppCore::menu_event(const std::string& item_id) {
    if (!on_menu_event_) return;
    auto handle = app();
    on_menu_event_(handle, item_id);
}

void AppCore::open_urls(const std::vector<std::string>& urls) {
    auto handle = app();
    // URLs reach only the first registered deep-link extension; with none they are dropped.
    if (auto* deep_links = handle.extension<DeepLinkExtension>()) deep_links->deliver(handle, urls);
}

void AppCore::reopen_requested() {
    // Once finishing has begun, reopen requests no longer reach the run-event handler.
    if (!on_run_event_ || finishing_) return;
    auto handle = app();
    auto event = RunEvent::reopen();
    on_run_event_(handle, event);
}

void AppCore::page_event(const std::string& event, const std::string& payload_json) {
    // Invalid JSON from a page is dropped without a reply; valid events go to the application's
    // listeners only, not back to pages.
    if (!nlohmann::json::accept(payload_json)) return;
    notify_listeners(event, payload_json);
}

void AppCore::invoke(const std::string& command, std::string_view args_json,
                     const std::string& origin, const std::string& window_label,
                     Responder responder) {
    // The origin is checked before the arguments are parsed; a refused call is answered at once
    // and no handler sees it.
    if (!origin_granted(config_, origin, window_label)) {
        responder.respond(Reply::error(origin_refused_error(command, origin)));
        return;
    }
    Invocation invocation(app(), command, args_json, origin, window_label, std::move(responder));
    // Only `std::exception` is caught here; when the command already replied, the panic reply is
    // dropped because the first reply wins.
    try {
        dispatch_command(invocation);
    } catch (const std::exception& failure) {
        // A programming error inside a command must not take the loop down;
        // the page learns that its call failed.
        QLOG_ERROR(kTarget, "command {} panicked: {}", command, failure.what());
        invocation.respond(Reply::error("command " + command + " panicked: " + failure.what()));
    }
}

void AppCore::dispatch_command(Invocation& invocation) {
    const std::string& command = invocation.command();
    // A name of the form "plugin:<name>|<command>" goes to extensions: "plugin:fs|read" offers
    // "read" to each extension named "fs" in turn until one accepts. Such names never reach the
    // command handler.
    if (command.starts_with(kPluginPrefix)) {
        std::string_view rest = std::string_view(command).substr(kPluginPrefix.size());
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            auto name = rest.substr(0, bar);
            for (auto* ext : extensions()) {
                if (ext->name() == name && ext->handle(rest.substr(bar + 1), invocation)) return;
            }
        }
    } else if (on_command_ && on_command_(invocation)) {
        return;
    }
    // Reached when no extension or handler accepted the call, including a "plugin:" name without a
    // bar.
    invocation.respond(Reply::error(command_not_found_error(command)));
}

}  // namespace quinsely::shell::detail
