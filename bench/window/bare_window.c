/* The anchor for the window figures: a bare WebKitGTK window, as large as the program's, that
 * shows one page and does nothing else.
 *   bare-window URI */
#include <gtk/gtk.h>
#include <webkit/webkit.h>

static const char *uri;

static void activate(GtkApplication *app, gpointer data) {
  (void)data;
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 560);
  GtkWidget *view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  uri = argv[1];
  GtkApplication *app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  char *args[] = {argv[0], NULL};
  const int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
