// Process entry: logging, the platform backend, the shell's handlers, the compiled-in context, then the event
// loop, which owns the main thread from there on. The program takes no command-line arguments.

#include <pthread.h>

#include <cstdio>
#include <optional>
#include <utility>

#include "app_config/app_config.h"
#include "app_setup.h"
#include "base/error.h"
#include "base/log.h"
#include "context.h"
#include "framework/gtk/avahi_mdns.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/linux/update_client.h"

namespace {

constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;

struct ContextJob {
    std::optional<ostrel::Result<ostrel::framework::Context>> result;
};

void* build_context(void* job) {
    static_cast<ContextJob*>(job)->result = ostrel::generated_context();
    return nullptr;
}

// The context is deep constant data; building it on a thread with a known, generous stack keeps it independent of
// how large the main thread's stack happens to be.
ostrel::framework::Context context_from_big_stack_thread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    ContextJob job;
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_context, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        ostrel::end_process_now("unable to create thread with 8MiB stack",
                                ostrel::ChainedError::os_error_text(created));
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result) {
        ostrel::end_process_now("building the application context failed",
                                job.result ? job.result->error().full_text() : "the thread ended without a result");
    }
    return std::move(**job.result);
}

}  // namespace

int main() {
    ostrel::log::init_from_env();

    // The platform facilities (start at login, shell and processes, exit and restart, notifications, dialogs) are
    // provided by the backend, whose options name the application in them; the update client is Linux's own.
    const auto configuration = ostrel::app_configuration();
    ostrel::framework::AppBuilder builder;
    builder.backend(ostrel::framework::gtk::make_gtk_backend(
        {.application_name = configuration.product_name, .identifier = configuration.identifier}));
    builder.update_client(ostrel::framework::linux_update::update_client_facility());
    // The mDNS responder and querier: avahi-daemon over the system bus.
    builder.mdns(ostrel::framework::gtk::make_avahi_mdns());
    ostrel::install_shell(builder);

    builder.context(context_from_big_stack_thread());

    auto app = builder.build();
    if (!app) ostrel::end_process_now("error while building the application", app.error().full_text());

    auto code = app->run(ostrel::on_run_event);
    if (!code) {
        // The exit status carries the failure even when standard error cannot be written.
        (void)std::fprintf(stderr, "error while running the application: %s\n", code.error().full_text().c_str());
        return 1;
    }
    return *code;
}
