// How long serving one embedded page takes, and its parts: the lookup with fallbacks, the Brotli unpacking,
// and the nonces with the policy. Run: build/<preset>/bench/assets/bench_assets
#include <benchmark/benchmark.h>

#include "app_assets/embedded_assets.h"
#include "framework/assets.h"

namespace {

using namespace ostrel::framework;

// The policy text given both to serve_asset and to write_content_security_policy, so the full
// serve and the policy-only benchmark start from the same input.
const std::string kPolicy =
    "default-src 'self' ipc: asset: http://localhost:*; "
    "connect-src 'self' ws://localhost:* http://localhost:* https://tailscale.com; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'";

// Times the whole serve of one page and reports the body bytes served as throughput.
void ServeSplash(benchmark::State& state) {
    const AssetTable& table = ostrel::app::embedded_assets();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto served = serve_asset(table, kPolicy, "/splash.html");
        if (!served) state.SkipWithError(served.error().full_text().c_str());
        bytes += served->body.size();
        benchmark::DoNotOptimize(served);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(ServeSplash);

void ResolvePath(benchmark::State& state) {
    const AssetTable& table = ostrel::app::embedded_assets();
    for (auto _ : state) {
        benchmark::DoNotOptimize(resolve_asset_path(table, "/splash.html"));
        // A miss walks every fallback.
        benchmark::DoNotOptimize(resolve_asset_path(table, "/no/such/page"));
    }
}
BENCHMARK(ResolvePath);

void UnpackSplash(benchmark::State& state) {
    const AssetEntry* entry = ostrel::app::embedded_assets().find("/splash.html");
    for (auto _ : state) {
        auto bytes = unpack_asset(*entry);
        benchmark::DoNotOptimize(bytes);
    }
    // Throughput counts unpacked bytes: the number of iterations times the entry's unpacked size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry->unpacked_size));
}
BENCHMARK(UnpackSplash);

void NoncesAndPolicy(benchmark::State& state) {
    const AssetTable& table = ostrel::app::embedded_assets();
    const AssetEntry* entry = table.find("/splash.html");
    // Unpacking and the hash lookup run once, outside the timed loop, so only the page copy, the
    // nonce filling and the policy writing are measured.
    const auto stored = unpack_asset(*entry).value();
    const std::string page(stored.begin(), stored.end());
    const auto hashes = policy_hashes_for(table, *entry);
    for (auto _ : state) {
        // fill_nonce_placeholders takes the page by non-const reference, so a fresh copy makes
        // every iteration start from the same text.
        std::string copy = page;
        const auto nonces = fill_nonce_placeholders(copy).value();
        benchmark::DoNotOptimize(write_content_security_policy(kPolicy, hashes, nonces));
    }
}
BENCHMARK(NoncesAndPolicy);

}  // namespace

// Supplies main(), which runs every benchmark registered above.
BENCHMARK_MAIN();
