#pragma once
// The readiness gate of a server's boot: PostgreSQL must say in its postmaster.pid that it is ready (no connection
// is made to it), then hub-api must answer GET /api/health with a 2xx status, each within its budget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "sidecars/sidecar.h"
#include "sidecars/timings.h"

namespace ostrel::sidecars {

// One TCP connection attempt to 127.0.0.1:port, given up after `time_limit`. True when it connected.
asio::awaitable<bool> probe_tcp(std::uint16_t port, std::chrono::milliseconds time_limit);

// One HTTP GET of http://127.0.0.1:{port}{path} on a fresh connection, given up after `time_limit`. The status
// code of the response, or 0 when none arrived.
asio::awaitable<int> probe_http_status(std::uint16_t port, std::string path, std::chrono::milliseconds time_limit);

// The running hub-api as the record has it: its id and its start time (clock ticks since boot).
struct ServiceProcess {
    pid_t pid = 0;
    std::uint64_t start_time = 0;
};
// The record's child while it runs; none when it has not started or its start time was not read.
std::optional<ServiceProcess> running_process(const Sidecar& sidecar);

// Whether what listens on the API port is `hub_api`: true when it holds the port, false when nothing listens
// there yet, an error (naming the port and its holder) when anyone else does. A port is anyone's to take, so an
// answer from it proves nothing until this does.
using ApiPortProof = std::function<Result<bool>(std::uint16_t port, std::optional<ServiceProcess> hub_api)>;

// Waits for the boot-gating records of the list, in list order; the first timeout is the error. Every attempt is
// bounded by the time left, so an attempt that never returns cannot hold the boot past its budget. hub-api counts
// as ready only when `prove_api_port` shows that the API port is its own before and after its answer; the port
// held by anyone else ends the wait at once with the proof's error, before any request goes there.
asio::awaitable<Result<void>> wait_for_boot_gating_sidecars(SidecarList list, std::uint16_t api_port,
                                                            ApiPortProof prove_api_port, ReadinessTimings timings = {});

}  // namespace ostrel::sidecars
