#pragma once
// The readiness gate of a server's boot: PostgreSQL must say in its postmaster.pid that it is ready (no connection
// is made to it), then hub-api must answer GET /api/health with a 2xx status, each within its budget.

#include <chrono>
#include <cstdint>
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

// Waits for the boot-gating records of the list, in list order; the first timeout is the error. Every attempt is
// bounded by the time left, so an attempt that never returns cannot hold the boot past its budget.
asio::awaitable<Result<void>> wait_for_boot_gating_sidecars(SidecarList list, std::uint16_t api_port,
                                                            ReadinessTimings timings = {});

}  // namespace ostrel::sidecars
