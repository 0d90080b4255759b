// role.json reader: nothing crashes, and whatever reads back as a record re-writes to a file that reads back as
// the same record and re-writes to the same bytes. Any JSON that parses also survives the compact writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_record.h"
#include "base/json_write.h"
#include "records/role_store.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

void check_json_round_trip(std::string_view text) {
    auto value = ostrel::json::parse(text);
    if (!value) return;
    std::string compact = ostrel::json::write_compact(*value);
    auto again = ostrel::json::parse(compact);
    require(again.has_value());
    require(*again == *value);
    require(ostrel::json::write_compact(*again) == compact);
    require(ostrel::json::parse(ostrel::json::write_pretty(*value)).value() == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_json_round_trip(text);

    auto config = ostrel::parse_role_config(text);
    if (!config) return 0;
    std::string written = ostrel::format_role_config(*config);
    auto reread = ostrel::parse_role_config(written);
    require(reread.has_value());
    require(*reread == *config);
    require(ostrel::format_role_config(*reread) == written);
    return 0;
}
