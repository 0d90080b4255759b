#include "boot/hub_probes.h"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/http_status.h"
#include "build_stamp.h"
#include "framework/runtime.h"

namespace ostrel {
namespace {

// A hub's answers are a few dozen bytes; a larger body is not one of ours and is not held in memory.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// The URL of a hub endpoint: the base without its trailing slashes, then the path. The base is not checked:
// a bad one fails when the request is sent.
std::string endpoint_url(std::string_view base, std::string_view path) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}{}", base, path);
}

// Fetches `url` and reads its body with `read`. A body that cannot be read or understood is reported as
// "URL did not return WHAT (reason)".
template <typename Record, typename Reader>
std::expected<Record, std::string> fetch_record(const std::string& url, std::chrono::milliseconds timeout, Reader read,
                                                std::string_view what) {
    // A fresh client per call; a total time-out and nothing else of our own (no separate connect limit).
    const HttpClient client(HttpClientOptions{
        .timeout = timeout,
        .connect_timeout = std::chrono::milliseconds::zero(),
        .user_agent = {},
        .max_body_bytes = kMaxAnswerBytes,
    });
    auto response = client.get_detailed(url);
    if (!response) {
        HttpFailure& failure = response.error();
        if (failure.stage == HttpFailureStage::Sending) {
            return std::unexpected(fmt::format("could not reach {} ({})", url, failure.error.full_text()));
        }
        // The head arrived: an error status is reported as such even when its body then failed.
        if (failure.status < 200 || failure.status > 299) {
            return std::unexpected(fmt::format("{} answered {}", url, status_text(failure.status)));
        }
        return std::unexpected(fmt::format("{} did not return {} ({})", url, what, failure.error.full_text()));
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(fmt::format("{} answered {}", url, status_text(response->status)));
    }
    auto record = read(response->body);
    if (!record)
        return std::unexpected(fmt::format("{} did not return {} ({})", url, what, record.error().full_text()));
    return std::move(*record);
}

constexpr std::string_view kUnknownCommit = "unknown";

}  // namespace

std::string_view build_commit_stamp() {
    const std::string_view stamp = build::kCommit;
    return stamp.empty() ? kUnknownCommit : stamp;
}

asio::awaitable<std::expected<HubHealth, std::string>> probe_hub_health(std::string base,
                                                                        std::chrono::milliseconds timeout) {
    // The request blocks its thread, so it runs on the blocking pool.
    auto request = [url = endpoint_url(base, "/api/health"), timeout] {
        return fetch_record<HubHealth>(url, timeout, read_hub_health, "Ostrel health JSON");
    };
    co_return co_await framework::Runtime::shared().run_blocking(std::move(request));
}

asio::awaitable<BuildCheck> check_hub_build(std::string base, std::chrono::milliseconds timeout) {
    co_return co_await check_hub_build_against(std::string(build_commit_stamp()), std::move(base), timeout);
}

asio::awaitable<BuildCheck> check_hub_build_against(std::string app_commit, std::string base,
                                                    std::chrono::milliseconds timeout) {
    if (app_commit.empty() || app_commit == kUnknownCommit) {
        co_return BuildCheck{BuildCheck::Inconclusive{"this build carries no commit stamp (local/dev build)"}};
    }
    auto request = [url = endpoint_url(base, "/api/version"), timeout] {
        return fetch_record<HubBuild>(url, timeout, read_hub_build, "build metadata");
    };
    auto hub = co_await framework::Runtime::shared().run_blocking(std::move(request));
    if (!hub) co_return BuildCheck{BuildCheck::Inconclusive{std::move(hub.error())}};
    if (hub->commit.empty() || hub->commit == kUnknownCommit) {
        co_return BuildCheck{BuildCheck::Inconclusive{fmt::format("the hub at {} reports an unknown commit", base)}};
    }
    if (hub->commit == app_commit) co_return BuildCheck{BuildCheck::Same{}};
    co_return BuildCheck{BuildCheck::Mismatch{
        .app_commit = std::move(app_commit),
        .hub_commit = std::move(hub->commit),
        .hub_branch = std::move(hub->branch),
        .hub_url = std::move(base),
    }};
}

}  // namespace ostrel
