// The application shell as the agent sees it.
//
// A `Builder` collects extensions, managed states and handlers; `build` joins
// them with a `Backend` (headless or GTK) and the `Config` into an `App`, whose
// `run` enters the event loop on the calling thread (the main thread). Every
// part of the agent then reaches the shell through a copyable `AppHandle`.
//
// Threads: handlers (setup, window events, run events, tray, menu, "main"
// commands) run on the main thread. `AppHandle` may be used from any thread:
// calls that touch windows, tray or menus are carried to the main thread and
// waited for; `emit` and channel messages do not wait.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "error/error.hpp"
#include "shell/config.hpp"
#include "shell/types.hpp"

namespace quinsely::runtime {
class Runtime;
}

namespace quinsely::shell {

class Backend;
class Extension;
namespace detail {
class AppCore;
}

class Window;

class AppHandle {
  public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

    // --- managed state, by type ---------------------------------------------
    // Registers `state`; false (and nothing changes) when one of that type is
    // already there.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    // The registered state; a state used before it is registered is a
    // programming error (std::logic_error).
    template <class T>
    T& state() const {
        if (auto* found = try_state<T>()) return *found;
        throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    }
    template <class T>
    T* try_state() const {
        return static_cast<T*>(find_state(typeid(T)));
    }
    // Shared ownership, for tasks that outlive the call.
    template <class T>
    std::shared_ptr<T> state_ptr() const {
        return std::static_pointer_cast<T>(find_state_shared(typeid(T)));
    }

    // --- events -------------------------------------------------------------
    // Sends `event` with a JSON payload to every page and to the listeners of
    // the application (which are called on the emitting thread). Fails when the
    // payload is not JSON or the application has exited. The payload is a page
    // record: its objects reach the page with their keys in the order they were
    // built in (a service-style `nlohmann::json` converts, keeping its sorted
    // order).
    Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) const;
    // The same with the payload already written as JSON text.
    Result<void> emit_json(std::string_view event, std::string_view payload_json) const;
    using ListenerId = std::uint64_t;
    ListenerId listen(std::string event,
                      std::function<void(const std::string& payload_json)> listener) const;
    void unlisten(ListenerId id) const;

    // --- lifecycle ----------------------------------------------------------
    // Asks the loop to end with `code` (the run-event handler sees
    // `ExitRequested` with the code and may prevent it).
    void exit(int code) const;
    // Ends the loop at once and has the caller of `run` start the program anew.
    void restart() const;
    // Runs `task` on the main thread (now when already there); does not wait.
    void run_on_main(std::function<void()> task) const;
    bool on_main_thread() const;
    // The asynchronous runtime of "async" commands and background tasks.
    runtime::Runtime& runtime() const;

    // --- windows ------------------------------------------------------------
    Result<Window> create_window(const WindowConfig& config) const;
    std::optional<Window> window(std::string_view label) const;
    std::vector<std::string> window_labels() const;

    // --- tray and menus -----------------------------------------------------
    // The tray stays for the life of the application.
    Result<void> create_tray(TrayConfig tray) const;
    // The shell's default application menu (application, edit, window items).
    Result<Menu> default_menu() const;
    Result<void> set_menu(const Menu& menu) const;

    // --- desktop services ---------------------------------------------------
    Result<void> notify(const Notification& notification) const;
    // Opens a URL or path with the system's default handler.
    Result<void> open_url(std::string_view url) const;

    const Config& config() const;
    const Paths& paths() const;
    // A registered extension by type, or null.
    template <class E>
    E* extension() const {
        for (auto* ext : extensions()) {
            if (auto* typed = dynamic_cast<E*>(ext)) return typed;
        }
        return nullptr;
    }
    std::vector<Extension*> extensions() const;
    // Adds an extension at run time (its `on_build` runs now); fails with the
    // extension's error, and then it is not added.
    Result<void> add_extension(std::shared_ptr<Extension> extension) const;

    detail::AppCore& core() const { return *core_; }

  private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
    void* find_state(std::type_index type) const;
    std::shared_ptr<void> find_state_shared(std::type_index type) const;

    std::shared_ptr<detail::AppCore> core_;
};

// A window by label. Operations fail when the window no longer exists.
class Window {
  public:
    Window(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
    const std::string& label() const { return label_; }
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    Result<bool> is_visible() const;
    // Asks to close: the window-event handler sees `CloseRequested` first.
    Result<void> close() const;
    // Destroys the window without asking anyone.
    Result<void> destroy() const;

  private:
    AppHandle app_;
    std::string label_;
};

// A channel the page created and passed as a command argument; carries binary
// messages to that page. Safe to use from any thread.
class Channel {
  public:
    Channel(AppHandle app, std::string window_label, std::uint64_t id)
        : app_(std::move(app)), window_label_(std::move(window_label)), id_(id) {}
    std::uint64_t id() const { return id_; }
    const std::string& window_label() const { return window_label_; }
    // Queues one message; fails when the page or the channel is gone.
    Result<void> send(std::span<const std::uint8_t> message) const;

  private:
    AppHandle app_;
    std::string window_label_;
    std::uint64_t id_;
};

// The JSON form of a channel reference in command arguments:
// the string "__CHANNEL__:<id>" with <id> a decimal unsigned number.
std::optional<std::uint64_t> parse_channel_ref(const nlohmann::json& value);
std::string channel_ref(std::uint64_t id);

// Sends the one reply of a command invocation; safe from any thread. The first
// reply wins; when the last copy goes away without a reply, the page gets the
// error "command {name} gave no reply".
class Responder {
  public:
    using Sink = std::function<void(Reply)>;
    Responder(std::string command, Sink sink);
    void respond(Reply reply) const;
    bool responded() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// One call of a native command by a page.
class Invocation {
  public:
    // `args_json` is the page's argument object as JSON text (empty: no arguments).
    Invocation(AppHandle app, std::string command, std::string_view args_json, std::string origin,
               std::string window_label, Responder responder);

    const AppHandle& app() const { return app_; }
    const std::string& command() const { return command_; }
    // The argument object; an empty object when none was sent, null when the
    // text was not a JSON object (decoding then fails on the first key).
    const nlohmann::json& args() const;
    std::shared_ptr<const nlohmann::json> shared_args() const { return args_; }
    // The origin of the calling page ("scheme://host[:port]"), checked against
    // the grants before the command handler sees it.
    const std::string& origin() const { return origin_; }
    const std::string& window_label() const { return window_label_; }
    const Responder& responder() const { return responder_; }
    void respond(Reply reply) const { responder_.respond(std::move(reply)); }
    // The channel that an argument value names, bound to the calling window.
    std::optional<Channel> channel(const nlohmann::json& value) const;

  private:
    AppHandle app_;
    std::string command_;
    std::shared_ptr<const nlohmann::json> args_;
    std::string origin_;
    std::string window_label_;
    Responder responder_;
};

// The shell's own error texts for calls it refuses.
std::string command_not_found_error(std::string_view command);
std::string invalid_args_error(std::string_view command, std::string_view key,
                               std::string_view detail);
std::string origin_refused_error(std::string_view command, std::string_view origin);

// Handler types. The command handler returns false to decline a name it does
// not know (the shell then answers "command {name} not found"); when it
// returns true it must reply through the invocation, now or later.
using SetupHandler = std::function<Result<void>(AppHandle&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;
using CommandHandler = std::function<bool(Invocation&)>;

class App;

class Builder {
  public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Extensions are set up in registration order when the app is built.
    Builder& extension(std::shared_ptr<Extension> extension);
    template <class T>
    Builder& manage(std::shared_ptr<T> state) {
        return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
    }
    Builder& on_window_event(WindowEventHandler handler);
    Builder& setup(SetupHandler handler);
    Builder& invoke_handler(CommandHandler handler);

    // Fails with the shell's error when an extension cannot be set up.
    Result<App> build(std::shared_ptr<Backend> backend, Config config) &&;

  private:
    Builder& manage_erased(std::type_index type, std::shared_ptr<void> state);
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class App {
  public:
    explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
    AppHandle handle() const { return AppHandle(core_); }

    // Runs the event loop on the calling thread: the setup step once the loop is
    // ready, then events until an exit goes through, a restart, or a setup
    // failure. The managed states are released before it returns.
    RunOutcome run(RunEventHandler on_run_event = {});

  private:
    std::shared_ptr<detail::AppCore> core_;
};

}  // namespace quinsely::shell
