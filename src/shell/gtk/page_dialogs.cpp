// Native dialogs for the page: file and folder choosers (the desktop's own
// through GtkFileChooserNative) and message boxes. Each answers when the user
// closes it; the page's promise waits that long.
#include <gtk/gtk.h>

#include "shell/gtk/page_calls.hpp"
#include "shell/gtk/shell_impl.hpp"

namespace quinsely::shell::gtk {
namespace {

using nlohmann::json;

// Null when no window has the invocation's label; the dialog then opens without a parent window.
GtkWindow* parent_of(Impl& shell, const Invocation& call) {
    ShellWindow* window = shell.window(call.window_label());
    return window ? window->window : nullptr;
}

// Filters: [{"name": "Videos", "extensions": ["mp4", "mov"]}].
Result<void> add_filters(GtkFileChooser* chooser, const CallArgs& args) {
    // An absent "filters" adds no filter, so the chooser shows every file.
    const json& filters = args.value("filters");
    if (filters.is_null()) return {};
    // Every malformed shape gives this one message, whichever entry or field is wrong.
    const auto bad = [] {
        return fail("filters must be a list of {name, extensions: [text]} objects");
    };
    if (!filters.is_array()) return bad();
    for (const auto& entry : filters) {
        // Checks the name and the extensions list before any GTK object exists, so these failures
        // leave nothing to free.
        if (!entry.is_object() || !entry.value("name", json()).is_string() ||
            !entry.value("extensions", json()).is_array()) {
            return bad();
        }
        // The new filter starts with a floating reference that nothing owns yet.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, entry["name"].get<std::string>().c_str());
        for (const auto& extension : entry["extensions"]) {
            if (!extension.is_string()) {
                // This filter was never handed to the chooser, so sinking and then dropping the
                // floating reference frees it; filters added on earlier rounds stay on the
                // chooser.
                g_object_unref(g_object_ref_sink(filter));
                return bad();
            }
            const auto text = extension.get<std::string>();
            // "mp4" becomes the pattern "*.mp4", while a lone "*" stays "*" and matches every
            // name.
            gtk_file_filter_add_pattern(filter, text == "*" ? "*" : ("*." + text).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    return {};
}

// Takes ownership of the GTK list: frees each name after copying it into JSON, then the list
// itself.
json chosen_paths(GtkFileChooser* chooser, bool multiple) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    json paths = json::array();
    for (GSList* item = files; item; item = item->next) {
        paths.push_back(static_cast<const char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(files);
    // A single choice answers the first path, or null when nothing was chosen; a multiple choice
    // always answers an array, which may be empty.
    if (multiple) return paths;
    return paths.empty() ? json() : paths.front();
}

// Heap state for one open dialog, owned by the "response" handler's data pointer from connection
// until the answer. It holds a copy of the invocation to reply through later and the reference
// that keeps the native dialog alive, since no window owns it.
struct ChooserRun {
    Invocation call;
    GObjectPtr<GtkFileChooserNative> chooser;
    bool multiple = false;
};

// Takes the state back so it is freed on return, whatever the response.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<ChooserRun> run(static_cast<ChooserRun*>(data));
    json answer;
    // Cancel, Escape or closing the dialog gives a response other than ACCEPT, so the page
    // receives null.
    if (response == GTK_RESPONSE_ACCEPT) {
        answer = chosen_paths(GTK_FILE_CHOOSER(dialog), run->multiple);
    }
    // Disconnects before replying, so a second "response" cannot reach the state that is freed
    // here.
    g_signal_handlers_disconnect_by_data(dialog, data);
    run->call.respond(Reply::json(answer));
}

// Serves both "open" (saving false) and "save" (saving true).
void choose(Impl& shell, Invocation& call, bool saving) {
    CallArgs args(call);
    auto directory = args.flag("directory", false);
    auto multiple = args.flag("multiple", false);
    auto title = args.optional_string("title");
    auto default_path = args.optional_string("defaultPath");
    // All four arguments are parsed before any reply; the first bad one in the order directory,
    // multiple, title, defaultPath is the one reported.
    for (const Error* error :
         {directory ? nullptr : &directory.error(), multiple ? nullptr : &multiple.error(),
          title ? nullptr : &title.error(), default_path ? nullptr : &default_path.error()}) {
        if (error) return call.respond(Reply::error(error->text()));
    }
    // Saving always uses the save action and ignores "directory".
    const GtkFileChooserAction action = saving       ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : *directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
    // Without a title, the heading is "Save", "Open Folder" or "Open" to match the action.
    const std::string heading = title->value_or(saving       ? "Save"
                                                : *directory ? "Open Folder"
                                                             : "Open");
    // Multiple selection only applies to opening; a save dialog always answers one path or null.
    auto run = std::make_unique<ChooserRun>(ChooserRun{call, nullptr, !saving && *multiple});
    run->chooser = adopt(gtk_file_chooser_native_new(heading.c_str(), parent_of(shell, call),
                                                     action, nullptr, nullptr));
    auto* chooser = GTK_FILE_CHOOSER(run->chooser.get());
    gtk_file_chooser_set_select_multiple(chooser, run->multiple);
    if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // On a filter error the state, and with it the chooser, is freed here and no dialog is shown.
    if (auto filtered = add_filters(chooser, args); !filtered) {
        return call.respond(Reply::error(filtered.error().text()));
    }
    // An empty defaultPath counts as absent.
    if (*default_path && !(*default_path)->empty()) {
        const std::string& path = **default_path;
        // Example: saving to "/home/u/new.txt", which does not exist yet, opens in /home/u with
        // "new.txt" filled in. A folder path only sets the current folder, and an existing file is
        // selected.
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (saving && !g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
            GCharPtr folder(g_path_get_dirname(path.c_str()));
            GCharPtr name(g_path_get_basename(path.c_str()));
            // A parent folder that does not exist is skipped, but the file name is still filled
            // in.
            if (g_file_test(folder.get(), G_FILE_TEST_IS_DIR)) {
                gtk_file_chooser_set_current_folder(chooser, folder.get());
            }
            gtk_file_chooser_set_current_name(chooser, name.get());
        } else {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(run->chooser.get());
    // Ownership of the state passes to the handler, which frees it on the response; nothing else
    // frees it after this point.
    g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), run.release());
    gtk_native_dialog_show(native);
}

// Ok serves "message", YesNo serves "ask" and OkCancel serves "confirm".
enum class Buttons { Ok, YesNo, OkCancel };

struct MessageRun {
    Invocation call;
    Buttons buttons;
};

// The dialog is destroyed before the reply, so the page's answer arrives only after it has closed.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<MessageRun> run(static_cast<MessageRun*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    // Closing the box another way, such as its window button or Escape, gives neither YES nor OK
    // and so answers false.
    const bool yes = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
    // A plain message always answers null, whichever way it closed.
    run->call.respond(run->buttons == Buttons::Ok ? Reply::null() : Reply::json(json(yes)));
}

void message(Impl& shell, Invocation& call, Buttons buttons) {
    CallArgs args(call);
    auto text = args.string("message");
    if (!text) return call.respond(Reply::error(text.error().text()));
    auto title = args.optional_string("title");
    if (!title) return call.respond(Reply::error(title.error().text()));
    auto kind = args.optional_string("kind");
    if (!kind) return call.respond(Reply::error(kind.error().text()));
    // Kinds other than "warning", "error" and "info" keep this default: info for a plain message,
    // question for ask and confirm.
    GtkMessageType type = buttons == Buttons::Ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
    if (*kind == "warning") type = GTK_MESSAGE_WARNING;
    if (*kind == "error") type = GTK_MESSAGE_ERROR;
    if (*kind == "info") type = GTK_MESSAGE_INFO;
    const GtkButtonsType shown = buttons == Buttons::Ok      ? GTK_BUTTONS_OK
                                 : buttons == Buttons::YesNo ? GTK_BUTTONS_YES_NO
                                                             : GTK_BUTTONS_OK_CANCEL;
    // The text goes through "%s", so percent signs in the page's message are shown as written and
    // are not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(shell, call), GTK_DIALOG_MODAL, type,
                                               shown, "%s", text->c_str());
    // Without a title the box takes the product name from the configuration, or an empty title
    // when the shell has no host.
    const std::string heading =
        title->value_or(shell.host() ? shell.host()->app().config().product_name : "");
    gtk_window_set_title(GTK_WINDOW(dialog), heading.c_str());
    // Freed by on_message_response, which is the only way this state is released.
    auto* run = new MessageRun{call, buttons};
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), run);
    gtk_widget_show_all(dialog);
}

}  // namespace

// All five calls need the same permission. The lambdas hold `shell` by reference, so the Impl must
// outlive the returned table.
PageCalls dialog_calls(Impl& shell) {
    constexpr const char* kPermission = "dialog:default";
    return {
        {"open", {kPermission, [&shell](Invocation& call) { choose(shell, call, false); }}},
        {"save", {kPermission, [&shell](Invocation& call) { choose(shell, call, true); }}},
        {"message",
         {kPermission, [&shell](Invocation& call) { message(shell, call, Buttons::Ok); }}},
        {"ask",
         {kPermission, [&shell](Invocation& call) { message(shell, call, Buttons::YesNo); }}},
        {"confirm",
         {kPermission, [&shell](Invocation& call) { message(shell, call, Buttons::OkCancel); }}},
    };
}

}  // namespace quinsely::shell::gtk
