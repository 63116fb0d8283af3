/*
 * Implements the shell's public handles as thin forwards to the shared `AppCore`. Calls on
 * windows, tray, menus, notifications and URLs are wrapped in `on_main` lambdas that capture a
 * copy of the core pointer, so the core stays alive until the main thread has run them; states,
 * events, listeners and extensions are forwarded directly. It also reads and writes channel
 * references in command arguments, keeps the one-shot reply state behind `Responder`, parses
 * invocation arguments, and lets `Builder` collect the parts that `build` hands to a new core in a
 * fixed order.
 */
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "shell/app_core.hpp"
#include "util/json.hpp"

namespace quinsely::shell {

// --- AppHandle ---------------------------------------------------------------

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
    return core_->manage(type, std::move(state));
}
void* AppHandle::find_state(std::type_index type) const {
    // The raw pointer stays valid only while the core's list owns the state; `run` releases all
    // states before returning.
    return core_->find_state(type).get();
}
std::shared_ptr<void> AppHandle::find_state_shared(std::type_index type) const {
    return core_->find_state(type);
}

Result<void> AppHandle::emit_json(std::string_view event, std::string_view payload_json) const {
    return core_->emit(event, payload_json);
}
Result<void> AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
    // The ordered payload is compacted into text and goes through the same path as `emit_json`,
    // keeping the keys in the order they were built.
    return core_->emit(event, util::compact(payload));
}
AppHandle::ListenerId AppHandle::listen(std::string event,
                                        std::function<void(const std::string&)> listener) const {
    return core_->listen(std::move(event), std::move(listener));
}
void AppHandle::unlisten(ListenerId id) const {
    core_->unlisten(id);
}

void AppHandle::exit(int code) const {
    core_->post_exit(code);
}
void AppHandle::restart() const {
    core_->post_restart();
}
void AppHandle::run_on_main(std::function<void()> task) const {
    core_->run_on_main(std::move(task));
}
bool AppHandle::on_main_thread() const {
    return core_->backend().on_main_thread();
}
runtime::Runtime& AppHandle::runtime() const {
    return core_->runtime();
}

Result<Window> AppHandle::create_window(const WindowConfig& config) const {
    // The Window is made only after the backend reports success, and it carries `config.label` as
    // its name.
    auto core = core_;
    auto made =
        core->on_main<void>([core, config]() { return core->backend().create_window(config); });
    if (!made) return std::unexpected(made.error());
    return Window(*this, config.label);
}

std::optional<Window> AppHandle::window(std::string_view label) const {
    auto core = core_;
    std::string name(label);
    auto found = core->on_main<bool>(
        [core, name]() -> Result<bool> { return core->backend().has_window(name); });
    // A failed main-thread call and a missing window both give no window.
    if (!found || !*found) return std::nullopt;
    return Window(*this, std::move(name));
}

std::vector<std::string> AppHandle::window_labels() const {
    auto core = core_;
    auto labels = core->on_main<std::vector<std::string>>(
        [core]() -> Result<std::vector<std::string>> { return core->backend().window_labels(); });
    // A failed call yields an empty list, the same as having no windows.
    return labels ? *labels : std::vector<std::string>{};
}

Result<void> AppHandle::create_tray(TrayConfig tray) const {
    auto core = core_;
    // The config sits behind a shared pointer so the lambda can be copied without copying it; the
    // task moves it out when it runs, so that task must run only once.
    auto shared = std::make_shared<TrayConfig>(std::move(tray));
    return core->on_main<void>([core, shared]() { return core->create_tray(std::move(*shared)); });
}

Result<Menu> AppHandle::default_menu() const {
    // Built in memory without the backend or the main thread, so it always succeeds; titles use
    // the configured product name, e.g. "Notes" gives "About Notes", "Hide Notes" and "Quit
    // Notes".
    const auto& product = core_->config().product_name;
    Menu menu;
    menu.submenus.push_back(
        Submenu{product,
                {MenuItem{"about", "About " + product, true, std::nullopt, "about"},
                 MenuItem{"hide", "Hide " + product, true, "CmdOrCtrl+H", "hide"},
                 MenuItem{"quit", "Quit " + product, true, "CmdOrCtrl+Q", "quit"}}});
    menu.submenus.push_back(
        Submenu{"Edit",
                {MenuItem{"undo", "Undo", true, "CmdOrCtrl+Z", "undo"},
                 MenuItem{"redo", "Redo", true, "CmdOrCtrl+Shift+Z", "redo"},
                 MenuItem{"cut", "Cut", true, "CmdOrCtrl+X", "cut"},
                 MenuItem{"copy", "Copy", true, "CmdOrCtrl+C", "copy"},
                 MenuItem{"paste", "Paste", true, "CmdOrCtrl+V", "paste"},
                 MenuItem{"select_all", "Select All", true, "CmdOrCtrl+A", "select_all"}}});
    menu.submenus.push_back(
        Submenu{"Window",
                {MenuItem{"minimize", "Minimize", true, "CmdOrCtrl+M", "minimize"},
                 MenuItem{"close_window", "Close Window", true, "CmdOrCtrl+W", "close_window"}}});
    return menu;
}

Result<void> AppHandle::set_menu(const Menu& menu) const {
    auto core = core_;
    return core->on_main<void>([core, menu]() { return core->backend().set_app_menu(menu); });
}

Result<void> AppHandle::notify(const Notification& notification) const {
    auto core = core_;
    return core->on_main<void>(
        [core, notification]() { return core->backend().notify(notification); });
}

Result<void> AppHandle::open_url(std::string_view url) const {
    auto core = core_;
    std::string target(url);
    return core->on_main<void>([core, target]() { return core->backend().open_url(target); });
}

const Config& AppHandle::config() const {
    return core_->config();
}
const Paths& AppHandle::paths() const {
    return core_->paths();
}
std::vector<Extension*> AppHandle::extensions() const {
    return core_->extensions();
}
Result<void> AppHandle::add_extension(std::shared_ptr<Extension> extension) const {
    return core_->add_extension(std::move(extension));
}

// --- Window ------------------------------------------------------------------

namespace {
// Runs `op` on the main thread when the window exists; the handle keeps the
// core alive meanwhile.
template <class T, class F>
Result<T> window_op(const AppHandle& app, const std::string& label, F op) {
    // The raw core pointer stays valid inside the task because `keep` holds a copy of the handle,
    // which shares ownership of the core.
    auto* core = &app.core();
    return core->on_main<T>([keep = app, core, label, op]() -> Result<T> {
        // The existence check and `op` run in one main-thread task, so a missing window fails with
        // its label in the message before the backend is asked.
        if (!core->backend().has_window(label))
            return std::unexpected(Error::message("window not found: " + label));
        return op(*core, label);
    });
}
}  // namespace

Result<void> Window::show() const {
    return window_op<void>(app_, label_,
                           [](auto& core, const auto& l) { return core.backend().show_window(l); });
}
Result<void> Window::hide() const {
    return window_op<void>(app_, label_,
                           [](auto& core, const auto& l) { return core.backend().hide_window(l); });
}
Result<void> Window::set_focus() const {
    return window_op<void>(
        app_, label_, [](auto& core, const auto& l) { return core.backend().focus_window(l); });
}
Result<void> Window::destroy() const {
    return window_op<void>(
        app_, label_, [](auto& core, const auto& l) { return core.backend().destroy_window(l); });
}
Result<void> Window::close() const {
    // Unlike `destroy`, closing goes through the core so the window-event handler can veto it
    // first.
    return window_op<void>(app_, label_,
                           [](auto& core, const auto& l) { return core.close_window(l); });
}
Result<bool> Window::is_visible() const {
    return window_op<bool>(app_, label_, [](auto& core, const auto& l) {
        return core.backend().is_window_visible(l);
    });
}

// --- Channel -----------------------------------------------------------------

Result<void> Channel::send(std::span<const std::uint8_t> message) const {
    // Goes straight to the backend without `on_main`, so the caller does not wait for the main
    // thread.
    return app_.core().backend().send_channel(window_label_, id_, message);
}

namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

// Only a string holding the prefix and then nothing but decimal digits that fit in 64 bits is
// accepted: "__CHANNEL__:42" gives 42, while "__CHANNEL__:", "__CHANNEL__:42x" and
// "__CHANNEL__:-1" give nothing.
std::optional<std::uint64_t> parse_channel_ref(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    std::string_view digits = std::string_view(text).substr(kChannelPrefix.size());
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // `ec` rejects a non-digit start and values above the 64-bit range; the end check rejects
    // trailing characters.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return std::nullopt;
    return id;
}

std::string channel_ref(std::uint64_t id) {
    // The inverse of `parse_channel_ref`: 42 becomes "__CHANNEL__:42", which parses back to 42.
    return std::string(kChannelPrefix) + std::to_string(id);
}

// --- Responder ---------------------------------------------------------------

struct Responder::State {
    std::string command;
    Sink sink;
    std::atomic<bool> done{false};

    // Runs when the last Responder copy is gone; `exchange` lets the fallback error through only
    // when no reply was sent. An exception from the sink is swallowed so that it cannot leave the
    // destructor.
    ~State() {
        if (done.exchange(true)) return;
        try {
            sink(Reply::error("command " + command + " gave no reply"));
        } catch (...) {
        }
    }
};

Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

void Responder::respond(Reply reply) const {
    // `done` is set before the sink is called, so among concurrent calls exactly one reaches the
    // sink and later replies are dropped silently; a throwing sink still counts as replied, so no
    // fallback follows.
    if (state_->done.exchange(true)) return;
    state_->sink(std::move(reply));
}

bool Responder::responded() const {
    return state_->done.load();
}

// --- Invocation --------------------------------------------------------------

namespace {
std::shared_ptr<const nlohmann::json> parse_args(std::string_view text) {
    // Empty or whitespace-only text counts as no arguments and becomes an empty object.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return std::make_shared<const nlohmann::json>(nlohmann::json::object());
    }
    // Parsing without exceptions: invalid text, or valid JSON that is not an object such as "[1]",
    // becomes JSON null.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::make_shared<const nlohmann::json>(nullptr);
    return std::make_shared<const nlohmann::json>(std::move(parsed));
}
}  // namespace

Invocation::Invocation(AppHandle app, std::string command, std::string_view args_json,
                       std::string origin, std::string window_label, Responder responder)
    : app_(std::move(app)),
      command_(std::move(command)),
      args_(parse_args(args_json)),
      origin_(std::move(origin)),
      window_label_(std::move(window_label)),
      responder_(std::move(responder)) {}

const nlohmann::json& Invocation::args() const {
    return *args_;
}

// The channel is bound to the window that made the call, not to a window named in the arguments.
std::optional<Channel> Invocation::channel(const nlohmann::json& value) const {
    auto id = parse_channel_ref(value);
    if (!id) return std::nullopt;
    return Channel(app_, window_label_, *id);
}

std::string command_not_found_error(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string invalid_args_error(std::string_view command, std::string_view key,
                               std::string_view detail) {
    // Example: command "open", key "path", detail "expected string" give "invalid args `path` for
    // command `open`: expected string".
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

std::string origin_refused_error(std::string_view command, std::string_view origin) {
    // An empty origin is shown as "(none)".
    return "command " + std::string(command) + " is not allowed from origin " +
           (origin.empty() ? std::string("(none)") : std::string(origin));
}

// --- Builder / App -----------------------------------------------------------

struct Builder::Parts {
    std::vector<std::shared_ptr<Extension>> extensions;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    WindowEventHandler on_window_event;
    SetupHandler setup;
    CommandHandler on_command;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::extension(std::shared_ptr<Extension> extension) {
    parts_->extensions.push_back(std::move(extension));
    return *this;
}
Builder& Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    // The first state registered for a type wins; later ones are ignored without notice, as
    // `AppCore::manage` ignores them.
    for (const auto& [known, _] : parts_->states) {
        if (known == type) return *this;
    }
    parts_->states.emplace_back(type, std::move(state));
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    parts_->on_window_event = std::move(handler);
    return *this;
}
Builder& Builder::setup(SetupHandler handler) {
    parts_->setup = std::move(handler);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    parts_->on_command = std::move(handler);
    return *this;
}

// Consumes the builder: its parts are moved into the core. States go in first, then the handlers,
// then the extensions in registration order, so each extension's `on_build` already finds the
// managed states.
Result<App> Builder::build(std::shared_ptr<Backend> backend, Config config) && {
    auto core = std::make_shared<detail::AppCore>(std::move(backend), std::move(config));
    for (auto& [type, state] : parts_->states) core->manage(type, std::move(state));
    core->set_handlers(std::move(parts_->on_window_event), std::move(parts_->setup),
                       std::move(parts_->on_command));
    for (auto& extension : parts_->extensions) {
        // The name is copied before the extension is moved away, since the error message needs it.
        std::string name(extension->name());
        // The first failing extension stops the build; the ones after it are not set up and the
        // error is wrapped with the failing name.
        if (auto built = core->add_extension(std::move(extension)); !built) {
            return std::unexpected(
                Error::context("failed to set up extension " + name, built.error()));
        }
    }
    return App(std::move(core));
}

RunOutcome App::run(RunEventHandler on_run_event) {
    return core_->run(std::move(on_run_event));
}

}  // namespace quinsely::shell
