#include "sidecars/supervision.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.h"
#include "sidecars/health.h"
#include "sidecars/launch.h"

namespace ostrel::sidecars {

namespace {

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

constexpr std::uint64_t kMaxBackoffSecs = 30;
constexpr std::uint32_t kCrashLoopExits = 3;

bool shutting_down(const SupervisionContext& context) {
    return context.shutdown->load(std::memory_order_acquire);
}

enum class Turn { Done, CrashLooped };

// One record's turn, with its lock held throughout.
Turn supervise_record(const SupervisionContext& context, Sidecar& sidecar) {
    // A stop sets the flag before it takes any record's lock, and empties each record under that lock. Read here,
    // under this record's lock, the flag tells whether a stop may already have taken this record's child: a
    // record it emptied still reads Running, and must not be taken for a service that exited on its own.
    if (shutting_down(context) || sidecar.state != SidecarState::Running) {
        return Turn::Done;
    }
    auto name = kind_name(sidecar.kind);
    if (sidecar.child) {
        auto exited = sidecar.child->try_wait();
        if (!exited) {
            logger()->error("sidecar {} wait error: {}", name, exited.error().plain_text());
            return Turn::Done;
        }
        if (!*exited) {
            return Turn::Done;
        }
        logger()->warn("sidecar {} exited with {}", name, (*exited)->to_string());
    }
    auto now = Clock::now();
    if (sidecar.restart_at) {
        if (now < *sidecar.restart_at) {
            return Turn::Done;
        }
        sidecar.restart_at.reset();
        logger()->warn("restarting sidecar {}", name);
        if (auto started =
                spawn_sidecar(sidecar, context.bin_dir, context.data_dir, context.api_port, context.shutdown.get());
            !started) {
            // The exited child stays, so the next pass sees the exit again and schedules with a longer delay.
            logger()->error("restart failed: {}", started.error().plain_text());
        }
        return Turn::Done;
    }
    bool quick = !sidecar.started_at || now - *sidecar.started_at < context.timings.quick_exit_window;
    if (quick) {
        ++sidecar.quick_exits;
        if (sidecar.quick_exits >= kCrashLoopExits) {
            sidecar.state = SidecarState::Failed;
            sidecar.detail = fmt::format(
                "exited within {}s of each of {} restarts — not restarting (see the log on standard error: {})",
                std::chrono::duration_cast<std::chrono::seconds>(context.timings.quick_exit_window).count(),
                sidecar.quick_exits, process_name(sidecar.kind));
            logger()->error("sidecar {} is crash-looping: {}", name, sidecar.detail);
            return Turn::CrashLooped;
        }
    } else {
        sidecar.quick_exits = 0;
    }
    auto delay = sidecar.backoff_secs;
    sidecar.backoff_secs = std::min(delay * 2, kMaxBackoffSecs);
    sidecar.restart_at = now + delay * context.timings.backoff_unit;
    logger()->warn("sidecar {} exited — restarting in {}s", name, delay);
    return Turn::Done;
}

}  // namespace

void supervise_once(const SupervisionContext& context) {
    for (const auto& record : context.sidecars) {
        Turn turn = Turn::Done;
        {
            auto guard = record->lock();
            if (guard.poisoned()) {
                continue;
            }
            turn = supervise_record(context, *guard);
        }
        // The health event locks every record in turn, so this record's lock is released first.
        if (turn == Turn::CrashLooped) {
            emit_sidecar_health(context.emit, context.sidecars);
        }
    }
}

asio::awaitable<void> supervision_loop(SupervisionContext context) {
    // The static analyzer does not build a coroutine's promise, so it takes the frame behind this await for unset.
    auto executor = co_await asio::this_coro::executor;  // NOLINT(clang-analyzer-core.CallAndMessage)
    while (true) {
        asio::steady_timer timer(executor, context.timings.pass_interval);
        co_await timer.async_wait(asio::use_awaitable);
        if (shutting_down(context)) {
            logger()->info("supervision loop exiting (shutdown)");
            co_return;
        }
        supervise_once(context);
    }
}

}  // namespace ostrel::sidecars
