// The reader of a hub's answers: nothing crashes, and a record that reads back is read the same from its object
// form and from its array form, written afresh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "boot/hub_answers.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_health(std::string_view text) {
    const auto health = ostrel::read_hub_health(text);
    if (!health) return;
    const nlohmann::ordered_json object = {
        {"version", health->version}, {"service", health->service}, {"ok", health->ok}};
    const nlohmann::json array = nlohmann::json::array({health->ok, health->service, health->version});
    require(ostrel::read_hub_health(object.dump()).value() == *health);
    require(ostrel::read_hub_health(array.dump()).value() == *health);
}

void check_build(std::string_view text) {
    const auto build = ostrel::read_hub_build(text);
    if (!build) return;
    const nlohmann::ordered_json object = {{"branch", build->branch}, {"commit", build->commit}};
    const nlohmann::json array = nlohmann::json::array({build->commit, build->branch});
    require(ostrel::read_hub_build(object.dump()).value() == *build);
    require(ostrel::read_hub_build(array.dump()).value() == *build);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_health(text);
    check_build(text);
    return 0;
}
