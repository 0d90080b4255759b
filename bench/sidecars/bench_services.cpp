// Services benchmark: how long a server's boot-gating services (PostgreSQL and hub-api) take to become ready when
// the supervisor brings them up, cold (with initdb) and warm, against a plain shell script that runs the same
// tools in the same order with the same poll intervals; and how long stopping all five services takes when each
// honours TERM. Prints a table of medians. Run it inside a loopback-only namespace as an unprivileged account
// (bench/sidecars/run does both). The stop is also broken down by service: the time from the previous service's
// "stopped" line (or the start of the stop) to this one's, which for PostgreSQL includes pg_ctl.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <spdlog/sinks/base_sink.h>

#include "base/http_client.h"
#include "base/log.h"
#include "base/process.h"
#include "boot/api_port_proof.h"
#include "framework/linux/proc_port_owners.h"
#include "sidecars/database.h"
#include "sidecars/launch.h"
#include "sidecars/manager.h"
#include "sidecars/pairing.h"
#include "sidecars/readiness.h"
#include "sidecars/stop.h"
#include "test_support/syncthing_config.h"

namespace {

using namespace ostrel;
using namespace ostrel::sidecars;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::uint16_t kApiPort = 8000;

// The platform's own view of the port's owner: hub-api is proven to be the process started here.
const framework::PortOwners& port_owners() {
    static const framework::linux_proc::ProcPortOwners owners;
    return owners;
}

// When each "sidecar {} stopped" (or "did not exit on SIGTERM") line was logged during a stop.
class StopLines : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        std::string text(message.payload.data(), message.payload.size());
        if (text.starts_with("sidecar ") && (text.find(" stopped (") != std::string::npos ||
                                             text.find("did not exit on SIGTERM") != std::string::npos)) {
            lines_.emplace_back(std::chrono::steady_clock::now(), text.substr(8, text.find(' ', 8) - 8));
        }
    }
    void flush_() override {}

private:
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines_;
};

std::shared_ptr<StopLines> g_stop_lines = std::make_shared<StopLines>();
std::map<std::string, std::vector<double>> g_stop_by_service;
std::vector<std::string> g_stop_order;

[[noreturn]] void die(const std::string& what) {
    fmt::print(stderr, "bench_services: {}\n", what);
    std::exit(1);
}

// Syncthing's first start must find a configuration that keeps it on loopback, with nothing announced or reported.
void seed_syncthing(const fs::path& data) {
    fs::create_directories(data / "syncthing");
    std::ofstream(data / "syncthing" / "config.xml") << ostrel::test::loopback_syncthing_config();
}

struct Setup {
    fs::path root;
    fs::path bin;
};

Setup make_setup() {
    std::string pattern = "/tmp/ostrel-bench-services-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary folder");
    Setup setup{.root = pattern, .bin = fs::path(pattern) / "resources" / "binaries"};
    fs::create_directories(setup.bin / "pgsql");
    fs::create_symlink(OSTREL_HUB_API_PATH, setup.bin / "hub-api");
    fs::create_symlink(OSTREL_AGENT_PATH, setup.bin / "keelbay-v2-agent");
    fs::create_symlink(OSTREL_TAILSCALED_STANDIN_PATH, setup.bin / "tailscaled");
    fs::create_symlink("/usr/bin/syncthing", setup.bin / "syncthing");
    std::ofstream(setup.bin / "pgsql" / "BINDIR") << OSTREL_PG_BINDIR << "\n";
    return setup;
}

// The values the bring-up settles before it installs the manager; outside the timed phase for both contenders.
SidecarManager prepare_manager(const Setup& setup, const fs::path& data) {
    fs::create_directories(data);
    auto database = resolve_database_url(data, std::nullopt, Role::Server);
    if (!database) die(database.error().full_text());
    (void)resolve_server_secret(data);
    return SidecarManager{.bin_dir = setup.bin,
                          .data_dir = data,
                          .db_url = database->url,
                          .pairing_code = resolve_pairing_code(data),
                          .hub_api_url = fmt::format("http://127.0.0.1:{}", kApiPort),
                          .api_port = kApiPort,
                          .role = Role::Server,
                          .external_db = database->external_db};
}

// The supervisor's server bring-up up to both boot-gating services ready; seconds taken.
double ours_up(SidecarManagerSlot& slot, SidecarManager manager) {
    auto start = std::chrono::steady_clock::now();
    auto ready = [&]() -> Result<void> {
        TRY(install_sidecar_manager(&slot, std::move(manager)));
        TRY(with_installed_manager(&slot, init_postgres_cluster));
        TRY(with_installed_manager(&slot, [](SidecarManager& m) { return start_boot_gating_sidecars(m); }));
        auto list = TRY(sidecar_health_snapshot(&slot));
        asio::io_context io;
        auto waited = asio::co_spawn(
            io, wait_for_boot_gating_sidecars(list, kApiPort, ostrel::api_port_proof(port_owners())), asio::use_future);
        io.run();
        return waited.get();
    }();
    if (!ready) die("supervisor bring-up failed: " + ready.error().full_text());
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

process::Command plain_command(const std::string& mode, const fs::path& data, const Setup& setup) {
    return process::Command{.program = "/bin/bash",
                            .args = {OSTREL_PLAIN_SCRIPT, mode, data.string(), OSTREL_PG_BINDIR, setup.bin.string()}};
}

double plain_up(const Setup& setup, const fs::path& data) {
    auto start = std::chrono::steady_clock::now();
    auto result = process::run(plain_command("up", data, setup));
    if (!result || !result->status.success()) die("plain script bring-up failed");
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

void plain_down(const Setup& setup, const fs::path& data) {
    (void)process::run(plain_command("down", data, setup));
}

// Starts the node agent, Tailscale and Syncthing beside the boot-gating pair, waits until Syncthing answers, then
// times the stop of all of them. Answers the seconds and how many services were running.
std::pair<double, int> five_service_stop(SidecarManagerSlot& slot) {
    auto started = start_node_services(&slot, [] { return std::optional<std::string>(); });
    if (!started) die("node services failed: " + started.error().full_text());
    HttpClient client(HttpClientOptions{.timeout = 1s, .connect_timeout = 1s});
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto answer = client.get("http://127.0.0.1:8384/");
        if (answer && answer->status == 200) break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(300ms);  // every service past its start-up, signal handlers in place
    int running = 0;
    auto list = sidecar_health_snapshot(&slot).value();
    for (const auto& record : list) {
        auto guard = record->lock();
        if (guard->child && !guard->child->exit_status()) ++running;
    }
    (void)g_stop_lines->take();
    auto start = std::chrono::steady_clock::now();
    stop_sidecars(&slot);
    auto seconds = Seconds(std::chrono::steady_clock::now() - start).count();
    auto previous = start;
    for (const auto& [when, kind] : g_stop_lines->take()) {
        if (!g_stop_by_service.contains(kind)) g_stop_order.push_back(kind);
        g_stop_by_service[kind].push_back(Seconds(when - previous).count());
        previous = when;
    }
    return {seconds, running};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_row(FILE* table, const std::string& phase, const std::vector<double>& ours,
               const std::vector<double>& plain) {
    fmt::print(table, "{:<22} {:>10.3f} {:>10.3f} {:>8.3f}   {:.3f}-{:.3f} / {:.3f}-{:.3f}\n", phase, median(ours),
               median(plain), median(ours) / median(plain), *std::min_element(ours.begin(), ours.end()),
               *std::max_element(ours.begin(), ours.end()), *std::min_element(plain.begin(), plain.end()),
               *std::max_element(plain.begin(), plain.end()));
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1) die("usage: bench_services [RUNS]");
    // The services write to the standard output they inherit; the table goes to a copy that they do not get.
    int table_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* table = table_fd >= 0 ? ::fdopen(table_fd, "w") : nullptr;
    if (table == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) die("cannot set up the output");
    // The stop's lines are info messages of the supervisor's target; they also go to the log file.
    log::init("warn,keel_bay_v2::sidecars=info", "never");
    log::get("keel_bay_v2::sidecars")->sinks().push_back(g_stop_lines);
    auto setup = make_setup();

    std::vector<double> ours_cold, ours_warm, plain_cold, plain_warm, stops;
    int services_stopped = 0;
    for (int run = 0; run < runs; ++run) {
        auto ours_data = setup.root / fmt::format("ours-{}", run) / "KeelTwo";
        auto plain_data = setup.root / fmt::format("plain-{}", run) / "KeelTwo";
        seed_syncthing(ours_data);
        SidecarManagerSlot slot;
        // Alternate who goes first, so that neither always meets a warmer page cache.
        bool ours_first = run % 2 == 0;
        auto measure_ours = [&](std::vector<double>& into, bool keep_running) {
            into.push_back(ours_up(slot, prepare_manager(setup, ours_data)));
            if (!keep_running) stop_sidecars(&slot);
        };
        auto measure_plain = [&](std::vector<double>& into) {
            (void)prepare_manager(setup, plain_data);
            into.push_back(plain_up(setup, plain_data));
            plain_down(setup, plain_data);
        };
        if (ours_first) {
            measure_ours(ours_cold, false);
            measure_plain(plain_cold);
            measure_ours(ours_warm, true);
            auto [seconds, running] = five_service_stop(slot);
            stops.push_back(seconds);
            services_stopped = running;
            measure_plain(plain_warm);
        } else {
            measure_plain(plain_cold);
            measure_ours(ours_cold, false);
            measure_plain(plain_warm);
            measure_ours(ours_warm, true);
            auto [seconds, running] = five_service_stop(slot);
            stops.push_back(seconds);
            services_stopped = running;
        }
        fmt::print(stderr, "run {}: ours cold {:.3f} warm {:.3f}, plain cold {:.3f} warm {:.3f}, stop {:.3f}\n",
                   run + 1, ours_cold.back(), ours_warm.back(), plain_cold.back(), plain_warm.back(), stops.back());
    }

    fmt::print(table, "\nserver services until PostgreSQL and hub-api are ready ({} runs, seconds, median)\n", runs);
    fmt::print(table, "{:<22} {:>10} {:>10} {:>8}   {}\n", "phase", "ours", "plain", "ratio", "range ours / plain");
    print_row(table, "cold (with initdb)", ours_cold, plain_cold);
    print_row(table, "warm", ours_warm, plain_warm);
    fmt::print(table, "\nstop of all services honouring TERM ({} running at the stop)\n", services_stopped);
    fmt::print(table, "{:<22} {:>10.3f}   {:.3f}-{:.3f}\n", "stop_sidecars", median(stops),
               *std::min_element(stops.begin(), stops.end()), *std::max_element(stops.begin(), stops.end()));
    for (const auto& kind : g_stop_order) {
        const auto& times = g_stop_by_service[kind];
        fmt::print(table, "  {:<20} {:>10.3f}   {:.3f}-{:.3f}\n", kind, median(times),
                   *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()));
    }

    std::fclose(table);
    std::error_code ignored;
    fs::remove_all(setup.root, ignored);
    return 0;
}
