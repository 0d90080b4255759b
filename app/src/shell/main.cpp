// Process entry: logging, the platform backend, the shell's handlers, the compiled-in context, then the event
// loop, which owns the main thread from there on. The program takes no command-line arguments.

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app_config/app_config.h"
#include "base/error.h"
#include "base/log.h"
#include "base/paths.h"
#include "boot/bring_up.h"
#include "framework/gtk/avahi_mdns.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/session_bus_instance.h"
#include "framework/linux/proc_port_owners.h"
#include "framework/linux/update_client.h"
#include "shell/app_context.h"
#include "shell/end_process.h"
#include "shell/single_instance.h"
#include "shell/wiring.h"

namespace {

constexpr std::size_t kContextThreadStack = std::size_t{8} * 1024 * 1024;
// How long the end of the process waits for a boot thread that a quit during the boot left running.
// The exit has stopped the services by the time the loop ends, so a boot thread still in a probe or a pause holds
// nothing: the process does not wait for it.
constexpr std::chrono::milliseconds kBootThreadEndWait{0};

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

// One line on standard error whatever the log level: the launch ends without ever reaching the event loop.
int refuse_start(const std::string& line) {
    (void)std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

}  // namespace

int main() {
    ostrel::log::init_from_env();
    const auto configuration = ostrel::app_configuration();

    // Before anything else touches the data folder: it must be this account's own, and this process must become
    // its one instance, or hand the launch to the instance that already is and end.
    auto data_dir = ostrel::prepare_app_data_dir();
    if (!data_dir) return refuse_start("Ostrel cannot start: " + data_dir.error().full_text());
    auto channel = ostrel::framework::gtk::make_session_bus_instance_channel(
        ostrel::instance_application_id(configuration.identifier, *data_dir));
    auto claimed = ostrel::claim_instance(*data_dir, *channel);
    if (!claimed) return refuse_start(claimed.error().full_text());
    if (std::holds_alternative<ostrel::HandedToRunningInstance>(*claimed)) return 0;
    // Held until the process ends: a restart replaces the process, and the kernel drops the lock with it.
    const auto instance = std::get<ostrel::RunningInstance>(std::move(*claimed));

    // The platform facilities (start at login, shell and processes, exit and restart, notifications, dialogs) are
    // provided by the backend, whose options name the application in them; the update client is Linux's own.
    ostrel::framework::AppBuilder builder;
    builder.backend(ostrel::framework::gtk::make_gtk_backend(
        {.application_name = configuration.product_name, .identifier = configuration.identifier}));
    builder.update_client(ostrel::framework::linux_update::update_client_facility());
    // The mDNS responder and querier: avahi-daemon over the system bus.
    builder.mdns(ostrel::framework::gtk::make_avahi_mdns());
    // Who holds a local port, from /proc: the proof that the hub on the API port is the one this process started.
    builder.port_owners(std::make_shared<ostrel::framework::linux_proc::ProcPortOwners>());
    // A later launch of this data folder reaches this instance over the session bus.
    builder.instance_channel(std::move(channel));
    ostrel::install_shell(builder);

    builder.context(context_from_big_stack_thread());

    auto app = builder.build();
    if (!app) ostrel::end_process_now("error while building the application", app.error().full_text());

    auto code = app->run(ostrel::on_run_event);
    // A quit during the boot leaves the boot thread to notice it at its next step; the libraries and statics must
    // not be torn down under it. When it does not end in time, the process ends without that teardown (the
    // services were stopped by the exit).
    if (!ostrel::wait_for_boot_threads(kBootThreadEndWait)) {
        (void)std::fflush(nullptr);
        std::_Exit(code ? *code : 1);
    }
    if (!code) {
        // The exit status carries the failure even when standard error cannot be written.
        (void)std::fprintf(stderr, "error while running the application: %s\n", code.error().full_text().c_str());
        return 1;
    }
    return *code;
}
