// The GTK shell's internals, shared by its parts (windows, bridge, tray, menu,
// page calls). Everything here runs on the main thread except where a method
// says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.hpp"
#include "shell/gtk/app_menu.hpp"
#include "shell/gtk/channel_hub.hpp"
#include "shell/gtk/desktop_tray.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace quinsely::shell::gtk {

struct ShellWindow {
    std::string label;
    GtkWindow* window = nullptr;  // owned by GTK's list of toplevels
    WebKitWebView* view = nullptr;
    // The origin of the document the view shows now (set when a load commits),
    // which is the only one whose requests are served.
    std::string committed_origin;
    // The app the window shows (its configured URL) and that URL's origin,
    // the only one the view may navigate in.
    std::string home_url;
    std::string home_origin;
    // Failed loads in a row, the pending retry (a GLib source id, 0 when
    // none), and whether the view shows (or is about to show) its own page
    // for an unreachable app.
    unsigned load_failures = 0;
    guint retry_source = 0;
    bool error_page_pending = false;
    bool error_page_fallback = false;
    bool showing_error_page = false;
    std::string retry_url;
    std::string error_page;
    // The window's handle for other programs' dialogs is asked for (once
    // each time it is realized).
    bool handle_exported = false;
};

class Impl : public std::enable_shared_from_this<Impl> {
  public:
    explicit Impl(std::vector<std::string> args);
    ~Impl();

    // --- loop ---
    void run_loop(LoopHost& host);
    void quit_loop();
    void post(std::function<void()> task);  // any thread
    bool on_main_thread() const;            // any thread

    // --- windows ---
    Result<void> create_window(const WindowConfig& config);
    ShellWindow* window(std::string_view label) const;
    std::vector<std::string> window_labels() const;
    Result<void> destroy_window(std::string_view label);
    // The window whose view is `view`, if any.
    ShellWindow* window_of(WebKitWebView* view) const;
    // The focused shell window, else any.
    ShellWindow* active_window() const;
    // Asks the handlers and closes the window when none prevents it.
    void request_close(const std::string& label);

    // --- pages ---
    void emit_to_pages(std::string_view event, std::string_view payload_json);
    Result<void> send_channel(std::string_view label, std::uint64_t channel,
                              std::span<const std::uint8_t> message);  // any thread

    // --- tray, menu, desktop ---
    Result<void> create_tray(const TrayConfig& tray);
    Result<void> set_app_menu(const Menu& menu);
    Result<void> notify(const Notification& notification);
    Result<void> open_url(std::string_view url);

    // Hears each window's handle for other programs' dialogs once it is known,
    // and an empty one when the window goes from the screen.
    void on_window_handle(WindowHandleListener listener) { window_handle_ = std::move(listener); }

    LoopHost* host() const { return host_; }
    GtkApplication* application() const { return app_.get(); }

  private:
    static void on_startup(GApplication*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    static void on_open(GApplication*, GFile** files, gint count, const gchar* hint, gpointer self);
    static void on_shutdown(GApplication*, gpointer self);
    static gboolean on_drain(gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget* widget, GdkEvent*, gpointer self);
    static void on_map(GtkWidget* widget, gpointer self);
    static void on_unrealize(GtkWidget* widget, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event,
                                   const gchar* failing_uri, GError* error, gpointer self);
    static gboolean on_retry_load(gpointer slot);
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_link_clicked(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);

    void start_web_context();
    void release_bus_name();
    void drain();
    void close_page(ShellWindow& window, bool window_gone);
    // Shows the window's own page for an app it cannot reach and plans the
    // next attempt.
    void show_unreachable(ShellWindow& window, const std::string& address,
                          const std::string& reason);

    // --- the "quinsely-ipc" scheme ---
    void handle_ipc(WebKitURISchemeRequest* request);
    void serve_invoke(WebKitURISchemeRequest* request, const ShellWindow& window,
                      const std::string& origin, const std::string& command);
    void serve_poll(WebKitURISchemeRequest* request, const ShellWindow& window,
                    const std::string& origin, std::uint64_t channel);
    std::uint64_t hold_request(WebKitURISchemeRequest* request, std::string origin);
    // Answers a held request; nothing when it was answered or dropped already.
    void answer(std::uint64_t held, const Reply& reply);
    void answer_poll(std::uint64_t held, int status, std::vector<std::uint8_t> bytes);
    void flush_channel(const std::string& label, std::uint64_t channel);

    std::vector<std::string> args_;
    LoopHost* host_ = nullptr;
    GObjectPtr<GtkApplication> app_;
    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> content_;
    bool started_ = false;
    bool shutting_down_ = false;
    // This process's own start was announced (activate or open); later ones
    // come from second starts.
    bool launched_ = false;

    // Tasks for the main thread.
    mutable std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    guint drain_source_ = 0;
    bool running_ = false;
    bool ended_ = false;
    std::thread::id main_thread_;

    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
    ChannelHub channels_;
    struct HeldRequest {
        GObjectPtr<WebKitURISchemeRequest> request;
        std::string origin;
    };
    std::map<std::uint64_t, HeldRequest> held_;
    std::uint64_t next_held_ = 1;

    WindowHandleListener window_handle_;
    std::unique_ptr<DesktopTray> tray_;
    std::unique_ptr<AppMenu> menu_;
};

// The shell window's label stored on a widget (window or view).
std::string label_of(gpointer widget);

}  // namespace quinsely::shell::gtk
