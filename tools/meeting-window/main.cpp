// A stand-in for a native meeting client: one GTK window with the given title
// and program class, listing participant names as labels. Tests close the
// window as a user would; the program keeps running until it is stopped.
//
//   meeting-window --name zoom --class Zoom --title "Zoom Meeting" "Ada Lovelace" …
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

struct Options {
    std::string name = "meeting-window";
    std::string program_class = "Meeting-window";
    std::string title = "Meeting";
    std::vector<std::string> participants;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 < argc && arg == "--name") {
            options.name = argv[++i];
        } else if (i + 1 < argc && arg == "--class") {
            options.program_class = argv[++i];
        } else if (i + 1 < argc && arg == "--title") {
            options.title = argv[++i];
        } else {
            options.participants.push_back(arg);
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    // WM_CLASS is (program name, program class); both are what desktops match on.
    g_set_prgname(options.name.c_str());
    g_set_application_name(options.program_class.c_str());
    gdk_set_program_class(options.program_class.c_str());
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* heading = gtk_button_new_with_label("Mute");
    gtk_container_add(GTK_CONTAINER(box), heading);
    GtkWidget* list = gtk_list_box_new();
    for (const auto& name : options.participants) {
        gtk_container_add(GTK_CONTAINER(list), gtk_label_new(name.c_str()));
    }
    gtk_container_add(GTK_CONTAINER(box), list);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
