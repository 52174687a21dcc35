/* The yardstick of the start-up benchmark: a bare GTK + WebKitGTK program that registers an
 * "app" scheme, loads one page from it and answers the page's script messages at once.
 *
 *   veltrom-bare-webview                 the page posts one message; the program prints
 *                                        "first-message monotonic_us=<CLOCK_MONOTONIC>" and idles
 *   veltrom-bare-webview --round-trips N then the page awaits N replies one after the other, in
 *                                        ten batches, and the program prints "round-trip ms=<mean
 *                                        per reply in the fastest batch>"
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>"
    "<script>"
    "const h = window.webkit.messageHandlers.bare;"
    "h.postMessage('first').then(async () => {"
    "  const n = Number(new URLSearchParams(location.search).get('rt') || 0);"
    "  if (!n) return;"
    "  let best = Infinity;"
    "  for (let b = 0; b < 10; b++) {"
    "    const t0 = performance.now();"
    "    for (let i = 0; i < n / 10; i++) await h.postMessage('rt');"
    "    best = Math.min(best, (performance.now() - t0) / (n / 10));"
    "  }"
    "  h.postMessage('done ' + best);"
    "});"
    "</script></body></html>";

static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static gboolean on_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  (void)ucm;
  (void)data;
  char* text = jsc_value_to_string(value);
  if (strcmp(text, "first") == 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("first-message monotonic_us=%lld\n", (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000);
    fflush(stdout);
  } else if (strncmp(text, "done ", 5) == 0) {
    printf("round-trip ms=%s\n", text + 5);
    fflush(stdout);
  }
  g_free(text);
  JSCValue* answer = jsc_value_new_boolean(jsc_value_get_context(value), TRUE);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

int main(int argc, char** argv) {
  const char* round_trips = NULL;
  if (argc == 3 && strcmp(argv[1], "--round-trips") == 0) round_trips = argv[2];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", on_app_request, NULL, NULL);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::bare", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "bare", NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, NULL));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 360);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);

  char uri[64] = "app://localhost/index.html";
  if (round_trips != NULL) snprintf(uri, sizeof uri, "app://localhost/index.html?rt=%d", atoi(round_trips));
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
