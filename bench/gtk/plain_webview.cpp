// The baseline: the least a GTK + WebKit program does to show one page. One window, one web view, load the page,
// report when it has loaded, then quit (or stay, with --hold, so that its memory can be read).
//
//   --page FILE  load this HTML file instead of the built-in page (the first-run benchmark passes the shell's
//                own built page, so that both programs render and run the same thing)
//   --sandbox    run the web process in WebKit's bubblewrap sandbox, as the shell does
//   --size WxH   the window's size (800x600 unless given)
//   --url URL    load this address instead (the boot benchmark loads the hub's page from a running hub-api)
//   --title T    the window's title (the blank-window benchmark finds the window by it)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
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
    const char* page_file = nullptr;
    const char* url = nullptr;
    const char* title = nullptr;
    bool sandbox = false;
    int width = 800;
    int height = 600;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hold") == 0) {
            hold = true;
        } else if (std::strcmp(argv[i], "--sandbox") == 0) {
            sandbox = true;
        } else if (std::strcmp(argv[i], "--page") == 0 && i + 1 < argc) {
            page_file = argv[++i];
        } else if (std::strcmp(argv[i], "--title") == 0 && i + 1 < argc) {
            title = argv[++i];
        } else if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) {
            url = argv[++i];
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc &&
                   std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) {
            ++i;
        } else {
            std::fprintf(stderr, "usage: %s [--hold] [--sandbox] [--page FILE | --url URL] [--size WxH] [--title T]\n",
                         argv[0]);
            return 2;
        }
    }
    gchar* page = nullptr;
    if (page_file != nullptr && !g_file_get_contents(page_file, &page, nullptr, nullptr)) {
        std::fprintf(stderr, "cannot read %s\n", page_file);
        return 1;
    }
    gtk_init(&argc, &argv);
    if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), width, height);
    if (title != nullptr) gtk_window_set_title(GTK_WINDOW(window), title);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    if (url != nullptr) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    } else {
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page != nullptr ? page : ostrel::bench::kBenchPage,
                                  "about:blank");
    }
    gtk_widget_show_all(window);
    gtk_main();
    g_free(page);
    return 0;
}
