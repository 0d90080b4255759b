// Runs one hub probe and prints its outcome as one JSON line:
//   hub_probe health BASE   {"ok":…,"service":…,"version":…} or {"error":"…"}
//   hub_probe build BASE    {"result":"same"}, {"result":"mismatch",…} or {"result":"inconclusive","reason":…}
// It is how the probes are checked from outside the application.

#include <iostream>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "boot/hub_probes.h"
#include "framework/runtime.h"

namespace {

nlohmann::ordered_json health(const std::string& base) {
    auto result = ostrel::framework::Runtime::shared().block_on(ostrel::probe_hub_health(base));
    if (!result) return {{"error", result.error()}};
    return {{"ok", result->ok}, {"service", result->service}, {"version", result->version}};
}

struct BuildJson {
    nlohmann::ordered_json operator()(const ostrel::BuildCheck::Same&) const { return {{"result", "same"}}; }
    nlohmann::ordered_json operator()(const ostrel::BuildCheck::Mismatch& mismatch) const {
        return {{"result", "mismatch"},
                {"app_commit", mismatch.app_commit},
                {"hub_commit", mismatch.hub_commit},
                {"hub_branch", mismatch.hub_branch},
                {"hub_url", mismatch.hub_url}};
    }
    nlohmann::ordered_json operator()(const ostrel::BuildCheck::Inconclusive& inconclusive) const {
        return {{"result", "inconclusive"}, {"reason", inconclusive.reason}};
    }
};

nlohmann::ordered_json build(const std::string& base) {
    const auto check = ostrel::framework::Runtime::shared().block_on(ostrel::check_hub_build(base));
    return std::visit(BuildJson{}, check.value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string_view(argv[1]) != "health" && std::string_view(argv[1]) != "build")) {
        std::cerr << "usage: hub_probe health|build BASE\n";
        return 2;
    }
    const std::string base = argv[2];
    const auto out = std::string_view(argv[1]) == "health" ? health(base) : build(base);
    // A hub's texts need not be valid UTF-8; print them with U+FFFD rather than fail.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
}
