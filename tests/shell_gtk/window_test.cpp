// The shell's window in a real GTK session: the default menu bar shows in the
// window made before it and its standard items act as the desktop's own
// requests (a quit request without a code, a close request); the page's
// dialogs answer when the user closes them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "shell/extension.hpp"
#include "shell_gtk/harness.hpp"
#include "support/page_server.hpp"

namespace quinsely::shell::gtk::testing {
namespace {

using namespace std::chrono_literals;

// Runs `body` on the main thread and waits for its answer.
template <class T>
T on_main(const AppHandle& app, std::function<T()> body) {
    // The promise is shared with the main-thread lambda, so it stays alive even when this side has
    // given up waiting.
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    app.run_on_main([done, body] { done->set_value(body()); });
    // After 10 seconds without an answer this returns a default T (false, an empty vector, {0,
    // 0}), so a stalled main thread shows up as a failed check rather than a hang.
    return answer.wait_for(10s) == std::future_status::ready ? answer.get() : T{};
}

// Only application windows count, so dialogs are skipped; the last one in the toplevel list wins,
// and the result is null when there is none.
GtkWindow* main_gtk_window() {
    GtkWindow* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        if (GTK_IS_APPLICATION_WINDOW(item->data)) found = GTK_WINDOW(item->data);
    }
    // The toplevel list holds no references to its windows, so only the list itself is freed.
    g_list_free(toplevels);
    return found;
}

// Depth-first walk that collects every menu bar anywhere under `widget`, including bars nested
// inside containers.
void collect_menu_bars(GtkWidget* widget, std::vector<GtkWidget*>& bars) {
    if (GTK_IS_MENU_BAR(widget)) bars.push_back(widget);
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next) {
            collect_menu_bars(GTK_WIDGET(child->data), bars);
        }
        g_list_free(children);
    }
}

// The titles of the visible menu bar's menus.
std::vector<std::string> menu_titles() {
    std::vector<std::string> titles;
    GtkWindow* window = main_gtk_window();
    // Without an application window the result is an empty list, which fails the title comparison.
    if (!window) return titles;
    std::vector<GtkWidget*> bars;
    collect_menu_bars(GTK_WIDGET(window), bars);
    for (GtkWidget* bar : bars) {
        // Hidden bars are skipped, so the titles are those the user actually sees.
        if (!gtk_widget_get_visible(bar)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(bar));
        for (GList* item = items; item; item = item->next) {
            titles.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)));
        }
        g_list_free(items);
    }
    return titles;
}

// Activates the application menu item labelled `label`.
bool choose(const std::string& label) {
    // Walks the application's menu model rather than the widgets, and returns false when there is
    // no window, no application, no menubar or no matching item.
    GtkWindow* window = main_gtk_window();
    GtkApplication* app = window ? gtk_window_get_application(window) : nullptr;
    GMenuModel* bar = app ? gtk_application_get_menubar(app) : nullptr;
    if (!bar) return false;
    for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
        // The submenu link is a new reference, which is why both exit paths unref it.
        GMenuModel* menu = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
        if (!menu) continue;
        for (int j = 0; j < g_menu_model_get_n_items(menu); ++j) {
            gchar* text = nullptr;
            gchar* action = nullptr;
            // Each "s" read allocates a copy, freed just below, whether or not the item matched.
            g_menu_model_get_item_attribute(menu, j, G_MENU_ATTRIBUTE_LABEL, "s", &text);
            g_menu_model_get_item_attribute(menu, j, G_MENU_ATTRIBUTE_ACTION, "s", &action);
            // An item needs both a label and an action, and the first match in menu order is
            // activated; the +4 skips the four characters of "app." so the name is looked up in
            // the application's action group.
            const bool match = text && action && label == text;
            if (match) {
                // "app.<name>"
                g_action_group_activate_action(G_ACTION_GROUP(app), action + 4, nullptr);
            }
            g_free(text);
            g_free(action);
            // The strings are already freed and the submenu is released before returning, so the
            // match path leaks nothing.
            if (match) {
                g_object_unref(menu);
                return true;
            }
        }
        g_object_unref(menu);
    }
    return false;
}

// The setup of an app whose main window shows `url` under the default menu bar.
auto window_with_default_menu(std::string url) {
    // The window is created before the menu is set, and an error from any step is returned and
    // stops the setup.
    return [url = std::move(url)](AppHandle& app) -> Result<void> {
        if (auto made = app.create_window(main_window(url)); !made) {
            return std::unexpected(made.error());
        }
        auto menu = app.default_menu();
        if (!menu) return std::unexpected(menu.error());
        return app.set_menu(*menu);
    };
}

// The default menu is set only after the main window exists, so this checks that the bar still
// reaches that window, and that its Quit and Close items arrive as the same requests the desktop
// would send.
TEST(ShellWindow, DefaultMenuBarAndTheDesktopsRequests) {
    PrivateDirs dirs;
    quinsely::testing::PageServer server;
    server.page("/index.html", "<!doctype html><title>menu</title>");
    // Both counters are written by the handlers during the run and read only after run_app
    // returns.
    int close_requests = 0;
    int uncoded_exit_requests = 0;

    Builder builder;
    builder.setup(window_with_default_menu(server.origin() + "/index.html"));
    // The agent's rules: closing hides, a quit request without a code hides.
    builder.on_window_event([&](Window& window, WindowEvent& event) {
        // prevent_close keeps the window alive, so app.window("main") still finds it for the later
        // show() and visibility checks.
        if (event.kind() != WindowEvent::Kind::CloseRequested) return;
        ++close_requests;
        event.prevent_close();
        (void)window.hide();
    });
    const auto on_run = [&](AppHandle& app, RunEvent& event) {
        // Only a request without a code is caught; the final app.exit(0) carries a code, so it
        // ends the run and the count stays at 1.
        if (event.kind() != RunEvent::Kind::ExitRequested || event.exit_code()) return;
        ++uncoded_exit_requests;
        event.prevent_exit();
        if (auto main = app.window("main")) (void)main->hide();
    };

    std::vector<std::string> titles;
    bool hidden_by_quit = false;
    bool hidden_by_close = false;
    auto outcome = run_app(
        std::move(builder), test_config(unique_identifier("menu")),
        [&](AppHandle app) {
            // menu_titles touches GTK widgets, so it runs on the main thread through on_main.
            titles = on_main<std::vector<std::string>>(app, menu_titles);
            // value_or(true) treats an unreadable visibility as visible, so a failing query can
            // never satisfy the hidden waits.
            const auto visible = [&] { return app.window("main")->is_visible().value_or(true); };
            on_main<bool>(app, [] { return choose("Quit Quinsely"); });
            hidden_by_quit = wait_until([&] { return !visible(); }, 5s, kDesktopPollPace);
            (void)app.window("main")->show();
            on_main<bool>(app, [] { return choose("Close Window"); });
            hidden_by_close = wait_until([&] { return !visible(); }, 5s, kDesktopPollPace);
            app.exit(0);
        },
        40s, on_run);

    EXPECT_EQ(outcome.exit_code, 0);
    // The visible bar must list exactly these menus, in this order.
    EXPECT_EQ(titles, (std::vector<std::string>{"Quinsely", "Edit", "Window"}));
    EXPECT_TRUE(hidden_by_quit);
    EXPECT_EQ(uncoded_exit_requests, 1);
    EXPECT_TRUE(hidden_by_close);
    EXPECT_EQ(close_requests, 1);
}

// The first visible toplevel of type `type`.
GtkWidget* visible_toplevel(GType type) {
    // Uses G_TYPE_CHECK_INSTANCE_TYPE, so subclasses of `type` also match; hidden windows are
    // ignored, and the result is null when nothing matches.
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type) && gtk_widget_get_visible(widget)) {
            found = widget;
        }
    }
    g_list_free(toplevels);
    return found;
}

// The page opens three dialogs in turn, each awaiting the one before, then posts what they
// returned to /report/dialogs.
TEST(ShellWindow, DialogsAnswerThePageWhenTheUserCloses) {
    PrivateDirs dirs;
    const auto picked = dirs.root() / "picked.mp4";
    // A real file is written so the chooser can select it; its path is the expected "open" result.
    std::ofstream(picked) << "video";
    quinsely::testing::PageServer server;
    server.page("/index.html", R"(<!doctype html><script>
      const q = window.__QUINSELY__;
      (async () => {
        const seen = {};
        seen.confirm = await q.invoke("plugin:dialog|confirm", { message: "Start the capture?" });
        seen.ask = await q.invoke("plugin:dialog|ask", { message: "Really?", kind: "warning" });
        seen.open = await q.invoke("plugin:dialog|open", { title: "Pick a video" });
        fetch("/report/dialogs", { method: "POST", body: JSON.stringify(seen) });
      })();
    </script>)");
    Builder builder;
    builder.extension(std::make_shared<DialogExtension>());
    builder.setup([&](AppHandle& app) -> Result<void> {
        auto made = app.create_window(main_window(server.origin() + "/index.html"));
        if (!made) return std::unexpected(made.error());
        return {};
    });

    // Waits for a dialog of `type` and answers it as the user would, again
    // while it stays open (a file chooser takes its answer only once it has
    // loaded the folder).
    const auto answer = [](const AppHandle& app, GType type, std::function<void(GtkWidget*)> act) {
        // Trace: no dialog yet, so false; an unmarked dialog appears, so act, mark it and return
        // false; it is still open, so act again; it is gone, or a new unmarked one has appeared,
        // so return true and leave that one for the next call.
        bool acted = false;
        return wait_until(
            [&] {
                return on_main<bool>(app, [&] {
                    GtkWidget* dialog = visible_toplevel(type);
                    const bool seen_before =
                        dialog && g_object_get_data(G_OBJECT(dialog), "test-answered");
                    // Once acted, a visible unmarked dialog is the next request's dialog and must
                    // not be touched here.
                    if (!dialog || (acted && !seen_before)) return acted;
                    act(dialog);
                    // The mark lives on the dialog object, so a later poll can tell this dialog
                    // from the next one of the same type.
                    g_object_set_data(G_OBJECT(dialog), "test-answered", GINT_TO_POINTER(1));
                    acted = true;
                    return false;
                });
            },
            10s, kDesktopPollPace);
    };
    std::string confirm_text;
    bool confirmed = false, asked = false, opened = false;
    std::optional<std::string> report;
    auto outcome =
        run_app(std::move(builder), test_config(unique_identifier("dialogs")), [&](AppHandle app) {
            // The first message dialog is the confirm; its text is kept to check that the page's
            // message reached it, and OK makes the page see true.
            confirmed = answer(app, GTK_TYPE_MESSAGE_DIALOG, [&](GtkWidget* d) {
                gchar* text = nullptr;
                g_object_get(d, "text", &text, nullptr);
                confirm_text = text ? text : "";
                g_free(text);
                gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
            });
            asked = answer(app, GTK_TYPE_MESSAGE_DIALOG, [](GtkWidget* d) {
                // NO makes the ask call resolve to false.
                gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
            });
            opened = answer(app, GTK_TYPE_FILE_CHOOSER_DIALOG, [&](GtkWidget* d) {
                // The path is set before ACCEPT; the answer helper repeats both until the chooser
                // closes.
                gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(d), picked.c_str());
                gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
            });
            report = server.wait_report("dialogs", 10s);
            app.exit(0);
        });
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_TRUE(confirmed && asked && opened);
    EXPECT_EQ(confirm_text, "Start the capture?");
    ASSERT_TRUE(report);
    // The page's report must hold exactly the three answers: the confirm, the ask and the picked
    // path.
    EXPECT_EQ(nlohmann::json::parse(*report),
              nlohmann::json({{"confirm", true}, {"ask", false}, {"open", picked.string()}}));
}

TEST(ShellWindow, AboutShowsTheAppsOwnIcon) {
    PrivateDirs dirs;
    quinsely::testing::PageServer server;
    server.page("/index.html", "<!doctype html><title>about</title>");
    Builder builder;
    builder.setup(window_with_default_menu(server.origin() + "/index.html"));
    auto config = test_config(unique_identifier("about"));
    Image icon;
    icon.width = 16;
    icon.height = 16;
    // Four bytes per RGBA pixel: 16 × 16 × 4 = 1024 bytes, each set to 200.
    icon.rgba.assign(16 * 16 * 4, 200);
    config.default_window_icon = icon;

    std::pair<int, int> logo{0, 0};
    auto outcome = run_app(
        std::move(builder), std::move(config),
        [&](AppHandle app) {
            on_main<bool>(app, [] { return choose("About Quinsely"); });
            // Polls until a logo with a positive width is read; a result of {0, 0} means the
            // dialog or its logo is not there yet.
            wait_until(
                [&] {
                    logo = on_main<std::pair<int, int>>(app, [] {
                        GtkWidget* dialog = visible_toplevel(GTK_TYPE_ABOUT_DIALOG);
                        GdkPixbuf* pixbuf =
                            dialog ? gtk_about_dialog_get_logo(GTK_ABOUT_DIALOG(dialog)) : nullptr;
                        if (!pixbuf) return std::pair{0, 0};
                        const std::pair size{gdk_pixbuf_get_width(pixbuf),
                                             gdk_pixbuf_get_height(pixbuf)};
                        // The size is read before the dialog is destroyed, since the logo belongs
                        // to the dialog; destroying it keeps the dialog from staying open at exit.
                        gtk_widget_destroy(dialog);
                        return size;
                    });
                    return logo.first > 0;
                },
                10s, kDesktopPollPace);
            app.exit(0);
        },
        40s);
    EXPECT_EQ(outcome.exit_code, 0);
    // The dialog shows the application's picture, not the theme's missing-image one.
    EXPECT_EQ(logo, std::make_pair(16, 16));
}

}  // namespace
}  // namespace quinsely::shell::gtk::testing
