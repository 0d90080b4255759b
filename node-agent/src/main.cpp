// keelbay-v2-agent: `register` pairs this machine with a hub and writes config.json; `run` checks in with the
// hub every few seconds until TERM or INT. `run` never gives up while the hub is away: a failed check-in is
// logged and retried at the next tick.

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent_config.h"
#include "base/hostname.h"
#include "base/log.h"
#include "base/program_lifecycle.h"
#include "command_line.h"
#include "hub_client.h"
#include "hub_endpoint.h"

namespace {

using namespace ostrel;
using namespace ostrel::agent;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("keelbay_v2_agent");
}

// The reason goes to standard error on one line, which the desktop application shows as the pairing failure.
int refuse(const ChainedError& error, int status = 1) {
    auto text = error.full_text();
    for (auto& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // The exit status carries the refusal even when standard error cannot be written.
    (void)std::fprintf(stderr, "keelbay-v2-agent: %s\n", text.c_str());
    return status;
}

int run_register(const RegisterOptions& options) {
    auto config_path = config_path_from_env(process_environment());
    if (!config_path) return refuse(config_path.error());
    auto hub = parse_hub_url(options.hub);
    if (!hub) return refuse(hub.error());
    auto name = options.name ? *options.name : host_name().value_or("keel-bay");
    auto registration = register_node(*hub, options.pairing_code, name, options.type);
    if (!registration) return refuse(registration.error());
    AgentConfig config{options.hub, registration->node_id, registration->node_token};
    if (auto written = write_agent_config(*config_path, config); !written) return refuse(written.error());
    logger()->info("registered as node {}; config written to {}", config.node_id, config_path->string());
    return 0;
}

int run_agent() {
    auto settings = run_settings_from_env(process_environment());
    if (!settings) return refuse(settings.error());
    auto config = read_agent_config(settings->config_path);
    if (!config) return refuse(config.error());
    auto hub = parse_hub_url(settings->api_url.value_or(config->hub_url));
    if (!hub) return refuse(hub.error());

    sigset_t stop_signals = block_stop_signals();

    StopSignal stop;
    CheckinClient client;
    std::thread signal_thread([&] {
        wait_for_stop_signal(stop_signals);
        stop.trigger();
        client.cancel();
    });
    signal_thread.detach();

    logger()->info("node {} checking in with {} every {} s", config->node_id, hub->origin + hub->path_prefix,
                   settings->interval.count());
    bool reachable = true;
    while (!stop.stopped()) {
        auto checked = client.check_in(*hub, *config);
        if (stop.stopped()) break;
        if (!checked) {
            // Logged on every failure at debug, and once per outage as a warning, so a long outage stays readable.
            if (reachable) logger()->warn("check-in failed: {}", checked.error().full_text());
            logger()->debug("check-in failed: {}", checked.error().full_text());
            reachable = false;
        } else if (!reachable) {
            logger()->info("check-in succeeded again");
            reachable = true;
        }
        if (stop.wait_for(settings->interval)) break;
    }
    logger()->info("stopping");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    init_program_logging();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto command = parse_command_line(args, process_environment());
    if (!command) {
        refuse(command.error(), 2);
        (void)std::fputs(usage_text().c_str(), stderr);  // the exit status already tells the caller
        return 2;
    }
    if (std::holds_alternative<HelpRequest>(*command)) {
        (void)std::fputs(usage_text().c_str(), stdout);  // nothing is left to report it to if this fails
        return 0;
    }
    if (auto* options = std::get_if<RegisterOptions>(&*command)) return run_register(*options);
    return run_agent();
}
