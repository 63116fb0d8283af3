/*
 * The GTK backend of the shell: `Impl` runs a GtkApplication main loop, a task queue other threads
 * fill and idle sources drain, WebKit windows that each hold one web view, and a custom URI scheme
 * through which pages call commands and poll channels. Control starts in `run_loop`, which
 * connects the application signals and blocks in `g_application_run`. `on_startup` then builds the
 * shared web context and content manager, marks the shell started and tells the host the loop is
 * ready; `create_window` refuses to run before that. Scheme requests are checked against the
 * window's committed origin and the config's grant, then kept in `held_` by id until a reply or
 * channel message finishes them through `respond`. `GtkShell` forwards each backend call to a
 * shared `Impl`, and `make_desktop_backend` picks GTK or headless from the environment.
 */
#include "shell/gtk/gtk_shell.hpp"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "logging/log.hpp"
#include "shell/config.hpp"
#include "shell/extension.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/gtk/ipc_route.hpp"
#include "shell/gtk/page_api.hpp"
#include "shell/gtk/page_guard.hpp"
#include "shell/gtk/shell_impl.hpp"
#include "shell/gtk/window_handle.hpp"
#include "shell/headless.hpp"
#include "util/command_line.hpp"

namespace quinsely::shell::gtk {
namespace {

constexpr const char* kTarget = "quinsely_desktop::shell::gtk";
// Key under which each shell window and its web view carry their label as object data; `label_of`
// reads it back, and `on_destroy` uses it to find the slot.
constexpr const char* kLabelKey = "quinsely-window-label";
// Larger command arguments are refused rather than read into memory.
constexpr std::size_t kMaxRequestBody = 64 * 1024 * 1024;

// `XDG_STATE_HOME` counts only when set, non-empty and absolute; otherwise `HOME` is used, or
// `g_get_home_dir()` when `HOME` is unset or empty, joined with ".local/state". Example:
// `XDG_STATE_HOME=state` is relative and ignored, so with `HOME=/home/u` the result is
// /home/u/.local/state.
std::filesystem::path xdg_state_home() {
    if (const char* value = std::getenv("XDG_STATE_HOME");
        value && *value && std::filesystem::path(value).is_absolute()) {
        return value;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : g_get_home_dir()) / ".local/state";
}

// Moves the data to the heap so the GBytes points at it without a copy; the free function deletes
// the vector when the last reference goes. The caller gets the one reference, which `respond`
// takes over.
GBytes* bytes_of(std::vector<std::uint8_t> data) {
    auto* owned = new std::vector<std::uint8_t>(std::move(data));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer vector) { delete static_cast<std::vector<std::uint8_t>*>(vector); }, owned);
}

// Same as above for text. The string is never touched again after the move, so the `data()`
// pointer handed to GBytes stays valid until the free function runs.
GBytes* bytes_of(std::string text) {
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(),
        [](gpointer string) { delete static_cast<std::string*>(string); }, owned);
}

// Finishes `request` with `body` (taken). `allow_origin` empty: no CORS grant,
// so a page that was refused reads nothing at all.
void respond(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* body,
             const std::string& allow_origin) {
    // The size is read first because the caller's reference is dropped two lines below. The memory
    // stream takes its own reference to the bytes, so the body lives as long as the response
    // stream.
    const auto size = static_cast<gint64>(g_bytes_get_size(body));
    auto stream = adopt(g_memory_input_stream_new_from_bytes(body));
    g_bytes_unref(body);
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    // Setting the header list replaces the content type, so it goes in the list.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // `refuse` passes no content type, so its empty 403 carries no Content-Type header at all.
    if (content_type) soup_message_headers_append(headers, "Content-Type", content_type);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // `Vary: Origin` marks the answer as depending on the requesting origin, since the grant names
    // that origin.
    if (!allow_origin.empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
        soup_message_headers_append(headers, "Vary", "Origin");
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Every failed check in `handle_ipc` ends here: the same empty 403 without a grant, so a refused
// page cannot tell which check failed.
void refuse(WebKitURISchemeRequest* request) {
    respond(request, 403, nullptr, g_bytes_new(nullptr, 0), {});
}

// The request's body, or none when it cannot be read or is too large.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    // A request with no body stream yields an empty string, not a failure. The body is read
    // synchronously in 64 KiB chunks; a read error gives none.
    auto stream = adopt(webkit_uri_scheme_request_get_http_body(request));
    std::string body;
    if (!stream) return body;
    char buffer[64 * 1024];
    for (;;) {
        gssize count = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr);
        if (count < 0) return std::nullopt;
        if (count == 0) return body;
        body.append(buffer, static_cast<std::size_t>(count));
        // The limit is checked after appending, so at most one chunk beyond `kMaxRequestBody` is
        // held before the body is given up.
        if (body.size() > kMaxRequestBody) return std::nullopt;
    }
}

// The one error text for an unknown label, shared by `destroy_window` and the `GtkShell` window
// calls.
Error missing_window(std::string_view label) {
    return Error::message("window not found: " + std::string(label));
}

}  // namespace

// An empty label means the widget was not made by `create_window`; `windows_` lookups with it find
// nothing.
std::string label_of(gpointer widget) {
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kLabelKey));
    return label ? label : "";
}

// --- the agent's own links ------------------------------------------------------

namespace {

// Whether `url` is of one of the agent's own link schemes.
bool is_deep_link(const Config& config, const std::string& url) {
    // `g_uri_parse_scheme` gives null for text without a valid scheme. Comparison is ASCII
    // case-insensitive, so "MyApp:" matches a configured "myapp".
    GCharPtr scheme(g_uri_parse_scheme(url.c_str()));
    if (!scheme) return false;
    for (const auto& known : config.deep_link_schemes) {
        if (g_ascii_strcasecmp(known.c_str(), scheme.get()) == 0) return true;
    }
    return false;
}

// A link as the log may show it: without its query, fragment or credentials,
// where a token would be.
std::string link_without_secrets(std::string_view link) {
    std::string shown(link.substr(0, std::min(link.find_first_of("?#"), link.size())));
    if (const auto at = shown.find('@'); at != std::string::npos) {
        const auto authority = shown.find("//");
        const std::size_t from = authority == std::string::npos ? 0 : authority + 2;
        if (from <= at) shown.replace(from, at - from, "***");
    }
    // Control characters and DEL become '?', so a link cannot break or forge a log line.
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return shown;
}

}  // namespace

// --- loop ----------------------------------------------------------------------

// The arguments GApplication gets: the program and the links among the
// arguments. Nothing else on the agent's command line has a meaning, and
// GApplication would refuse options it does not know.
std::vector<std::string> application_args(std::vector<std::string> args) {
    if (args.empty()) args = util::own_command_line();
    if (args.empty()) args.emplace_back("quinsely-desktop");
    std::vector<std::string> kept{args.front()};
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (GCharPtr scheme(g_uri_parse_scheme(args[i].c_str())); scheme) kept.push_back(args[i]);
    }
    // A link may come in the environment instead, which only its user can
    // read (a command line is readable by everyone while the start runs). It
    // is taken once: the processes the agent starts do not inherit it.
    if (const char* link = std::getenv(kDeepLinkVariable); link && *link) {
        // Copied before `unsetenv`, since the pointer `getenv` returned may no longer be valid
        // once the variable is removed.
        std::string text(link);
        ::unsetenv(kDeepLinkVariable);
        if (GCharPtr scheme(g_uri_parse_scheme(text.c_str())); scheme) kept.push_back(text);
    }
    return kept;
}

// `main_thread_` starts as the constructing thread; `run_loop` replaces it with the thread that
// runs the loop.
Impl::Impl(std::vector<std::string> args)
    : args_(application_args(std::move(args))), main_thread_(std::this_thread::get_id()) {}

Impl::~Impl() = default;

void Impl::run_loop(LoopHost& host) {
    {
        // Taken under the lock because `on_main_thread` reads it from other threads.
        std::lock_guard lock(queue_mutex_);
        main_thread_ = std::this_thread::get_id();
    }
    host_ = &host;
    AppHandle app = host.app();
    // `G_APPLICATION_HANDLES_OPEN` makes links arrive through the "open" signal. The identifier
    // from the config is the application id, so a second start with the same id passes its links
    // to the running instance over D-Bus.
    app_ = adopt(gtk_application_new(app.config().identifier.c_str(), G_APPLICATION_HANDLES_OPEN));
    g_signal_connect(app_.get(), "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(app_.get(), "open", G_CALLBACK(on_open), this);
    g_signal_connect(app_.get(), "shutdown", G_CALLBACK(on_shutdown), this);
    register_page_api(*this, app);

    {
        std::lock_guard lock(queue_mutex_);
        running_ = true;
        // Tasks posted before the loop existed were only queued (`running_` was false); their
        // drain is scheduled here so they run once the loop turns.
        if (!queue_.empty() && drain_source_ == 0) drain_source_ = g_idle_add(on_drain, this);
    }

    std::vector<char*> argv;
    // The argv pointers point into `args_`, a member, so they stay valid for the whole
    // `g_application_run` call, which returns only when the loop has quit.
    for (auto& arg : args_) argv.push_back(arg.data());
    argv.push_back(nullptr);
    g_application_run(G_APPLICATION(app_.get()), static_cast<int>(args_.size()), argv.data());

    // From here on `post` drops tasks (`ended_`). The queued ones are moved out under the lock and
    // destroyed after it, so a task whose captured state calls `post` while being destroyed cannot
    // deadlock on `queue_mutex_`.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queue_mutex_);
        running_ = false;
        ended_ = true;
        dropped.swap(queue_);
        if (drain_source_ != 0) g_source_remove(drain_source_);
        drain_source_ = 0;
    }
    dropped.clear();
    // Dropping the held requests releases their references without answering them.
    held_.clear();
    release_bus_name();
    // Disconnected so the application object cannot call into this `Impl` after the run; with
    // `host_` null, the callbacks that check it return at once.
    g_signal_handlers_disconnect_by_data(app_.get(), this);
    host_ = nullptr;
}

void Impl::quit_loop() {
    // Before `run_loop` has made the application this does nothing.
    if (app_) g_application_quit(G_APPLICATION(app_.get()));
}

// Can be called from any thread. At most one idle source is pending at a time; before the loop
// runs tasks wait in the queue, and after it ended they are dropped silently.
void Impl::post(std::function<void()> task) {
    std::lock_guard lock(queue_mutex_);
    if (ended_) return;
    queue_.push_back(std::move(task));
    if (running_ && drain_source_ == 0) drain_source_ = g_idle_add(on_drain, this);
}

bool Impl::on_main_thread() const {
    std::lock_guard lock(queue_mutex_);
    // True only on the thread that last entered `run_loop`, or on the constructing thread before
    // that.
    return std::this_thread::get_id() == main_thread_;
}

gboolean Impl::on_drain(gpointer self) {
    static_cast<Impl*>(self)->drain();
    // A one-shot source: `drain` clears `drain_source_` so that the next `post` schedules a new
    // one.
    return G_SOURCE_REMOVE;
}

void Impl::drain() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(queue_mutex_);
        drain_source_ = 0;
        // The queue is swapped out under the lock and the tasks run outside it, so a task may call
        // `post` itself.
        tasks.swap(queue_);
    }
    // Tasks posted while these run get a drain of their own, after these.
    for (auto& task : tasks) task();
}

void Impl::on_startup(GApplication* application, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The agent lives in the tray: no window is needed to keep it running.
    g_application_hold(application);
    // The web context comes before `started_` and `loop_ready`, so anything the host does in
    // `loop_ready`, such as creating a window, finds the context and content manager in place.
    impl->start_web_context();
    impl->started_ = true;
    impl->host_->loop_ready();
}

void Impl::on_activate(GApplication*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // The first activation is this process's own start; any later one is a
    // second start without links, handed over by that process.
    const bool own_start = !std::exchange(impl->launched_, true);
    if (!own_start && impl->host_) impl->host_->reopen_requested();
}

void Impl::on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    impl->launched_ = true;
    if (!impl->host_) return;
    AppHandle app = impl->host_->app();
    auto* deep_links = app.extension<DeepLinkExtension>();
    if (!deep_links) return;
    // Only links of the registered schemes are announced (a file path given on
    // the command line is not a deep link).
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
        std::string uri = take_string(g_file_get_uri(files[i]));
        GCharPtr scheme(g_uri_parse_scheme(uri.c_str()));
        if (!scheme) continue;
        for (const auto& known : deep_links->schemes()) {
            if (g_ascii_strcasecmp(known.c_str(), scheme.get()) == 0) {
                urls.push_back(uri);
                break;
            }
        }
    }
    if (!urls.empty()) impl->host_->open_urls(urls);
}

void Impl::on_shutdown(GApplication*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Set first: while it is set the destroy handler stops reporting to the host and
    // "delete-event" no longer vetoes closing.
    impl->shutting_down_ = true;
    impl->tray_.reset();
    impl->menu_.reset();
    // The labels are copied first because each `destroy_window` erases its entry from `windows_`.
    for (const auto& label : impl->window_labels()) (void)impl->destroy_window(label);
}

void Impl::release_bus_name() {
    // A restart starts the program anew right after this: give the name back
    // now so that the new process becomes the primary instance.
    GApplication* application = G_APPLICATION(app_.get());
    // Nothing to give back when the application never registered, or when it is the remote side
    // handing over to another instance that owns the name.
    if (!g_application_get_is_registered(application) || g_application_get_is_remote(application)) {
        return;
    }
    GDBusConnection* bus = g_application_get_dbus_connection(application);
    if (!bus) return;
    // The call waits at most 2000 ms and its result and errors are ignored; the flush makes sure
    // the message has left before the process goes on to exit.
    GVariant* result = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", g_application_get_application_id(application)), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (result) g_variant_unref(result);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void Impl::start_web_context() {
    const auto& config = host_->app().config();
    // The engine's own storage (cookies, local storage, cache) lives outside
    // the directories the page may reach through file access.
    const auto base = xdg_state_home() / config.identifier / "webview";
    // Cookies and the page's storage hold the user's session: for the user only.
    g_mkdir_with_parents(base.c_str(), 0700);
    ::chmod(base.c_str(), 0700);
    // Data and cache each get a subdirectory of the private base directory.
    const std::string data_dir = (base / "data").string();
    const std::string cache_dir = (base / "cache").string();
    auto manager =
        adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                              "base-cache-directory", cache_dir.c_str(), nullptr));
    // One context serves every window, so all windows share cookies, storage and the IPC scheme
    // handler.
    context_ = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));

    const std::string scheme(kIpcScheme);
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), on_ipc_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    // Declared secure so pages from secure origins may request it, and CORS-enabled so the
    // Access-Control headers that `respond` sets are honoured.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    // One content manager shared by every window: the bridge script is injected at document start,
    // in the top frame only.
    content_ = adopt(webkit_user_content_manager_new());
    const std::string source(bridge_script());
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);

    // The user's clicks on the agent's own links, from the top frame only.
    const std::string world(kLinkWorld);
    const std::string handler(kLinkHandler);
    // The signal detail is the handler name, so only messages posted to that handler reach
    // `on_link_clicked`; the handler is registered in the same named world the catcher script
    // below runs in.
    g_signal_connect(content_.get(), ("script-message-received::" + handler).c_str(),
                     G_CALLBACK(on_link_clicked), this);
    webkit_user_content_manager_register_script_message_handler_in_world(
        content_.get(), handler.c_str(), world.c_str());
    // The catcher script is built from the configured deep-link schemes, so it reacts only to
    // links of those schemes.
    const std::string catcher = link_click_script(host_->app().config().deep_link_schemes);
    WebKitUserScript* links = webkit_user_script_new_for_world(
        catcher.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), links);
    webkit_user_script_unref(links);
}

// The message must be a JSON object with string "href" and "origin"; parsing runs with exceptions
// off, so invalid text gives a discarded value that fails the object check.
void Impl::on_link_clicked(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->host_ || !result) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    GCharPtr text(jsc_value_to_string(value));
    const auto message = nlohmann::json::parse(text.get(), nullptr, false);
    if (!message.is_object() || !message.value("href", nlohmann::json()).is_string() ||
        !message.value("origin", nlohmann::json()).is_string()) {
        return;
    }
    const std::string href = message["href"];
    const std::string origin = message["origin"];
    const auto& config = impl->host_->app().config();
    // The click came from a top frame showing `origin`: taken only when that is
    // a window's own app, granted to the page.
    for (const auto& [label, window] : impl->windows_) {
        // The first window whose committed and home origins both equal the claimed origin, and
        // that has the grant, decides: a link that is not of a registered scheme then ends
        // quietly, otherwise it goes to the host. When no window matches, the click is logged and
        // dropped.
        if (window->committed_origin != origin || origin != window->home_origin ||
            !origin_granted(config, origin, label)) {
            continue;
        }
        if (!is_deep_link(config, href)) return;
        impl->host_->open_urls({href});
        return;
    }
    QLOG_WARN(kTarget, "Refused the link {}: clicked in a page that is not the app's own",
              link_without_secrets(href));
}

// --- windows -------------------------------------------------------------------

Result<void> Impl::create_window(const WindowConfig& config) {
    // Windows exist only between startup and shutdown, and each label at most once.
    if (!started_ || shutting_down_) return fail("the application is not running");
    if (windows_.contains(config.label)) {
        return fail("a window labelled " + config.label + " already exists");
    }
    auto slot = std::make_unique<ShellWindow>();
    slot->label = config.label;
    slot->window = GTK_WINDOW(gtk_application_window_new(app_.get()));
    // Every view is built on the shared context and content manager, so the IPC scheme and
    // injected scripts apply to it.
    slot->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content_.get(), nullptr));
    GtkWindow* window = slot->window;
    // The label is copied onto both the window and its view and freed with each object.
    g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(config.label.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(slot->view), kLabelKey, g_strdup(config.label.c_str()), g_free);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorated);
    if (const auto& icon = host_->app().config().default_window_icon) {
        // A configured icon that `to_pixbuf` cannot convert leaves the window without one.
        if (auto pixbuf = to_pixbuf(*icon)) gtk_window_set_icon(window, pixbuf.get());
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(slot->view));

    // "delete-event" only asks the host (see `on_delete`); removal of the slot happens in the
    // "destroy" handler.
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    // Connected after, so the handler runs once GTK's own mapping is done.
    g_signal_connect_after(window, "map", G_CALLBACK(on_map), this);
    g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), this);
    g_signal_connect(slot->view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(slot->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(slot->view, "load-failed", G_CALLBACK(on_load_failed), this);
    slot->home_url = config.url;
    // The home origin fixed here is what the navigation policy and `on_link_clicked` compare
    // against for this window's lifetime.
    slot->home_origin = origin_of_url(config.url);
    g_signal_connect(slot->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     this);

    // The window's channels exist before its page loads, so the page's first channel requests find
    // them.
    channels_.open_window(config.label);
    ShellWindow* shown = slot.get();
    // `shown` stays valid after the move because the slot lives in its own heap object.
    windows_.emplace(config.label, std::move(slot));

    webkit_web_view_load_uri(shown->view, config.url.c_str());
    // Loading starts before the window is shown; `visible` off leaves only the view marked shown,
    // so a later `show_window` makes the window appear.
    if (config.maximized) gtk_window_maximize(window);
    gtk_widget_show(GTK_WIDGET(shown->view));
    if (config.visible) {
        gtk_widget_show_all(GTK_WIDGET(window));
        if (config.focused) gtk_window_present(window);
    }
    return {};
}

ShellWindow* Impl::window(std::string_view label) const {
    auto found = windows_.find(label);
    return found == windows_.end() ? nullptr : found->second.get();
}

std::vector<std::string> Impl::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, _] : windows_) labels.push_back(label);
    return labels;
}

ShellWindow* Impl::window_of(WebKitWebView* view) const {
    for (const auto& [_, slot] : windows_) {
        if (slot->view == view) return slot.get();
    }
    return nullptr;
}

// The window GTK reports active, otherwise the first one in `windows_` order, or null when there
// is none.
ShellWindow* Impl::active_window() const {
    ShellWindow* any = nullptr;
    for (const auto& [_, slot] : windows_) {
        if (gtk_window_is_active(slot->window)) return slot.get();
        if (!any) any = slot.get();
    }
    return any;
}

Result<void> Impl::destroy_window(std::string_view label) {
    ShellWindow* slot = window(label);
    if (!slot) return std::unexpected(missing_window(label));
    // The "destroy" handler forgets the window and reports it.
    gtk_widget_destroy(GTK_WIDGET(slot->window));
    return {};
}

void Impl::request_close(const std::string& label) {
    if (!host_ || !window(label)) return;
    // The host decides: only a true answer destroys the window.
    if (host_->window_close_requested(label)) (void)destroy_window(label);
}

// Returning TRUE stops GTK from destroying the window itself; during shutdown FALSE lets the close
// go through.
gboolean Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->shutting_down_) return FALSE;
    impl->request_close(label_of(widget));
    return TRUE;  // the window goes only through `destroy_window`
}

void Impl::on_destroy(GtkWidget* widget, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string label = label_of(widget);
    auto found = impl->windows_.find(label);
    // A widget whose label is unknown, or now names a different window, is ignored, so a stray
    // "destroy" cannot erase another window's slot.
    if (found == impl->windows_.end() || GTK_WIDGET(found->second->window) != widget) return;
    // Handlers go before the slot is erased, so nothing later finds a window missing from
    // `windows_`.
    g_signal_handlers_disconnect_by_data(found->second->view, impl);
    g_signal_handlers_disconnect_by_data(widget, impl);
    // The retry timer holds a raw pointer to the slot, so it must be removed before the slot is
    // freed.
    if (found->second->retry_source) g_source_remove(found->second->retry_source);
    // `window_gone` closes all its channels; their waiting polls get 410.
    impl->close_page(*found->second, true);
    impl->windows_.erase(found);
    if (!impl->shutting_down_ && impl->host_) impl->host_->window_destroyed(label);
}

gboolean Impl::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->host_ && !impl->shutting_down_)
        impl->host_->window_focus_changed(label_of(widget), true);
    // FALSE lets GTK's own focus handling go on.
    return FALSE;
}

gboolean Impl::on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    if (impl->host_ && !impl->shutting_down_) {
        impl->host_->window_focus_changed(label_of(widget), false);
    }
    return FALSE;
}

// Runs once per realization: `handle_exported` stays set until `on_unrealize`. Only when a handle
// listener was given and the window is a known shell window.
void Impl::on_map(GtkWidget* widget, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    ShellWindow* slot = impl->window(label_of(widget));
    if (!impl->window_handle_ || !slot || slot->handle_exported) return;
    slot->handle_exported = true;
    // Named once the window is on the screen, outside GTK's own mapping: the
    // compositor exports only a surface that has its role.
    struct Pending {
        std::weak_ptr<Impl> impl;
        std::string label;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            const auto& pending = *static_cast<Pending*>(data);
            // The weak reference makes the idle callback a no-op once the `Impl` is gone; the
            // window must also still exist and be realized, else nothing is exported.
            auto alive = pending.impl.lock();
            ShellWindow* slot = alive ? alive->window(pending.label) : nullptr;
            if (!slot || !gtk_widget_get_realized(GTK_WIDGET(slot->window))) return G_SOURCE_REMOVE;
            export_window_handle(slot->window,
                                 [weak = pending.impl, label = pending.label](std::string handle) {
                                     auto impl = weak.lock();
                                     if (impl && impl->window_handle_)
                                         impl->window_handle_(label, handle);
                                 });
            return G_SOURCE_REMOVE;
        },
        new Pending{impl->weak_from_this(), label_of(widget)},
        [](gpointer data) { delete static_cast<Pending*>(data); });
}

void Impl::on_unrealize(GtkWidget* widget, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const std::string label = label_of(widget);
    ShellWindow* slot = impl->window(label);
    if (!slot || !slot->handle_exported) return;
    slot->handle_exported = false;
    // An empty handle tells the listener the previous one is gone; the next map exports a new one.
    if (impl->window_handle_) impl->window_handle_(label, "");
}

void Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    ShellWindow* window = impl->window_of(view);
    if (!window) return;
    // On commit, the flag set by `show_unreachable` moves from "pending" to "showing". Example:
    // after a failure the error page commits with showing true and an empty committed origin, so
    // its IPC requests are refused; the next real page commits with showing false and gets its
    // origin back.
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: requests and channels of the previous one are void.
        impl->close_page(*window, false);
        window->showing_error_page = std::exchange(window->error_page_pending, false);
        const char* uri = webkit_web_view_get_uri(view);
        // The window's own error page serves no requests, whatever address it names.
        window->committed_origin =
            uri && !window->showing_error_page ? origin_of_url(uri) : std::string();
    }
    // A failed load finishes too, after its failure put the error page on its
    // way: only the app's own page loaded ends the run of failures.
    if (event == WEBKIT_LOAD_FINISHED && !window->showing_error_page &&
        !window->error_page_pending) {
        window->load_failures = 0;
    }
}

gboolean Impl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    ShellWindow* window = impl->window_of(view);
    if (!window || !impl->host_) return FALSE;
    // Response decisions catch a main-frame document that arrived from another origin, such as
    // after a redirect; subresources and same-origin answers pass.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // A page's script or a redirect taking the whole window elsewhere.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri =
            webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        if (!uri || origin_of_url(uri) == window->home_origin) return FALSE;
        QLOG_WARN(kTarget, "The window stays on {}: refused to show {}", window->home_origin,
                  origin_of_url(uri));
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) return FALSE;
    const std::string target(uri);
    // A page never opens windows of its own: what it opens goes to the browser.
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // New-window actions count as user actions; `judge_navigation` then decides from the home
    // origin, the target and the deep-link schemes.
    const bool by_user = new_window || webkit_navigation_action_is_user_gesture(action);
    auto verdict = judge_navigation(window->home_origin, target, by_user,
                                    impl->host_->app().config().deep_link_schemes);
    // A new window allowed to load still opens in the default handler, never inside the agent.
    if (new_window && verdict == NavigationVerdict::Load) verdict = NavigationVerdict::OpenOutside;
    switch (verdict) {
        case NavigationVerdict::Load:
            return FALSE;
        case NavigationVerdict::OpenOutside:
            if (auto opened = impl->open_url(target); !opened) {
                QLOG_WARN(kTarget, "{}", opened.error().text());
            }
            break;
        case NavigationVerdict::Refuse:
            // A deep link reaching navigation is refused with its own message; such links are
            // taken only from `on_link_clicked`.
            if (is_deep_link(impl->host_->app().config(), target)) {
                QLOG_WARN(kTarget,
                          "Refused the link {} in window {}: the agent takes its links only from "
                          "a click in the app's own page",
                          link_without_secrets(target), window->label);
                break;
            }
            QLOG_WARN(kTarget, "The window stays on {}: refused to show {}", window->home_origin,
                      origin_of_url(target).empty() ? std::string("a non-web address")
                                                    : origin_of_url(target));
            break;
    }
    // Every verdict but `Load` ends here: the navigation is ignored and TRUE tells WebKit it was
    // decided.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean Impl::on_load_failed(WebKitWebView* view, WebKitLoadEvent, const gchar* failing_uri,
                              GError* error, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    ShellWindow* window = impl->window_of(view);
    if (!window || !failing_uri || !error) return FALSE;
    // Replaced or refused loads are no failure of the app.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
        return FALSE;
    }
    if (window->error_page_pending) {
        // The window's own page failed too (the engine refuses some ports
        // outright): show it once more without the app's address, never again.
        if (std::exchange(window->error_page_fallback, true)) return FALSE;
        webkit_web_view_load_alternate_html(view, window->error_page.c_str(), "about:blank",
                                            nullptr);
        return TRUE;
    }
    const std::string failed(failing_uri);
    const std::string address =
        origin_of_url(failed) == window->home_origin ? failed : window->home_url;
    impl->show_unreachable(*window, address, error->message ? error->message : "no answer");
    return TRUE;
}

void Impl::show_unreachable(ShellWindow& window, const std::string& address,
                            const std::string& reason) {
    // The count of consecutive failures drives `retry_delay`; for example the third failure in a
    // row asks `retry_delay(3)` for the pause.
    ++window.load_failures;
    const auto pause = retry_delay(window.load_failures);
    QLOG_WARN(kTarget, "Cannot load {}: {}; trying again in {} s", address, reason, pause.count());
    window.retry_url = address;
    window.error_page_pending = true;
    // Each new error page gets one fresh fallback attempt in `on_load_failed`.
    window.error_page_fallback = false;
    window.error_page = unreachable_page(address, reason, pause);
    webkit_web_view_load_alternate_html(window.view, window.error_page.c_str(), address.c_str(),
                                        nullptr);
    // Any earlier retry timer is replaced, so a window has at most one pending retry.
    if (window.retry_source) g_source_remove(window.retry_source);
    window.retry_source =
        g_timeout_add_seconds(static_cast<guint>(pause.count()), on_retry_load, &window);
}

// `slot` outlives the source: a window's destroy handler removes it.
gboolean Impl::on_retry_load(gpointer slot) {
    auto* window = static_cast<ShellWindow*>(slot);
    // Cleared first: the source removes itself on return, so `on_destroy` must not remove it
    // again.
    window->retry_source = 0;
    webkit_web_view_load_uri(window->view, window->retry_url.c_str());
    return G_SOURCE_REMOVE;
}

void Impl::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    ShellWindow* window = impl->window_of(view);
    // Ends the API asked for are left alone; any other end closes the page's channels (answering
    // polls with 410) and reloads.
    if (!window || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    QLOG_ERROR(kTarget, "The web content of window {} ended unexpectedly; reloading it",
               window->label);
    impl->close_page(*window, false);
    webkit_web_view_reload(view);
}

// A page reset returns the polls waiting on its channels, as does closing the window; each gets
// 410. The committed origin is cleared only when the window goes, since a new commit sets its own.
void Impl::close_page(ShellWindow& window, bool window_gone) {
    auto waiting =
        window_gone ? channels_.close_window(window.label) : channels_.reset_page(window.label);
    for (auto poll : waiting) answer_poll(poll, 410, {});
    if (window_gone) window.committed_origin.clear();
}

// --- pages ---------------------------------------------------------------------

void Impl::emit_to_pages(std::string_view event, std::string_view payload_json) {
    if (!host_) return;
    const auto& config = host_->app().config();
    for (const auto& [label, window] : windows_) {
        // Events may carry secrets (the auth token): only granted pages get them.
        const std::string& origin = window->committed_origin;
        // Windows with no committed origin, such as the error page, get no events either.
        if (origin.empty() || !origin_granted(config, origin, label)) continue;
        const std::string script = dispatch_script(origin, event, payload_json);
        // No callback is given, so the script's result and any error are ignored.
        webkit_web_view_evaluate_javascript(window->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

Result<void> Impl::send_channel(std::string_view label, std::uint64_t channel,
                                std::span<const std::uint8_t> message) {
    // On success the value tells whether a waiting poll can now be answered. Delivery is posted to
    // the loop rather than done here, with only a weak reference, so it is a no-op once the `Impl`
    // is gone.
    auto wake = channels_.send(label, channel, message);
    if (!wake) return std::unexpected(wake.error());
    if (*wake) {
        std::weak_ptr<Impl> weak = weak_from_this();
        post([weak, label = std::string(label), channel] {
            if (auto self = weak.lock()) self->flush_channel(label, channel);
        });
    }
    return {};
}

void Impl::flush_channel(const std::string& label, std::uint64_t channel) {
    // Nothing happens when the message was already taken meanwhile, as when the poll was
    // superseded or the channel closed.
    if (auto delivery = channels_.take_ready(label, channel)) {
        answer_poll(delivery->poll, 200, std::move(delivery->message));
    }
}

// --- the "quinsely-ipc" scheme -------------------------------------------------

void Impl::on_ipc_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Impl*>(self)->handle_ipc(request);
}

void Impl::handle_ipc(WebKitURISchemeRequest* request) {
    // Every check comes before anything runs. Only the top document of a shell
    // window may call in: its requests carry its own origin, which must be the
    // committed one and granted to the window. Requests without an Origin
    // (no-cors fetches, images, navigations) and those of frames from other
    // origins get nothing, not even an error they could read.
    ShellWindow* window = window_of(webkit_uri_scheme_request_get_web_view(request));
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    auto route = parse_ipc_route(webkit_uri_scheme_request_get_uri(request));
    // All conditions are checked before any route is served: the method must be POST, the route
    // valid, and the Origin header must equal the window's committed origin and be granted for the
    // window's label.
    if (!host_ || !window || !route || !method || std::string_view(method) != "POST" ||
        !origin_header || window->committed_origin.empty() ||
        window->committed_origin != origin_header ||
        !origin_granted(host_->app().config(), origin_header, window->label)) {
        refuse(request);
        return;
    }
    const std::string origin = origin_header;
    switch (route->kind) {
        case IpcRoute::Kind::Invoke:
            serve_invoke(request, *window, origin, route->command);
            return;
        case IpcRoute::Kind::Poll:
            serve_poll(request, *window, origin, route->channel);
            return;
        case IpcRoute::Kind::Close:
            // Closing a channel answers its waiting poll with 410; the close request itself gets
            // JSON null with the grant.
            if (auto waiting = channels_.close(window->label, route->channel)) {
                answer_poll(*waiting, 410, {});
            }
            respond(request, 200, "application/json", bytes_of(std::string("null")), origin);
            return;
    }
}

// Ids come from an increasing counter; the held entry keeps a reference to the request so it can
// be finished later, and the origin for the answer's CORS grant.
std::uint64_t Impl::hold_request(WebKitURISchemeRequest* request, std::string origin) {
    const auto id = next_held_++;
    held_.emplace(id, HeldRequest{share(request), std::move(origin)});
    return id;
}

void Impl::serve_invoke(WebKitURISchemeRequest* request, const ShellWindow& window,
                        const std::string& origin, const std::string& command) {
    // The body is read before the request is held, so a body too large or unreadable is answered
    // at once with a 400 the page can read.
    auto body = read_body(request);
    if (!body) {
        const auto error = Reply::error("the arguments of " + command + " are too large");
        respond(request, 400, "application/json", bytes_of(error.json_text()), origin);
        return;
    }
    const auto held = hold_request(request, origin);
    std::weak_ptr<Impl> weak = weak_from_this();
    // The responder may be called on any thread: on the loop thread it answers at once, elsewhere
    // it posts the answer to the loop. Both paths hold only a weak reference to the shell.
    Responder responder(command, [weak, held](Reply reply) {
        auto self = weak.lock();
        if (!self) return;
        if (self->on_main_thread()) {
            self->answer(held, reply);
            return;
        }
        self->post([weak, held, reply = std::move(reply)] {
            if (auto shell = weak.lock()) shell->answer(held, reply);
        });
    });
    host_->invoke(command, *body, origin, window.label, std::move(responder));
}

void Impl::serve_poll(WebKitURISchemeRequest* request, const ShellWindow& window,
                      const std::string& origin, std::uint64_t channel) {
    const auto held = hold_request(request, origin);
    // A newer poll on a channel replaces the waiting one, which gets 204. A closed channel gets
    // 410 and a ready message 200; otherwise the poll stays held until `flush_channel` or a close
    // answers it.
    auto outcome = channels_.poll(window.label, channel, held);
    if (outcome.superseded) answer_poll(*outcome.superseded, 204, {});
    if (outcome.closed) {
        answer_poll(held, 410, {});
    } else if (outcome.message) {
        answer_poll(held, 200, std::move(*outcome.message));
    }
}

void Impl::answer(std::uint64_t held, const Reply& reply) {
    auto found = held_.find(held);
    if (found == held_.end()) return;
    // The entry is removed before responding, so a second reply for the same id, or one after
    // `run_loop` cleared `held_`, does nothing.
    HeldRequest request = std::move(found->second);
    held_.erase(found);
    // Json and Raw replies get 200 with their content type; Error replies get 400 with the JSON
    // text.
    switch (reply.kind()) {
        case Reply::Kind::Json:
            respond(request.request.get(), 200, "application/json", bytes_of(reply.json_text()),
                    request.origin);
            break;
        case Reply::Kind::Raw: {
            auto bytes = reply.bytes();
            respond(request.request.get(), 200, "application/octet-stream",
                    bytes_of(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
                    request.origin);
            break;
        }
        case Reply::Kind::Error:
            respond(request.request.get(), 400, "application/json", bytes_of(reply.json_text()),
                    request.origin);
            break;
    }
}

// Poll answers share one content type; the status tells them apart: 200 message, 204 superseded,
// 410 closed.
void Impl::answer_poll(std::uint64_t held, int status, std::vector<std::uint8_t> bytes) {
    auto found = held_.find(held);
    if (found == held_.end()) return;
    HeldRequest request = std::move(found->second);
    held_.erase(found);
    respond(request.request.get(), status, "application/octet-stream", bytes_of(std::move(bytes)),
            request.origin);
}

// --- tray, menu, desktop -------------------------------------------------------

Result<void> Impl::create_tray(const TrayConfig& tray) {
    if (!started_ || !host_) return fail("the application is not running");
    auto made = DesktopTray::create(*host_, G_APPLICATION(app_.get()), tray);
    // On failure any earlier tray stays; on success it replaces the earlier one.
    if (!made) return std::unexpected(made.error());
    tray_ = std::move(*made);
    return {};
}

Result<void> Impl::set_app_menu(const Menu& menu) {
    if (!started_) return fail("the application is not running");
    // The old menu is destroyed before the new one is built, so the two never exist at once.
    menu_.reset();
    menu_ = std::make_unique<AppMenu>(*this, menu);
    return {};
}

Result<void> Impl::notify(const Notification& notification) {
    if (!started_) return fail("the application is not running");
    auto note = adopt(g_notification_new(notification.title.c_str()));
    if (!notification.body.empty()) g_notification_set_body(note.get(), notification.body.c_str());
    // Without a notification service the desktop drops it; that is no error.
    g_application_send_notification(G_APPLICATION(app_.get()), nullptr, note.get());
    return {};
}

Result<void> Impl::open_url(std::string_view url) {
    std::string uri(url);
    if (uri.empty()) return fail("nothing to open");
    if (GCharPtr scheme(g_uri_parse_scheme(uri.c_str())); !scheme) {
        auto file = adopt(g_file_new_for_path(uri.c_str()));
        uri = take_string(g_file_get_uri(file.get()));
    }
    ErrorSlot error;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) {
        return fail("cannot open " + std::string(url) + ": " + error.message());
    }
    return {};
}

// --- GtkShell ------------------------------------------------------------------

GtkShell::GtkShell(std::vector<std::string> args, WindowHandleListener on_window_handle)
    : impl_(std::make_shared<Impl>(std::move(args))) {
    // The listener is handed over before any loop runs, so windows created later can export their
    // handles to it.
    impl_->on_window_handle(std::move(on_window_handle));
}
GtkShell::~GtkShell() = default;

void GtkShell::run_loop(LoopHost& host) {
    impl_->run_loop(host);
}
void GtkShell::quit_loop() {
    impl_->quit_loop();
}
void GtkShell::post(std::function<void()> task) {
    impl_->post(std::move(task));
}
bool GtkShell::on_main_thread() const {
    return impl_->on_main_thread();
}
Result<void> GtkShell::create_window(const WindowConfig& config) {
    return impl_->create_window(config);
}
// Only the registry of windows is consulted; whether the window is shown is not.
bool GtkShell::has_window(std::string_view label) const {
    return impl_->window(label) != nullptr;
}
std::vector<std::string> GtkShell::window_labels() const {
    return impl_->window_labels();
}
Result<void> GtkShell::show_window(std::string_view label) {
    auto* window = impl_->window(label);
    if (!window) return std::unexpected(missing_window(label));
    // `show_all` shows the window's children as well, including a window created with `visible`
    // off.
    gtk_widget_show_all(GTK_WIDGET(window->window));
    return {};
}
Result<void> GtkShell::hide_window(std::string_view label) {
    auto* window = impl_->window(label);
    if (!window) return std::unexpected(missing_window(label));
    gtk_widget_hide(GTK_WIDGET(window->window));
    return {};
}
Result<void> GtkShell::focus_window(std::string_view label) {
    auto* window = impl_->window(label);
    if (!window) return std::unexpected(missing_window(label));
    gtk_window_present(window->window);
    return {};
}
Result<bool> GtkShell::is_window_visible(std::string_view label) const {
    auto* window = impl_->window(label);
    if (!window) return std::unexpected(missing_window(label));
    // This is GTK's visible flag, not whether the window is actually on screen or on top.
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window->window)));
}
Result<void> GtkShell::destroy_window(std::string_view label) {
    return impl_->destroy_window(label);
}
void GtkShell::emit_to_pages(std::string_view event, std::string_view payload_json) {
    impl_->emit_to_pages(event, payload_json);
}
Result<void> GtkShell::send_channel(std::string_view window_label, std::uint64_t channel_id,
                                    std::span<const std::uint8_t> message) {
    return impl_->send_channel(window_label, channel_id, message);
}
Result<void> GtkShell::create_tray(const TrayConfig& tray) {
    return impl_->create_tray(tray);
}
Result<void> GtkShell::set_app_menu(const Menu& menu) {
    return impl_->set_app_menu(menu);
}
Result<void> GtkShell::notify(const Notification& notification) {
    return impl_->notify(notification);
}
Result<void> GtkShell::open_url(std::string_view url) {
    return impl_->open_url(url);
}

// --- choosing the backend ------------------------------------------------------

bool display_available() {
    // Only the environment is read: opening GTK here would start threads before
    // the caller has set up its signal handling.
    for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        // Either variable set to a non-empty value counts as a display.
        const char* value = std::getenv(variable);
        if (value && *value) return true;
    }
    return false;
}

// `QUINSELY_SHELL=headless` forces the headless shell and `gtk` forces GTK even without a display;
// any other value, or none, picks GTK only when a display is available. Example: unset, with
// neither display variable set, gives `HeadlessShell`.
std::shared_ptr<Backend> make_desktop_backend(WindowHandleListener on_window_handle) {
    const char* choice = std::getenv("QUINSELY_SHELL");
    const std::string_view wanted = choice ? choice : "";
    if (wanted == "headless") return std::make_shared<HeadlessShell>();
    if (wanted == "gtk" || display_available()) {
        // The empty argument list makes `application_args` read the process's own command line.
        return std::make_shared<GtkShell>(std::vector<std::string>{}, std::move(on_window_handle));
    }
    return std::make_shared<HeadlessShell>();
}

}  // namespace quinsely::shell::gtk
