// One window of the framework on the GTK backend loading one page from the embedded asset table, with the page
// API and the served policy: reports when the page has loaded, then exits (or stays, with --hold, so that its
// memory can be read).

#include <cstring>

#include "bench_page.h"
#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "test_assets.h"

using namespace ostrel;
using namespace ostrel::framework;

int main(int argc, char** argv) {
    const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    gtk::testing::TestAssets assets({gtk::testing::TestPage{.key = "/index.html",
                                                            .content_type = "text/html; charset=utf-8",
                                                            .body = bench::kBenchPage,
                                                            .hashed_scripts = {}}});
    Context context;
    context.configuration.product_name = "Bench";
    context.configuration.identifier = "org.example.bench";
    context.configuration.content_security_policy = "default-src 'self'";
    context.assets = assets.table();
    auto app = AppBuilder()
                   .backend(gtk::make_gtk_backend({.application_name = "Bench", .identifier = "org.example.bench"}))
                   .context(std::move(context))
                   .setup([hold](AppHandle& handle) -> Result<void> {
                       TRY(WindowBuilder(handle, "main", WindowUrl::app("index.html"))
                               .title("bench")
                               .inner_size(800, 600)
                               .on_page_load([hold, handle](Window&, const PageLoadEvent& event) {
                                   if (event.stage != PageLoadEvent::Stage::Finished) return;
                                   bench::report_loaded();
                                   if (!hold) handle.exit(0);
                               })
                               .build());
                       return {};
                   })
                   .build();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().full_text().c_str());
        return 1;
    }
    auto code = app->run([](const AppHandle&, RunEvent&) {});
    if (!code) {
        std::fprintf(stderr, "%s\n", code.error().full_text().c_str());
        return 1;
    }
    return *code;
}
