/*
 * Decides whether the local node agent is paired with the hub now in use, registers it when it is
 * not, and then starts the node services. The agent's config counts as paired only when it holds
 * non-empty hub_url, node_id and node_token strings, and its hub must match the target after URL
 * normalisation. pair_node_agent runs the agent's register command under the manager's shutdown
 * flag and a time limit, then reads the config again to confirm the result. start_node_services
 * runs all of this inside one locked phase.
 */
#include "sidecars/pairing.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/hostname.h"
#include "base/log.h"
#include "base/own_file.h"
#include "base/url.h"
#include "sidecars/health.h"
#include "sidecars/launch.h"
#include "sidecars/text.h"

namespace ostrel::sidecars {

namespace fs = std::filesystem;

namespace {

auto logger() {
    return log::get("keel_bay_v2::sidecars");
}

// False for a missing key, a non-string value and an empty string alike.
bool non_empty_string(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<std::string> agent_config_hub(const fs::path& config_path) {
    // The agent's own small file; anything else in its place reads as not paired.
    constexpr std::size_t kLargestAgentConfig = std::size_t{1} << 20;
    auto text = read_own_file(config_path, kLargestAgentConfig);
    // A read error, a missing file and text that is not UTF-8 all count as not paired, with no
    // error raised.
    if (!text || !*text || !process::is_valid_utf8(**text)) return std::nullopt;
    // The non-throwing parse marks malformed JSON as discarded instead of raising.
    auto config = nlohmann::json::parse(**text, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return std::nullopt;
    if (!non_empty_string(config, "hub_url") || !non_empty_string(config, "node_id") ||
        !non_empty_string(config, "node_token")) {
        return std::nullopt;
    }
    return config.at("hub_url").get<std::string>();
}

bool agent_config_is_paired(const fs::path& config_path) {
    return agent_config_hub(config_path).has_value();
}

bool same_hub_url(std::string_view a, std::string_view b) {
    auto comparable = [](std::string_view text) {
        auto parsed = parse_url(text);
        if (!parsed) return std::string(text);
        auto href = parsed->href();
        while (href.ends_with('/')) href.pop_back();
        return href;
    };
    return comparable(a) == comparable(b);
}

Result<void> pair_node_agent(const SidecarManager& manager, const PendingPairingCodeTaker& take_pending_code,
                             std::chrono::milliseconds time_limit) {
    auto config_path = agent_config_path(manager.data_dir);
    const std::string hub =
        manager.role == Role::Server ? fmt::format("http://127.0.0.1:{}", manager.api_port) : manager.hub_api_url;
    if (auto paired_with = agent_config_hub(config_path)) {
        if (same_hub_url(*paired_with, hub)) {
            logger()->info("node agent already paired ({})", config_path.string());
            return {};
        }
        // Its token is another hub's: every check-in here would be refused while health said "running".
        logger()->warn("node agent is paired with {}, not with the hub in use ({}) — it needs pairing again",
                       *paired_with, hub);
    }
    std::string code;
    std::string type;
    if (manager.role == Role::Server) {
        code = manager.pairing_code;
        type = "master_server";
    } else {
        type = "slave";
        // Taking the pending code consumes it. A taker that is not set counts as having no code.
        std::optional<std::string> pending = take_pending_code ? take_pending_code() : std::nullopt;
        if (!pending) {
            return failf(
                "this node is not paired with the hub at {}. Pairing needs that hub's pairing code, which only its "
                "operator has — enter it during setup, or run `keelbay-v2-agent register --hub {} --pairing-code "
                "<code> --type slave` (KEELBAY_V2_AGENT_CONFIG={}) to pair it",
                hub, hub, config_path.string());
        }
        code = std::move(*pending);
    }
    logger()->info("pairing the local node agent with {} as {}", hub, type);
    std::error_code ignored;
    // A directory that cannot be created is not reported here; the register run or the check
    // afterwards fails instead.
    fs::create_directories(config_path.parent_path(), ignored);
    // The pairing code is handed over in KEELBAY_V2_PAIRING_CODE rather than as an argument. The
    // config path is set in KEELBAY_V2_AGENT_CONFIG, which is the same file the check below reads
    // back.
    process::Command command{
        .program = manager.bin_dir / "keelbay-v2-agent",
        .args = {"register", "--hub", hub, "--name", host_name().value_or("keel-bay"), "--type", type},
        .env = {{"PATH", path_with_bin_dir(manager.bin_dir)},
                {"KEELBAY_V2_AGENT_CONFIG", config_path.native()},
                {"KEELBAY_V2_PAIRING_CODE", code}},
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Capture,
        .stderr_mode = process::Stdio::Capture};
    auto output = process::run(command, time_limit, manager.shutdown.get());
    if (!output) {
        return std::unexpected(std::move(output.error()).context("running `keelbay-v2-agent register`"));
    }
    // Cancellation is checked before the timeout, so a stop is reported as a stop even when the
    // time limit has also run out.
    if (output->cancelled) return fail("node registration was ended: the services are being stopped");
    if (output->timed_out) {
        return failf("node registration did not finish within {}s and was stopped",
                     std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
    }
    if (!output->status.success()) {
        auto error_text = std::string(trim_ascii(process::lossy_utf8(output->stderr_text)));
        return failf("node registration failed ({}): {}", output->status.to_string(),
                     error_text.empty() ? "no output" : error_text);
    }
    // A zero exit status is not trusted on its own. A config that is missing, incomplete or still
    // paired with another hub fails here.
    if (auto registered = agent_config_hub(config_path); !registered || !same_hub_url(*registered, hub)) {
        return failf("`register` reported success but {} has no usable node config", config_path.string());
    }
    logger()->info("node agent paired (config {})", config_path.string());
    return {};
}

Result<void> start_node_services(SidecarManagerSlot* slot, const PendingPairingCodeTaker& take_pending_code,
                                 std::chrono::milliseconds register_time_limit) {
    return with_installed_manager(slot, [&](SidecarManager& manager) -> Result<void> {
        if (auto paired = pair_node_agent(manager, take_pending_code, register_time_limit); paired) {
            add_and_spawn_sidecar(manager, SidecarKind::NodeAgent);
        } else {
            auto detail = paired.error().full_text();
            logger()->error("node agent not started — {}", detail);
            // A pairing failure still leaves a NotStarted entry that carries the reason, so health
            // shows why the agent is absent.
            manager.sidecars.push_back(share_sidecar(
                Sidecar{.kind = SidecarKind::NodeAgent, .state = SidecarState::NotStarted, .detail = detail}));
        }
        // Tailscaled and Syncthing start whether or not the agent paired. Health is emitted once,
        // after all three entries exist.
        add_and_spawn_sidecar(manager, SidecarKind::Tailscaled);
        add_and_spawn_sidecar(manager, SidecarKind::Syncthing);
        emit_sidecar_health(manager.emit, manager.sidecars);
        return {};
    });
}

}  // namespace ostrel::sidecars
