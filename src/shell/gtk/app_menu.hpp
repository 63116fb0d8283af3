// The application menu (menu bar of the shell's windows) built from a `Menu`:
// items with a standard role act in the shell (quit request, hide, about,
// minimise, close, editing commands on the focused page); the others reach
// the menu-event handler with their identifier.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/types.hpp"

namespace quinsely::shell::gtk {

class Impl;

// "CmdOrCtrl+Shift+Z" as a GTK accelerator ("<Primary><Shift>z"); empty when
// the text names no key.
std::string gtk_accelerator(std::string_view accelerator);

class AppMenu {
  public:
    AppMenu(Impl& shell, const Menu& menu);
    ~AppMenu();
    AppMenu(const AppMenu&) = delete;
    AppMenu& operator=(const AppMenu&) = delete;

  private:
    struct Action {
        AppMenu* menu;
        MenuItem item;
        std::string name;  // the GAction's name in the application's action map
    };
    static void on_activate(GSimpleAction*, GVariant*, gpointer action);
    void perform(const MenuItem& item);

    Impl& shell_;
    std::vector<std::unique_ptr<Action>> actions_;
};

}  // namespace quinsely::shell::gtk
