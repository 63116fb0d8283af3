/*
 * Turns a `Menu` into a GTK menu bar. Each item becomes a parameterless GSimpleAction in the
 * application's action map, a GMenu entry that points at it by its "app." name, and, where
 * possible, a keyboard accelerator translated by `gtk_accelerator`. Submenus become labelled
 * submenus, and the top-level items follow them as one unlabelled section. When an action is
 * activated, the static `on_activate` gets the `Action` record back and calls `perform`. `perform`
 * either passes the item's id to the host or carries out its role. The destructor takes the bar,
 * accelerators, handlers and actions away again by the same names.
 */
#include "shell/gtk/app_menu.hpp"

#include <cctype>

#include "shell/gtk/shell_impl.hpp"
#include "shell/gtk/tray_icon.hpp"

namespace quinsely::shell::gtk {

// Splits on '+' and appends each modifier as it comes. The part that is not a modifier becomes the
// lowercased key, so "CmdOrCtrl+Shift+Z" gives "<Primary><Shift>z". "Ctrl+" or "Ctrl+Shift" give
// an empty result because no key remains.
std::string gtk_accelerator(std::string_view accelerator) {
    std::string modifiers;
    std::string key;
    while (!accelerator.empty()) {
        // The search starts at index 1, so a '+' at the front of the rest is the key itself:
        // "Ctrl++" leaves "+", which becomes the key, giving "<Primary>+".
        auto plus = accelerator.find('+', 1);
        std::string_view part = accelerator.substr(0, plus);
        accelerator.remove_prefix(plus == std::string_view::npos ? accelerator.size() : plus + 1);
        if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" ||
            part == "Control" || part == "Cmd" || part == "Command") {
            modifiers += "<Primary>";
        } else if (part == "Shift") {
            modifiers += "<Shift>";
        } else if (part == "Alt" || part == "Option") {
            modifiers += "<Alt>";
        } else if (part == "Super" || part == "Meta") {
            modifiers += "<Super>";
        } else {
            // Cleared so that when several parts are not modifiers, the last one is the key.
            key.clear();
            for (char c : part)
                key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (key.empty()) return {};
    return modifiers + key;
}

namespace {
// Editing keys belong to the page: the web view handles them itself, so the
// menu shows these items without taking their keys.
bool is_editing_role(std::string_view role) {
    return role == "undo" || role == "redo" || role == "cut" || role == "copy" || role == "paste" ||
           role == "select_all";
}

// Any role other than the first five maps to select-all. Callers reach this only after
// `is_editing_role`, so "select_all" is the only role left by then.
const char* editing_command(std::string_view role) {
    if (role == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
    if (role == "redo") return WEBKIT_EDITING_COMMAND_REDO;
    if (role == "cut") return WEBKIT_EDITING_COMMAND_CUT;
    if (role == "copy") return WEBKIT_EDITING_COMMAND_COPY;
    if (role == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
    return WEBKIT_EDITING_COMMAND_SELECT_ALL;
}
}  // namespace

AppMenu::AppMenu(Impl& shell, const Menu& menu) : shell_(shell) {
    GtkApplication* app = shell_.application();
    auto bar = adopt(g_menu_new());
    const auto add_item = [&](GMenu* into, const MenuItem& item) {
        auto action = std::make_unique<Action>();
        action->menu = this;
        action->item = item;
        // Numbered by the count before the push, so the actions of one menu are named 0, 1, 2, …
        // in order.
        action->name = "quinsely-menu-" + std::to_string(actions_.size());
        auto simple = adopt(g_simple_action_new(action->name.c_str(), nullptr));
        g_simple_action_set_enabled(simple.get(), item.enabled);
        // The handler gets the `Action`'s address. The record lives on the heap and stays put
        // after the move into `actions_` below, so the pointer stays valid until the destructor.
        g_signal_connect(simple.get(), "activate", G_CALLBACK(on_activate), action.get());
        // The action map keeps its own reference, so the action lives on after `simple` releases
        // its reference at the end of the lambda.
        g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(simple.get()));
        const std::string detailed = "app." + action->name;
        g_menu_append(into, item.text.c_str(), detailed.c_str());
        if (item.accelerator && !is_editing_role(item.role)) {
            const std::string accel = gtk_accelerator(*item.accelerator);
            // An accelerator with no key is skipped rather than installed empty.
            if (!accel.empty()) {
                const char* accels[] = {accel.c_str(), nullptr};
                gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
            }
        }
        actions_.push_back(std::move(action));
    };
    for (const auto& submenu : menu.submenus) {
        auto section = adopt(g_menu_new());
        for (const auto& item : submenu.items) add_item(section.get(), item);
        g_menu_append_submenu(bar.get(), submenu.text.c_str(), G_MENU_MODEL(section.get()));
    }
    // Loose items go after all submenus, in one section with no label.
    if (!menu.items.empty()) {
        auto section = adopt(g_menu_new());
        for (const auto& item : menu.items) add_item(section.get(), item);
        g_menu_append_section(bar.get(), nullptr, G_MENU_MODEL(section.get()));
    }
    // GTK 3 gives windows that already exist a new menu bar only when this
    // setting changes: turning it on drops the old bar, turning it back off
    // shows the new one. A desktop that shows menu bars itself is left alone.
    GtkSettings* settings = gtk_settings_get_default();
    gboolean shown_by_shell = FALSE;
    g_object_get(settings, "gtk-shell-shows-menubar", &shown_by_shell, nullptr);
    if (!shown_by_shell) g_object_set(settings, "gtk-shell-shows-menubar", TRUE, nullptr);
    gtk_application_set_menubar(app, G_MENU_MODEL(bar.get()));
    if (!shown_by_shell) g_object_set(settings, "gtk-shell-shows-menubar", FALSE, nullptr);
}

AppMenu::~AppMenu() {
    GtkApplication* app = shell_.application();
    // Without an application there is no map or bar left to clean up.
    if (!app) return;
    gtk_application_set_menubar(app, nullptr);
    for (const auto& action : actions_) {
        const std::string detailed = "app." + action->name;
        const char* none[] = {nullptr};
        // A list holding only the terminator removes any accelerators for the action.
        gtk_application_set_accels_for_action(app, detailed.c_str(), none);
        GAction* installed = g_action_map_lookup_action(G_ACTION_MAP(app), action->name.c_str());
        // The handler is disconnected before removal, so a reference to the action held elsewhere
        // can no longer call into the freed `Action`.
        if (installed) g_signal_handlers_disconnect_by_data(installed, action.get());
        g_action_map_remove_action(G_ACTION_MAP(app), action->name.c_str());
    }
}

void AppMenu::on_activate(GSimpleAction*, GVariant*, gpointer data) {
    auto* action = static_cast<Action*>(data);
    action->menu->perform(action->item);
}

// Nothing happens without a host. An item with no role sends only its id. Roles that need a window
// act on the active one and are ignored when there is none, as are unknown roles.
void AppMenu::perform(const MenuItem& item) {
    LoopHost* host = shell_.host();
    if (!host) return;
    const std::string& role = item.role;
    if (role.empty()) {
        host->menu_event(item.id);
    } else if (role == "quit") {
        // The desktop's own quit request: it carries no exit code.
        host->exit_requested(std::nullopt);
    } else if (role == "hide") {
        // Hides every window the shell knows, not only the focused one.
        for (const auto& label : shell_.window_labels()) {
            if (auto* window = shell_.window(label)) gtk_widget_hide(GTK_WIDGET(window->window));
        }
    } else if (role == "about") {
        const auto& config = host->app().config();
        // The application's own icon: by name the dialog would look for one
        // in the icon theme, which an uninstalled agent is not in.
        GObjectPtr<GdkPixbuf> logo;
        // Without a configured icon, `logo` stays null and the dialog is shown without a logo.
        if (config.default_window_icon) logo = to_pixbuf(*config.default_window_icon);
        gtk_show_about_dialog(nullptr, "program-name", config.product_name.c_str(), "version",
                              config.version.c_str(), "comments", config.description.c_str(),
                              "logo", logo.get(), nullptr);
    } else if (auto* window = shell_.active_window()) {
        if (role == "minimize") {
            gtk_window_iconify(window->window);
        } else if (role == "close_window") {
            shell_.request_close(window->label);
        } else if (is_editing_role(role)) {
            webkit_web_view_execute_editing_command(window->view, editing_command(role));
        }
    }
}

}  // namespace quinsely::shell::gtk
