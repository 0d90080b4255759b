// The baseline: the least a GTK + WebKit program does to show one page. One window, one web view, load the page,
// report when it has loaded, then quit (or stay, with --hold, so that its memory can be read).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "bench_page.h"

namespace {

bool hold = false;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    ostrel::bench::report_loaded();
    if (!hold) gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), ostrel::bench::kBenchPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
