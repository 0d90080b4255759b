// Hub discovery, as the first-run window asks for it, against the avahi-daemon of the namespace that
// bench/discovery/run sets up. The time is the whole answer: the browse until its first quiet gap, then the
// tailnet query (no tool here, as on a machine without Tailscale).

#include <chrono>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "boot/hub_discovery.h"
#include "boot/mdns_announcement.h"
#include "framework/gtk/avahi_mdns.h"

namespace {

const std::filesystem::path kNothing = "/nonexistent";

void run_discovery(benchmark::State& state, std::size_t expected) {
    const auto mdns = ostrel::framework::gtk::make_avahi_mdns();
    for (auto _ : state) {
        const auto hubs = ostrel::discover_hubs(*mdns, kNothing, kNothing);
        if (hubs.size() != expected) state.SkipWithError("unexpected number of hubs");
        benchmark::DoNotOptimize(hubs);
    }
}

void BM_DiscoverNoHub(benchmark::State& state) {
    run_discovery(state, 0);
}

void BM_DiscoverOneHub(benchmark::State& state) {
    static const bool advertised = [] {
        ostrel::advertise_hub_mdns(*ostrel::framework::gtk::make_avahi_mdns(), 8123);
        // Let the daemon finish probing the name before the first browse.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return true;
    }();
    benchmark::DoNotOptimize(advertised);
    run_discovery(state, 1);
}

}  // namespace

BENCHMARK(BM_DiscoverNoHub)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DiscoverOneHub)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
