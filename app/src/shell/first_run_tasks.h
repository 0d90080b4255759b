#pragma once
// The first-run commands that wait on the network: they run as tasks on the shared runtime, so several can be in
// flight while the event loop goes on. Their arguments are read before the task starts.

#include <string>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "framework/app.h"

namespace ostrel {

// The hubs that discovery finds (local network first, then the tailnet, no address twice) as a JSON array of
// {"name","address","via"}; an empty array when the resource folder is unavailable (with a warning) or the search
// ended abnormally. Never rejects.
asio::awaitable<Result<framework::Answer>> discover_hubs_for_first_run(framework::AppHandle app);

// Normalises the address, asks the hub for /api/health and answers {"service","url","version"} (keys sorted),
// "url" being the normalised address. Rejections: the normalisation message, the probe's text, or
// "{} answered but reported itself unhealthy".
asio::awaitable<Result<framework::Answer>> probe_hub_for_first_run(framework::AppHandle app, std::string url);

// Answers whether an update is available; when one is, its install starts in the background (it restarts the
// application, or shows its failure). Rejects when the update client cannot be set up, and with "could not check
// for an update: {}" when the feed could not be asked.
asio::awaitable<Result<framework::Answer>> check_update_for_first_run(framework::AppHandle app);

}  // namespace ostrel
