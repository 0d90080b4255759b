#include "sidecars/readiness.h"

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.h"
#include "sidecars/cluster_files.h"
#include "sidecars/launch.h"

namespace ostrel::sidecars {

using namespace asio::experimental::awaitable_operators;

namespace {

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

asio::ip::tcp::endpoint loopback(std::uint16_t port) {
    return asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
}

// Runs `attempt`, giving up when the time limit runs out first (the attempt is cancelled and its socket closed).
template <typename T>
asio::awaitable<std::optional<T>> bounded(asio::awaitable<T> attempt, std::chrono::milliseconds time_limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, time_limit);
    auto outcome = co_await (std::move(attempt) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
        co_return std::get<0>(std::move(outcome));
    }
    co_return std::nullopt;
}

asio::awaitable<bool> connect_once(std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code error;
    co_await socket.async_connect(loopback(port), asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

asio::awaitable<int> get_status_once(std::uint16_t port, std::string path) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    std::error_code error;
    co_await socket.async_connect(loopback(port), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return 0;
    std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nConnection: close\r\n\r\n", path, port);
    co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return 0;
    asio::streambuf response;
    co_await asio::async_read_until(socket, response, "\r\n", asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return 0;
    std::istream stream(&response);
    std::string version;
    int status = 0;
    stream >> version >> status;
    if (!version.starts_with("HTTP/") || status < 100 || status > 999) co_return 0;
    co_return status;
}

}  // namespace

asio::awaitable<bool> probe_tcp(std::uint16_t port, std::chrono::milliseconds time_limit) {
    auto connected = co_await bounded(connect_once(port), time_limit);
    co_return connected.value_or(false);
}

asio::awaitable<int> probe_http_status(std::uint16_t port, std::string path, std::chrono::milliseconds time_limit) {
    auto status = co_await bounded(get_status_once(port, std::move(path)), time_limit);
    co_return status.value_or(0);
}

std::optional<ServiceProcess> running_process(const Sidecar& sidecar) {
    if (!sidecar.child || sidecar.child->exit_status() || sidecar.start_time == 0) return std::nullopt;
    return ServiceProcess{.pid = sidecar.child->pid(), .start_time = sidecar.start_time};
}

asio::awaitable<Result<void>> wait_for_boot_gating_sidecars(SidecarList list, std::uint16_t api_port,
                                                            ApiPortProof prove_api_port, ReadinessTimings timings) {
    // The static analyzer does not build a coroutine's promise, so it takes the frame behind this await for unset.
    auto executor = co_await asio::this_coro::executor;  // NOLINT(clang-analyzer-core.CallAndMessage)
    for (const auto& record : list) {
        SidecarKind kind;
        std::filesystem::path pgdata;
        pid_t postmaster = 0;
        {
            auto guard = record->lock();
            kind = guard->kind;
            pgdata = guard->pgdata;
            if (guard->child) postmaster = guard->child->pid();
        }
        // The child as it is at each attempt: the record's lock is held only to read it.
        auto current_process = [&record] { return running_process(*record->lock()); };
        if (!is_boot_gating(kind)) continue;
        bool is_postgres = kind == SidecarKind::Postgres;
        std::chrono::seconds budget = is_postgres ? timings.postgres_budget : timings.hub_api_budget;
        const char* suffix =
            is_postgres ? "" : " (first run migrates the schema + creates the admin — this can take a minute)";
        logger()->info("waiting for boot-gating sidecar {}{}", kind_name(kind), suffix);
        auto deadline = Clock::now() + budget;
        while (true) {
            auto now = Clock::now();
            if (now > deadline) {
                co_return fail(
                    ChainedError("sidecar readiness timeout")
                        .context(fmt::format("{} never became ready within {}s", kind_name(kind), budget.count())));
            }
            // Never less than a millisecond, so that an attempt right at the deadline still gets its chance.
            auto time_left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                      std::chrono::milliseconds(1));
            bool ready = false;
            if (is_postgres) {
                // The server we started says so itself; an accept on the TCP port could be anyone's.
                ready = postmaster > 0 && postmaster_reports_ready(pgdata, postmaster);
            } else {
                // Proven before the request, so that nothing is sent to a stranger, and again after the answer,
                // so that the answer came from the socket of our hub-api.
                auto held = prove_api_port(api_port, current_process());
                if (!held) co_return std::unexpected(std::move(held.error()));
                if (*held) {
                    int status = co_await probe_http_status(api_port, "/api/health", time_left);
                    if (status >= 200 && status <= 299) {
                        auto still_held = prove_api_port(api_port, current_process());
                        if (!still_held) co_return std::unexpected(std::move(still_held.error()));
                        ready = *still_held;
                    }
                }
            }
            if (ready) {
                logger()->info("boot-gating sidecar {} ready", kind_name(kind));
                break;
            }
            asio::steady_timer pause(executor, timings.pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    co_return Result<void>{};
}

}  // namespace ostrel::sidecars
