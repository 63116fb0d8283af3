/*
 * Builds the calls a page can make over the bridge, grouped into named PageExtensions that
 * register_page_api adds to the application. Each extension finds a call by name and may be
 * switched off by an enabled predicate. It then checks the call's permission against the config,
 * the page origin and the window label, and only then runs the call. CallArgs reads the
 * invocation's JSON arguments and turns a missing key or a wrong type into an error naming the
 * command and key. Some groups query the calling page's window and view, and others reach the
 * host, the notifier or the URL opener.
 */
#include "shell/gtk/page_api.hpp"

#include <glib.h>

#include <algorithm>
#include <mutex>

#include "shell/config.hpp"
#include "shell/gtk/page_calls.hpp"
#include "shell/gtk/shell_impl.hpp"
#include "util/json.hpp"

namespace quinsely::shell::gtk {

using nlohmann::json;

// --- arguments -----------------------------------------------------------------

Error CallArgs::invalid(const char* key, std::string_view detail) const {
    // Every argument error goes through invalid_args_error with the command name, so the reply
    // says which call and key failed.
    return Error::message(invalid_args_error(invocation_.command(), key, detail));
}

// Non-object arguments and absent keys both read as the same static null. An explicit JSON null is
// therefore indistinguishable from a missing key, and every reader below treats it as missing.
const json& CallArgs::value(const char* key) const {
    static const json kNull;
    const json& args = invocation_.args();
    if (!args.is_object()) return kNull;
    auto found = args.find(key);
    return found == args.end() ? kNull : *found;
}

Result<std::string> CallArgs::string(const char* key) const {
    const json& found = value(key);
    // A required string: an absent or null key gives "missing required key <key>", and any other
    // non-string gives a type error.
    if (found.is_null())
        return std::unexpected(invalid(key, "missing required key " + std::string(key)));
    if (!found.is_string()) return std::unexpected(invalid(key, "expected a string"));
    return found.get<std::string>();
}

Result<std::optional<std::string>> CallArgs::optional_string(const char* key) const {
    const json& found = value(key);
    // An absent or null key is a success holding no value. Only a present non-string is an error.
    if (found.is_null()) return std::optional<std::string>();
    if (!found.is_string()) return std::unexpected(invalid(key, "expected a string"));
    return std::optional<std::string>(found.get<std::string>());
}

Result<bool> CallArgs::flag(const char* key, bool fallback) const {
    const json& found = value(key);
    // The fallback covers both an absent key and a null one. A number such as 1 is refused, not
    // read as true.
    if (found.is_null()) return fallback;
    if (!found.is_boolean()) return std::unexpected(invalid(key, "expected a boolean"));
    return found.get<bool>();
}

Result<std::vector<std::uint8_t>> CallArgs::bytes(const char* key) const {
    const json& found = value(key);
    // Unlike the other readers there is no default, so an absent key fails this array check. Each
    // item must be an unsigned integer up to 255: [0, 255] passes, while [256], [-1] and [1.5] all
    // fail.
    if (!found.is_array()) return std::unexpected(invalid(key, "expected an array of byte values"));
    std::vector<std::uint8_t> out;
    out.reserve(found.size());
    for (const auto& item : found) {
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
            return std::unexpected(invalid(key, "expected an array of byte values"));
        }
        out.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return out;
}

void reply_with(const Invocation& invocation, const Result<json>& result) {
    // A value becomes a JSON reply and an error becomes an error reply carrying its text.
    invocation.respond(result ? Reply::json(*result) : Reply::error(result.error().text()));
}

// --- groups --------------------------------------------------------------------

bool PageExtension::handle(std::string_view call, Invocation& invocation) {
    // False means "not mine", so another extension may try the call. A disabled group also returns
    // false, and it is checked before the permission, so it never reports a denial. Once the call
    // is known and enabled it is answered here, even when refused, and true is returned.
    auto found = calls_.find(call);
    if (found == calls_.end()) return false;
    if (enabled_ && !enabled_(invocation.app())) return false;
    const auto& permission = found->second.permission;
    if (!permission_granted(invocation.app().config(), invocation.origin(),
                            invocation.window_label(), permission)) {
        invocation.respond(Reply::error(
            invocation.command() + " is not allowed: the page lacks the permission " + permission));
        return true;
    }
    found->second.run(invocation);
    return true;
}

namespace {

// The permission that the always-present groups and the window and view queries require.
constexpr const char* kCore = "core:default";

// Enables a group only while an extension of type E is registered on the app, checked anew on
// every call.
template <class E>
std::function<bool(const AppHandle&)> when_registered() {
    return [](const AppHandle& app) { return app.extension<E>() != nullptr; };
}

// Event names a page may send: letters, digits and "-/:_".
bool valid_event_name(std::string_view name) {
    // Empty names are refused. g_ascii_isalnum accepts only ASCII letters and digits, so any
    // non-ASCII byte fails.
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    });
}

PageCalls app_calls() {
    // Each app call answers with one string field of the config, chosen by a captureless lambda
    // that converts to the function pointer.
    const auto fact = [](std::string (*pick)(const Config&)) {
        return PageCall{kCore, [pick](Invocation& call) {
                            call.respond(Reply::json(json(pick(call.app().config()))));
                        }};
    };
    return {
        {"name", fact([](const Config& c) { return c.product_name; })},
        {"version", fact([](const Config& c) { return c.version; })},
        {"identifier", fact([](const Config& c) { return c.identifier; })},
    };
}

PageCalls path_calls() {
    // Answers with five directory paths under camel-cased keys, each converted from a filesystem
    // path with string().
    return {{"app_dirs", {kCore, [](Invocation& call) {
                              const auto& paths = call.app().paths();
                              util::PageJson dirs;
                              dirs["config"] = paths.config_dir.string();
                              dirs["data"] = paths.data_dir.string();
                              dirs["localData"] = paths.local_data_dir.string();
                              dirs["cache"] = paths.cache_dir.string();
                              dirs["log"] = paths.log_dir.string();
                              call.respond(Reply::json(dirs));
                          }}}};
}

PageCalls event_calls(Impl& shell) {
    // A bad event name is answered with an error and never forwarded. A good one goes to the host
    // only if one is attached, yet the page gets a null reply either way. The payload, present or
    // not, passes through util::compact.
    return {{"emit", {kCore, [&shell](Invocation& call) {
                          CallArgs args(call);
                          auto event = args.string("event");
                          if (!event) return call.respond(Reply::error(event.error().text()));
                          if (!valid_event_name(*event)) {
                              return call.respond(Reply::error(
                                  "event names may hold only letters, digits and -/:_"));
                          }
                          if (auto* host = shell.host()) {
                              host->page_event(*event, util::compact(args.value("payload")));
                          }
                          call.respond(Reply::null());
                      }}}};
}

// A query of the calling page's own window.
PageCall window_query(Impl& shell, std::function<json(ShellWindow&)> query) {
    // The window is found by the invocation's own label, so these queries reach only the calling
    // page's window. If the label has no window, the call gets an error reply.
    return {kCore, [&shell, query = std::move(query)](Invocation& call) {
                ShellWindow* window = shell.window(call.window_label());
                if (!window)
                    return call.respond(Reply::error("window not found: " + call.window_label()));
                call.respond(Reply::json(query(*window)));
            }};
}

PageCalls window_calls(Impl& shell) {
    return {
        {"label", window_query(shell, [](ShellWindow& w) { return json(w.label); })},
        {"title", window_query(shell,
                               [](ShellWindow& w) {
                                   // A window without a title answers with "", not null.
                                   const char* title = gtk_window_get_title(w.window);
                                   return json(title ? title : "");
                               })},
        {"is_visible", window_query(shell,
                                    [](ShellWindow& w) {
                                        return json(static_cast<bool>(
                                            gtk_widget_get_visible(GTK_WIDGET(w.window))));
                                    })},
        {"is_maximized", window_query(shell,
                                      [](ShellWindow& w) {
                                          return json(
                                              static_cast<bool>(gtk_window_is_maximized(w.window)));
                                      })},
        {"is_focused", window_query(shell,
                                    [](ShellWindow& w) {
                                        return json(
                                            static_cast<bool>(gtk_window_is_active(w.window)));
                                    })},
        {"inner_size", window_query(shell,
                                    [](ShellWindow& w) {
                                        int width = 0;
                                        int height = 0;
                                        // The width and height start at 0 and are then filled by
                                        // gtk_window_get_size.
                                        gtk_window_get_size(w.window, &width, &height);
                                        return json{{"height", height}, {"width", width}};
                                    })},
        {"scale_factor", window_query(shell,
                                      [](ShellWindow& w) {
                                          return json(
                                              gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
                                      })},
    };
}

PageCalls webview_calls(Impl& shell) {
    return {{"url", window_query(shell, [](ShellWindow& w) {
                 // A view with no URI yet answers with "", not null.
                 const char* uri = webkit_web_view_get_uri(w.view);
                 return json(uri ? uri : "");
             })}};
}

// The links that the deep-link extension has announced so far.
struct ReceivedLinks {
    // Guards urls, which is written by the event listener and read by get_current.
    std::mutex mutex;
    // Only grows: each announced link is appended in order, duplicates included, and nothing here
    // clears it.
    std::vector<std::string> urls;
};

PageCalls deep_link_calls(const AppHandle& app) {
    // Shared by the listener and the call, so both keep the list alive after this function
    // returns. The listener is attached at registration, whether or not the deep-link extension is
    // registered.
    auto received = std::make_shared<ReceivedLinks>();
    app.listen(std::string(DeepLinkExtension::kNewUrlEvent),
               [received](const std::string& payload) {
                   // Parsed without exceptions, so a malformed payload gives a discarded value
                   // that is not an array and is ignored. Non-string items in an array are
                   // skipped.
                   auto links = json::parse(payload, nullptr, false);
                   if (!links.is_array()) return;
                   std::lock_guard lock(received->mutex);
                   for (const auto& link : links) {
                       if (link.is_string()) received->urls.push_back(link.get<std::string>());
                   }
               });
    return {{"get_current", {"deep-link:default", [received](Invocation& call) {
                                 std::lock_guard lock(received->mutex);
                                 // Null until the first link arrives, then the whole list.
                                 call.respond(received->urls.empty()
                                                  ? Reply::null()
                                                  : Reply::json(json(received->urls)));
                             }}}};
}

PageCalls notification_calls(Impl& shell) {
    constexpr const char* kPermission = "notification:default";
    return {
        {"is_permission_granted",
         {kPermission, [](Invocation& call) { call.respond(Reply::json(json(true))); }}},
        {"request_permission",
         {kPermission, [](Invocation& call) { call.respond(Reply::json(json("granted"))); }}},
        {"notify",
         {kPermission,
          [&shell](Invocation& call) {
              CallArgs args(call);
              auto title = args.string("title");
              if (!title) return call.respond(Reply::error(title.error().text()));
              // The body is optional, and an absent or null body becomes an empty string.
              auto body = args.optional_string("body");
              if (!body) return call.respond(Reply::error(body.error().text()));
              Notification note;
              note.title = *title;
              note.body = body->value_or("");
              auto shown = shell.notify(note);
              // A failure from the shell's notify is passed to the page as an error reply.
              call.respond(shown ? Reply::null() : Reply::error(shown.error().text()));
          }}},
    };
}

// Schemes the page may hand to the desktop's URL handlers.
bool openable_url(const std::string& url) {
    // A string without a scheme, such as a bare path, gives null and is refused.
    GCharPtr scheme(g_uri_parse_scheme(url.c_str()));
    if (!scheme) return false;
    const std::string_view name(scheme.get());
    return name == "http" || name == "https" || name == "mailto" || name == "tel";
}

PageCalls opener_calls(Impl& shell) {
    return {
        {"open_url",
         {"opener:default",
          [&shell](Invocation& call) {
              auto url = CallArgs(call).string("url");
              if (!url) return call.respond(Reply::error(url.error().text()));
              if (!openable_url(*url)) {
                  return call.respond(
                      Reply::error("only http, https, mailto and tel URLs may be opened"));
              }
              auto opened = shell.open_url(*url);
              call.respond(opened ? Reply::null() : Reply::error(opened.error().text()));
          }}},
        {"open_path",
         {"opener:allow-open-path",
          [&shell](Invocation& call) {
              auto path = CallArgs(call).string("path");
              if (!path) return call.respond(Reply::error(path.error().text()));
              // Only absolute paths are accepted. The path is then handed to the same opener as a
              // URL, under a separate permission from open_url.
              if (!g_path_is_absolute(path->c_str())) {
                  return call.respond(Reply::error("the path must be absolute: " + *path));
              }
              auto opened = shell.open_url(*path);
              call.respond(opened ? Reply::null() : Reply::error(opened.error().text()));
          }}},
    };
}

}  // namespace

void register_page_api(Impl& shell, const AppHandle& app) {
    // add_extension's result is discarded, so a group that fails to register is silently absent.
    const auto add = [&](std::string name, std::function<bool(const AppHandle&)> enabled,
                         PageCalls calls) {
        (void)app.add_extension(
            std::make_shared<PageExtension>(std::move(name), std::move(enabled), std::move(calls)));
    };
    // These five groups pass an empty predicate, which handle treats as always enabled.
    add("app", {}, app_calls());
    add("path", {}, path_calls());
    add("event", {}, event_calls(shell));
    add("window", {}, window_calls(shell));
    add("webview", {}, webview_calls(shell));
    // The remaining groups answer only while their matching extension is registered on the app.
    add("deep-link", when_registered<DeepLinkExtension>(), deep_link_calls(app));
    add("dialog", when_registered<DialogExtension>(), dialog_calls(shell));
    add("fs", when_registered<FsExtension>(), fs_calls());
    add("notification", when_registered<NotificationExtension>(), notification_calls(shell));
    add("opener", when_registered<OpenerExtension>(), opener_calls(shell));
}

}  // namespace quinsely::shell::gtk
