// A second X client for the window's drag-and-drop test: a small window at (900, 0) that offers
// the paths given on its command line as a "text/uri-list" drag.
#include <gtk/gtk.h>

#include <string>
#include <vector>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // On the heap, so the list given to the handler as user data stays alive for as long as the GTK
  // loop runs.
  auto* uris = new std::vector<std::string>;
  for (int i = 1; i < argc; i++) {
    // An argument that g_filename_to_uri cannot convert gives null and is skipped; g_free accepts
    // null.
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (uri) uris->push_back(uri);
    g_free(uri);
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), 300, 300);
  gtk_window_move(GTK_WINDOW(win), 900, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  // The event box becomes the drag source: button 1 starts the drag and it offers a copy of the
  // one `text/uri-list` target.
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* sel, guint, guint,
                                  gpointer p) {
                     auto* list = static_cast<std::vector<std::string>*>(p);
                     std::vector<gchar*> v;
                     // gtk_selection_data_set_uris needs a null-terminated array of `gchar*`, and
                     // these point into strings the list keeps alive.
                     for (auto& u : *list) v.push_back(u.data());
                     v.push_back(nullptr);
                     gtk_selection_data_set_uris(sel, v.data());
                   }),
                   uris);
  // Closing the window ends gtk_main, and main returns.
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
}
