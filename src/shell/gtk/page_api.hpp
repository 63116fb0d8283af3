// The calls a granted page makes besides the agent's own commands, named
// "plugin:<group>|<call>" (see the README's "Page bridge"): application facts,
// paths, page events, window and web-view queries, deep links received,
// dialogs, file access, notifications and the opener. Each is a thin layer
// over GLib/GIO/GTK and checks the permission it needs before it runs.
#pragma once

#include "shell/app.hpp"

namespace quinsely::shell::gtk {

class Impl;

// Adds the page calls to `app` as extensions. A group whose shell extension
// (dialogs, file access, opener, notifications, deep links) the application
// did not register answers nothing.
void register_page_api(Impl& shell, const AppHandle& app);

}  // namespace quinsely::shell::gtk
