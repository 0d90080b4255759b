// hub-api: the hub's API server and web UI host.
//
// Start-up order: read the settings, start listening at once (health answers 503 until the database is set
// up, which the desktop application's readiness gate waits for), then migrate and bootstrap in the background,
// retrying while the database is not yet reachable. TERM or INT stops the event loops and closes every open
// connection at once; database calls in flight end within their time-outs, and a watchdog ends the process if
// anything still holds it after 12 s, well within the 15 s after which the supervisor sends KILL.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/program_lifecycle.h"
#include "bootstrap.h"
#include "descriptor_budget.h"
#include "migrations.h"
#include "pg.h"
#include "secrets.h"
#include "server.h"
#include "settings.h"

namespace {

using namespace std::chrono_literals;
using namespace ostrel;
using namespace ostrel::hub;

constexpr auto kStopDeadline = 12s;

// Guards the server's lifetime against the detached signal thread.
std::mutex serving_mutex;
bool serving = true;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("hub_api");
}

Result<void> set_up_database(PgPool& pool, const HubSettings& settings) {
    auto lease = TRY(pool.acquire());
    if (settings.auto_migrate) {
        int applied = TRY_CONTEXT(apply_migrations(*lease), "migrating the schema");
        if (applied > 0) logger()->info("applied {} schema migration(s)", applied);
    } else if (!TRY(schema_is_current(*lease))) {
        return fail("the database schema is not current and KEELBAY_V2_AUTO_MIGRATE is off");
    }
    if (settings.auto_bootstrap) {
        if (!settings.data_dir) {
            logger()->error(
                "KEELBAY_V2_DATA_DIR is not set: the first administrator is not created, "
                "because its password would have nowhere to go");
        } else {
            auto outcome =
                TRY_CONTEXT(bootstrap_first_admin(*lease, *settings.data_dir), "creating the first administrator");
            if (outcome == BootstrapOutcome::Created) {
                logger()->info("created the first administrator; credentials written to {}",
                               (*settings.data_dir / kCredentialsFileName).string());
            }
        }
    }
    return {};
}

// Retries the database set-up with a growing pause until it succeeds or the server stops.
void set_up_until_ready(PgPool& pool, const HubSettings& settings, std::atomic<bool>& ready, StopSignal& stop) {
    auto pause = 500ms;
    while (!stop.stopped()) {
        auto done = set_up_database(pool, settings);
        if (done) {
            ready = true;
            logger()->info("database ready");
            return;
        }
        logger()->warn("database set-up failed, retrying in {} ms: {}", pause.count(), done.error().full_text());
        if (stop.wait_for(pause)) return;
        pause = std::min<std::chrono::milliseconds>(pause * 2, 5s);
    }
}

}  // namespace

int main() {
    init_program_logging();

    auto settings = load_settings(process_environment());
    if (!settings) {
        logger()->error("bad settings: {}", settings.error().full_text());
        return 2;
    }
    if (auto crypto = init_crypto(); !crypto) {
        logger()->error("{}", crypto.error().full_text());
        return 1;
    }
    if (settings->pairing_code.empty()) logger()->warn("KEELBAY_V2_PAIRING_CODE is not set: node pairing is off");
    if (auto warning = pairing_code_warning(*settings)) logger()->warn("{}", *warning);
    // Every connection takes a descriptor: take all the system allows this process, and keep the connection caps
    // within it, so that the caps (not failing accepts and opens) are what a crowd of clients meets.
    auto open_files = raise_open_file_limit();
    HubServerOptions options;
    if (settings->pairing_body_timeout) options.pairing.body_timeout = *settings->pairing_body_timeout;
    auto caps = connection_caps(open_files,
                                ConnectionCaps{options.http.max_connections, options.http.max_connections_per_address});
    options.http.max_connections = caps.total;
    options.http.max_connections_per_address = caps.per_address;
    logger()->info("open connections: at most {} in all and {} per address (open files allowed: {})", caps.total,
                   caps.per_address, open_files);

    // Block the stop signals before any thread starts, so that only the signal thread below receives them.
    sigset_t stop_signals = block_stop_signals();

    PgPool pool(settings->database_url, 16, PgTimeouts{.connect = 3s, .call = 3s}, 2s);
    std::atomic<bool> ready{false};
    StopSignal stop;
    HubServer server(*settings, pool, ready, options);

    auto port = server.bind();
    if (!port) {
        logger()->error("{}", port.error().full_text());
        return 1;
    }
    logger()->info("hub-api listening on {}:{}", settings->bind_address, *port);

    std::thread signal_thread([&] {
        int received = wait_for_stop_signal(stop_signals);
        logger()->info("received {}, stopping", received == SIGTERM ? "TERM" : "INT");
        stop.trigger();
        // Repeated until serving has ended, in case anything still holds the process.
        auto deadline = std::chrono::steady_clock::now() + kStopDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(serving_mutex);
                if (!serving) return;
                server.stop();
            }
            std::this_thread::sleep_for(100ms);
        }
        logger()->error("connections still open {} s after the stop; exiting anyway", kStopDeadline.count());
        std::_Exit(1);
    });
    signal_thread.detach();

    std::thread setup_thread([&] { set_up_until_ready(pool, *settings, ready, stop); });
    server.serve();
    {
        // From here on the signal thread no longer touches the server, which main is about to destroy.
        std::lock_guard lock(serving_mutex);
        serving = false;
    }
    stop.trigger();
    setup_thread.join();
    logger()->info("hub-api stopped");
    return 0;
}
