/* The anchor for the window figures: a bare WebKitGTK window, as large as the program's, that
 * shows one page and does nothing else. The page's files are read from DIR and served under an
 * app scheme of its own, as the program serves its page, so that the page's /assets/ paths
 * resolve; each path served is printed on standard output.
 *   bare-window DIR */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit/webkit.h>

static const char *root;

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  const char *path = webkit_uri_scheme_request_get_path(request);
  char *file = g_build_filename(root, path, NULL);
  char *body = NULL;
  gsize size = 0;
  GError *error = NULL;
  if (strstr(path, "..") != NULL)
    g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "outside the page");
  else
    (void)g_file_get_contents(file, &body, &size, &error);
  g_free(file);
  if (error != NULL) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  printf("served %s\n", path);
  fflush(stdout);
  char *type = g_content_type_guess(path, NULL, 0, NULL);
  char *mime = g_content_type_get_mime_type(type);
  GInputStream *stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
}

static void activate(GtkApplication *app, gpointer data) {
  (void)data;
  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "bare");
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 720, 560);
  GtkWidget *view = webkit_web_view_new();
  gtk_window_set_child(GTK_WINDOW(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  root = argv[1];
  GtkApplication *app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(activate), NULL);
  char *args[] = {argv[0], NULL};
  const int status = g_application_run(G_APPLICATION(app), 1, args);
  g_object_unref(app);
  return status;
}
