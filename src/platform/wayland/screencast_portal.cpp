/*
 * Drives the desktop portal's ScreenCast handshake over the session bus with GLib's D-Bus calls.
 * screencast_offer reads the portal's properties. ScreencastSession::start then runs
 * CreateSession, SelectSources and Start through RequestCall, which subscribes to each request's
 * Response signal before making the call and pumps a private main context until an answer, a
 * cancel or a deadline arrives. OpenPipeWireRemote finally hands over the PipeWire descriptor. A
 * restore token is read before SelectSources and stored after Start. SessionWatch reports the
 * session's end once, from its own thread; the session's destructor drops that watch before
 * closing the descriptor and the portal session.
 */
#include "platform/wayland/screencast_portal.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "logging/log.hpp"
#include "media_engine/gobject_ptr.hpp"
#include "platform/screen_types.hpp"
#include "util/glib_error.hpp"

namespace quinsely::platform::wayland {
namespace {

constexpr const char* kTarget = "quinsely_desktop::platform::wayland::portal";
constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Bounds each synchronous bus call at 10 seconds; waiting for a Request's Response is bounded
// separately by the limit passed to RequestCall::run.
constexpr int kCallTimeoutMs = 10'000;
// Used whole when the portal's properties cannot be read, and as the prefix of the failure when
// there is no session bus at all.
constexpr const char* kNoPortal =
    "No screen-sharing portal answers on this desktop: install xdg-desktop-portal and the "
    "portal of the desktop (xdg-desktop-portal-gnome, xdg-desktop-portal-kde or "
    "xdg-desktop-portal-wlr)";

using media_engine::GObjectPtr;

// Owns one GVariant reference, so replies from g_dbus_connection_call_sync are released on every
// return path.
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ContextUnref {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};

// The connection comes back with a new reference, which adopt takes over; on failure the text
// leads with the install hint in kNoPortal.
Result<GObjectPtr<GDBusConnection>> session_bus() {
    util::ErrorSlot error;
    auto bus = GObjectPtr<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        return fail(fmt::format("{} (no session bus: {})", kNoPortal,
                                media_engine::error_message(error.get())));
    }
    return bus;
}

// Reads one ScreenCast property through Properties.Get: the reply is "(v)", so child 0 is unboxed
// twice. It returns nullopt both when the call fails, filling `failure` if given, and when the
// value is not a uint32, leaving `failure` untouched.
std::optional<std::uint32_t> portal_property(GDBusConnection* bus, const char* name,
                                             std::string* failure) {
    util::ErrorSlot error;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, kPortalBus, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, error.out()));
    if (!reply) {
        if (failure) *failure = media_engine::error_message(error.get());
        return std::nullopt;
    }
    VariantPtr boxed(g_variant_get_child_value(reply.get(), 0));
    VariantPtr value(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
    return g_variant_get_uint32(value.get());
}

// One random_device draw as eight hex digits, e.g. 0xabcd gives "quinsely_0000abcd"; used for both
// handle_token and session_handle_token.
std::string random_token() {
    std::random_device device;
    return fmt::format("quinsely_{:08x}", device());
}

// The path the portal gives the request made with `token`: known before the
// call, so the answer cannot come before its subscription.
std::string request_path(GDBusConnection* bus, const std::string& token) {
    // A unique name such as ":1.42" becomes "1_42", giving a path like
    // /org/freedesktop/portal/desktop/request/1_42/quinsely_0000abcd.
    std::string sender = g_dbus_connection_get_unique_name(bus) + 1;  // past ':'
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// Filled only by RequestCall::on_response. `code` starts at 2, so an Answer that was never filled
// never reads as success; `arrived` ends the waiting loop.
struct Answer {
    bool arrived = false;
    std::uint32_t code = 2;
    VariantPtr results;
};

// Calls a ScreenCast method that answers through a Request object's Response
// signal, waiting for that answer on a private main context.
class RequestCall {
  public:
    // One private context per RequestCall, reused by all three run calls in
    // ScreencastSession::start.
    explicit RequestCall(GDBusConnection* bus) : bus_(bus), context_(g_main_context_new()) {}

    // Consumes `parameters` in the call. `token` must be the handle_token inside them, so the
    // subscribed path matches the request object the portal creates.
    Result<Answer> run(const char* method, GVariant* parameters, const std::string& token,
                       std::stop_token cancel, std::chrono::seconds limit) {
        // With this context as the thread default, GLib dispatches the Response callback only
        // here, and only this loop iterates it.
        g_main_context_push_thread_default(context_.get());
        const auto path = request_path(bus_, token);
        Answer answer;
        // The callback writes into the stack-local `answer`, so the subscription is removed and
        // the context drained before run returns.
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus_, kPortalBus, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, &RequestCall::on_response, &answer, nullptr);
        // The match rule is added by hand: NO_MATCH_RULE above keeps GLib from
        // racing its own asynchronous AddMatch against the portal's answer.
        add_match(path);
        util::ErrorSlot error;
        VariantPtr reply(g_dbus_connection_call_sync(
            bus_, kPortalBus, kPortalPath, kScreenCast, method, parameters, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
        // A placeholder that both branches below overwrite.
        Result<Answer> result = fail("");
        if (!reply) {
            result = fail(fmt::format("The screen-sharing portal refused {}: {}", method,
                                      media_engine::error_message(error.get())));
        } else {
            // The limit counts from the moment the method call returned, not from the start of
            // run.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!answer.arrived && !cancel.stop_requested() &&
                   std::chrono::steady_clock::now() < deadline) {
                // Iterates without blocking, so the cancel and the deadline are checked about
                // every 10 ms; it sleeps only when nothing was dispatched.
                if (!g_main_context_iteration(context_.get(), FALSE)) g_usleep(10'000);
            }
            if (answer.arrived) {
                result = std::move(answer);
            } else {
                // On timeout or cancel, asks the portal to close the request object named in the
                // reply. Both cases fail with the screen-recording refusal.
                close_request(reply.get());
                result = fail(fmt::format("{}: the screen-sharing request got no answer",
                                          kScreenRecordingNotGranted));
            }
        }
        g_dbus_connection_signal_unsubscribe(bus_, subscription);
        remove_match(path);
        // Drains callbacks already queued, so nothing touches `answer` or this context after it is
        // popped.
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(context_.get());
        return result;
    }

  private:
    // Parses "(u@a{sv})". The @ form hands out a new reference that answer.results owns; a second
    // Response would release the first results through reset.
    static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
        auto& answer = *static_cast<Answer*>(data);
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &answer.code, &results);
        answer.results.reset(results);
        answer.arrived = true;
    }

    // Built with the same filters as the signal subscription; AddMatch and RemoveMatch must
    // receive the identical string.
    std::string rule(const std::string& path) const {
        return fmt::format(
            "type='signal',sender='{}',interface='org.freedesktop.portal.Request',"
            "member='Response',path='{}'",
            kPortalBus, path);
    }
    void add_match(const std::string& path) { bus_call("AddMatch", rule(path)); }
    void remove_match(const std::string& path) { bus_call("RemoveMatch", rule(path)); }
    // Errors are not reported, and the reply is dropped at once.
    void bus_call(const char* method, const std::string& argument) {
        VariantPtr reply(g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
            g_variant_new("(s)", argument.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
            nullptr, nullptr));
    }
    // The "(o)" reply names the request object; "&o" borrows the path from `reply`, which stays
    // alive for the Close call. The Close result is ignored.
    void close_request(GVariant* reply) {
        const char* request = nullptr;
        g_variant_get(reply, "(&o)", &request);
        VariantPtr closed(g_dbus_connection_call_sync(
            bus_, kPortalBus, request, "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    }

    GDBusConnection* bus_;
    std::unique_ptr<GMainContext, ContextUnref> context_;
};

// Only the first line counts. A missing, unreadable or empty file yields nullopt, so no
// restore_token is sent.
std::optional<std::string> read_token(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string token;
    if (!in || !std::getline(in, token) || token.empty()) return std::nullopt;
    return token;
}

// The token lets a later capture skip the picker: kept readable by the user only.
void keep_token(const std::filesystem::path& file, const std::string& token) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const auto temporary = file.string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        QLOG_WARN(kTarget, "The screen-sharing choice cannot be kept in {}", file.string());
        return;
    }
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        QLOG_WARN(kTarget, "The screen-sharing choice cannot be kept in {}", file.string());
    }
}

// Response 1 is the portal's cancel and becomes the screen-recording refusal. Any other nonzero
// code, e.g. 2 at step "open a session", becomes "could not open a session (response 2)" with a
// hint to check the portal.
Error refusal(std::uint32_t code, const char* step) {
    if (code == 1) {
        return Error::message(fmt::format("{}: the screen-sharing request was cancelled",
                                          kScreenRecordingNotGranted));
    }
    return Error::message(fmt::format(
        "The screen-sharing portal could not {} (response {}): check that the desktop's "
        "portal (xdg-desktop-portal with xdg-desktop-portal-gnome, -kde or -wlr) runs and may "
        "record the screen, then start the capture again",
        step, code));
}

}  // namespace

// Hears the end of a session on a main context and thread of its own: the
// session's Closed signal, or the portal's name losing its owner (a portal
// that went away takes its sessions with it).
class SessionWatch {
  public:
    // Subscriptions are made while context_ is the thread default, so their callbacks run only on
    // thread_. The context is popped before the thread starts, leaving the caller's default
    // unchanged; signals arriving before the loop runs wait queued on the context.
    SessionWatch(GDBusConnection* bus, const std::string& handle, std::function<void()> on_closed)
        : bus_(bus),
          context_(g_main_context_new()),
          loop_(g_main_loop_new(context_.get(), FALSE)),
          on_closed_(std::move(on_closed)) {
        g_main_context_push_thread_default(context_.get());
        closed_ = g_dbus_connection_signal_subscribe(
            bus_, kPortalBus, "org.freedesktop.portal.Session", "Closed", handle.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &SessionWatch::on_closed, this, nullptr);
        // NameOwnerChanged is filtered on its first argument being the portal's bus name.
        owner_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", kPortalBus, G_DBUS_SIGNAL_FLAGS_NONE,
            &SessionWatch::on_owner_changed, this, nullptr);
        g_main_context_pop_thread_default(context_.get());
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_.get());
            g_main_loop_run(loop_.get());
            g_main_context_pop_thread_default(context_.get());
        });
    }
    // Unsubscribes first so no new callback is queued, then stops the loop and joins. When
    // on_closed_ itself destroys the session, this runs on thread_, and joining a thread from
    // itself is an error, so it detaches instead.
    ~SessionWatch() {
        g_dbus_connection_signal_unsubscribe(bus_, closed_);
        g_dbus_connection_signal_unsubscribe(bus_, owner_);
        g_main_loop_quit(loop_.get());
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // only reached if `on_closed` ends the session itself
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

  private:
    struct LoopUnref {
        void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
    };

    // The exchange lets on_closed_ run at most once, even when both Closed and the owner loss
    // arrive.
    void tell() {
        if (told_.exchange(true)) return;
        on_closed_();
    }
    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, gpointer data) {
        QLOG_INFO(kTarget, "The desktop closed the screen-sharing session");
        static_cast<SessionWatch*>(data)->tell();
    }
    // The arguments are (name, old owner, new owner). Only an empty new owner, meaning the portal
    // left the bus, ends the session; a handover to another owner is ignored.
    static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
        const char* new_owner = nullptr;
        g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
        if (new_owner && *new_owner) return;
        QLOG_INFO(kTarget, "The screen-sharing portal left the session bus");
        static_cast<SessionWatch*>(data)->tell();
    }

    GDBusConnection* bus_;
    std::unique_ptr<GMainContext, ContextUnref> context_;
    std::unique_ptr<GMainLoop, LoopUnref> loop_;
    std::function<void()> on_closed_;
    // Atomic because tell runs on the watch thread.
    std::atomic<bool> told_ = false;
    guint closed_ = 0;
    guint owner_ = 0;
    std::thread thread_;
};

// Keeps "x11:" followed by 1 to 256 hex digits, or "wayland:" followed by 1 to 256 printable ASCII
// characters. For example, "x11:3a0000b" is kept, while "x11:", "x11:zz" and a 300-character
// Wayland handle all become "".
std::string portal_parent_window(std::string_view handle) {
    constexpr std::size_t kLongestHandle = 256;
    const auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (!handle.starts_with(prefix) || handle.size() == prefix.size() ||
            handle.size() > prefix.size() + kLongestHandle) {
            return std::nullopt;
        }
        return handle.substr(prefix.size());
    };
    if (const auto xid = after("x11:")) {
        const bool hex = std::all_of(xid->begin(), xid->end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        });
        return hex ? std::string(handle) : std::string();
    }
    if (const auto exported = after("wayland:")) {
        // Compositors hand out printable text (mutter's holds spaces and
        // punctuation too).
        const bool printable = std::all_of(exported->begin(), exported->end(),
                                           [](char c) { return c >= ' ' && c < 0x7f; });
        return printable ? std::string(handle) : std::string();
    }
    return {};
}

// Only AvailableSourceTypes decides whether a portal answers. Unreadable cursor modes and version
// fall back to 0, which later drops the cursor_mode option and persistence (version below 4).
Result<PortalOffer> screencast_offer() {
    auto bus = session_bus();
    if (!bus) return std::unexpected(bus.error());
    std::string failure;
    auto types = portal_property(bus->get(), "AvailableSourceTypes", &failure);
    if (!types) {
        QLOG_WARN(kTarget, "The ScreenCast portal does not answer: {}", failure);
        return fail(kNoPortal);
    }
    PortalOffer offer;
    offer.source_types = *types;
    offer.cursor_modes = portal_property(bus->get(), "AvailableCursorModes", nullptr).value_or(0);
    offer.version = portal_property(bus->get(), "version", nullptr).value_or(0);
    return offer;
}

// Each step returns at its first failure. The half-built session is then destroyed, and once
// handle_ is set its destructor closes the portal session, so a failed SelectSources or Start
// still ends it.
Result<std::unique_ptr<ScreencastSession>> ScreencastSession::start(
    const ScreencastRequest& request, std::stop_token cancel) {
    auto offer = screencast_offer();
    if (!offer) return std::unexpected(offer.error());
    // The request's type must be a bit of the offered mask: a window request (2) against an offer
    // of 1 fails, against 3 it passes.
    if (!(offer->source_types & request.source_type)) {
        return fail(request.source_type == kSourceWindow
                        ? "This desktop's screen-sharing portal cannot record a single window: "
                          "choose a display instead"
                        : "This desktop's screen-sharing portal cannot record a display");
    }
    auto bus = session_bus();
    if (!bus) return std::unexpected(bus.error());
    RequestCall call(bus->get());
    std::unique_ptr<ScreencastSession> session(new ScreencastSession());
    session->bus_ = *bus;
    using namespace std::chrono_literals;

    // CreateSession
    auto token = random_token();
    // g_variant_new with "a{sv}" ends the builder, so each later step initialises it again.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // This handle_token decides the request path that run subscribes to, which is why the same
    // token is passed to run.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(random_token().c_str()));
    auto created =
        call.run("CreateSession", g_variant_new("(a{sv})", &options), token, cancel, 30s);
    if (!created) return std::unexpected(created.error());
    if (created->code != 0) return std::unexpected(refusal(created->code, "open a session"));
    // A string by the interface's word, an object path on some portals.
    VariantPtr handle(g_variant_lookup_value(created->results.get(), "session_handle", nullptr));
    if (!handle || !(g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                     g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
        return fail("The screen-sharing portal opened no session");
    }
    session->handle_ = g_variant_get_string(handle.get(), nullptr);

    // SelectSources
    token = random_token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(request.source_type));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // Asks for mode 2 when the cursor should show, else 1, and only if the portal offers that bit.
    // For example, with offered modes 1 and show_cursor set, the option is left out and the
    // portal's default applies.
    const std::uint32_t cursor = request.show_cursor ? 2 : 1;
    if (offer->cursor_modes & cursor) {
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor));
    }
    // Persistence needs portal version 4 or higher and a token file. persist_mode 2 asks to keep
    // the permission until revoked, and a stored token is offered for restoring the earlier
    // choice.
    const bool persists = offer->version >= 4 && request.token_file;
    if (persists) {
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
        if (auto kept = read_token(*request.token_file)) {
            g_variant_builder_add(&options, "{sv}", "restore_token",
                                  g_variant_new_string(kept->c_str()));
        }
    }
    auto selected =
        call.run("SelectSources", g_variant_new("(oa{sv})", session->handle_.c_str(), &options),
                 token, cancel, 30s);
    if (!selected) return std::unexpected(selected.error());
    if (selected->code != 0) return std::unexpected(refusal(selected->code, "select a source"));

    // Start: the picker, unless the restore token stands for the choice.
    token = random_token();
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // An empty string tells the portal there is no parent window.
    const auto parent = portal_parent_window(request.parent_window);
    // Start gets 300 seconds because it waits on the user's choice in the picker.
    auto started = call.run(
        "Start", g_variant_new("(osa{sv})", session->handle_.c_str(), parent.c_str(), &options),
        token, cancel, 300s);
    if (!started) return std::unexpected(started.error());
    if (started->code != 0) return std::unexpected(refusal(started->code, "start the stream"));
    // Streams arrive as "a(ua{sv})"; with "multiple" off, only the first is read.
    GVariant* streams_raw = nullptr;
    if (!g_variant_lookup(started->results.get(), "streams", "@a(ua{sv})", &streams_raw)) {
        return fail("The screen-sharing portal started no stream");
    }
    VariantPtr streams(streams_raw);
    if (g_variant_n_children(streams.get()) == 0) {
        return fail("The screen-sharing portal started no stream");
    }
    VariantPtr first(g_variant_get_child_value(streams.get(), 0));
    VariantPtr properties;
    {
        GVariant* raw_properties = nullptr;
        g_variant_get(first.get(), "(u@a{sv})", &session->node_, &raw_properties);
        properties.reset(raw_properties);
    }
    gint32 width = 0;
    gint32 height = 0;
    if (g_variant_lookup(properties.get(), "size", "(ii)", &width, &height)) {
        // Negative sizes clamp to 0, which stream_shows treats as an unknown size.
        session->width_ = static_cast<std::uint32_t>(std::max(width, 0));
        session->height_ = static_cast<std::uint32_t>(std::max(height, 0));
    }
    gint32 x = 0;
    gint32 y = 0;
    if (g_variant_lookup(properties.get(), "position", "(ii)", &x, &y)) {
        session->position_ = std::make_pair(x, y);
    }
    guint32 type = 0;
    if (g_variant_lookup(properties.get(), "source_type", "u", &type)) session->source_type_ = type;
    const char* restore = nullptr;
    // The new token is stored only when persistence was asked for and the token is non-empty; "&s"
    // borrows it from started->results.
    if (persists && g_variant_lookup(started->results.get(), "restore_token", "&s", &restore) &&
        restore && *restore) {
        keep_token(*request.token_file, restore);
    }

    // OpenPipeWireRemote
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* raw_fds = nullptr;
    util::ErrorSlot error;
    // The descriptor travels in a Unix fd list; the "(h)" reply is an index into that list.
    VariantPtr remote(g_dbus_connection_call_with_unix_fd_list_sync(
        bus->get(), kPortalBus, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session->handle_.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_fds, nullptr, error.out()));
    auto fds = GObjectPtr<GUnixFDList>::adopt(raw_fds);
    if (!remote || !fds) {
        return fail(fmt::format("The screen-sharing portal gave no PipeWire connection: {}",
                                media_engine::error_message(error.get())));
    }
    gint32 index = 0;
    g_variant_get(remote.get(), "(h)", &index);
    // g_unix_fd_list_get returns a duplicate that the session owns and its destructor closes; the
    // list itself is released by `fds`.
    session->fd_ = g_unix_fd_list_get(fds.get(), index, nullptr);
    if (session->fd_ < 0) return fail("The screen-sharing portal gave no PipeWire connection");
    QLOG_INFO(kTarget, "Screen sharing started over {}: PipeWire node {} ({}x{} at {},{}, type {})",
              parent.empty() ? "no window" : parent, session->node_, session->width_,
              session->height_, session->position_ ? session->position_->first : 0,
              session->position_ ? session->position_->second : 0,
              session->source_type_.value_or(0));
    return session;
}

ScreencastSession::ScreencastSession() = default;

// The watch belongs to the session, so the callback stops being possible once the session is
// destroyed.
void ScreencastSession::watch_closed(std::function<void()> on_closed) {
    watch_ = std::make_unique<SessionWatch>(bus_.get(), handle_, std::move(on_closed));
}

// The watch goes first so that the session's own Close below is not reported through on_closed. An
// empty handle_ means no portal session was ever opened.
ScreencastSession::~ScreencastSession() {
    watch_.reset();  // the session's own Close below is no news
    if (fd_ >= 0) ::close(fd_);
    if (handle_.empty()) return;
    // A portal that went away took its sessions with it: the bus must not
    // start a new one only to be told to close what it never had (that holds
    // the capture's ending for seconds).
    VariantPtr closed(g_dbus_connection_call_sync(
        bus_.get(), kPortalBus, handle_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr));
}

}  // namespace quinsely::platform::wayland
