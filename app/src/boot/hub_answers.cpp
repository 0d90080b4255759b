/*
 * Reads the hub's health and build answers from JSON text into HubHealth and HubBuild through one
 * generic reader, driven by a table of fields for each record. Each HubField pairs a key with a
 * function that writes one member through a member pointer; text_field and flag_field build these
 * for string and bool members. read_hub_record parses the body, then maps array positions or
 * object keys onto the table, adding the field's name as context to any value error.
 */
#include "boot/hub_answers.h"

#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.h"

namespace ostrel {
namespace {

// One field of a hub record: its key and how a present value is read into the record.
template <typename Record>
struct HubField {
    std::string_view name;
    std::function<Result<void>(const json::Value&, Record&)> read;
};

template <typename Record>
HubField<Record> text_field(std::string_view name, std::string Record::*member) {
    return {name, [member](const json::Value& value, Record& record) -> Result<void> {
                record.*member = TRY(json::read_string(value));
                return {};
            }};
}

template <typename Record>
HubField<Record> flag_field(std::string_view name, bool Record::*member) {
    return {name, [member](const json::Value& value, Record& record) -> Result<void> {
                record.*member = TRY(json::read_bool(value));
                return {};
            }};
}

// Table order is array order: [true, "hub", "1.2"] sets ok, service and version in turn.
const std::array<HubField<HubHealth>, 3> kHealthFields = {
    flag_field("ok", &HubHealth::ok),
    text_field("service", &HubHealth::service),
    text_field("version", &HubHealth::version),
};

const std::array<HubField<HubBuild>, 2> kBuildFields = {
    text_field("commit", &HubBuild::commit),
    text_field("branch", &HubBuild::branch),
};

template <typename Record>
Result<void> read_field(const HubField<Record>& field, const json::Value& value, Record& record) {
    if (auto read = field.read(value, record); !read) {
        return fail(std::move(read.error()).context(fmt::format("field `{}`", field.name)));
    }
    return {};
}

// The rules of both answers (see the header).
template <typename Record, std::size_t N>
Result<Record> read_hub_record(std::string_view body, const std::array<HubField<Record>, N>& fields,
                               std::string_view record_name) {
    const json::Value value = TRY(json::parse(body));
    Record record{};
    if (value.kind() == json::Kind::Array) {
        // A longer array is refused, while a shorter one leaves trailing fields at their defaults;
        // for HubBuild, ["abc"] sets commit only and branch stays empty.
        if (value.items().size() > N) {
            return failf("invalid length {}, expected {} with at most {} elements", value.items().size(), record_name,
                         N);
        }
        for (std::size_t i = 0; i < value.items().size(); ++i) {
            TRY((read_field<Record>(fields[i], value.items()[i], record)));
        }
        return record;
    }
    if (value.kind() != json::Kind::Object) {
        return failf("invalid type: {}, expected {}", json::kind_name(value.kind()), record_name);
    }
    // seen marks each known key, so a second occurrence fails even when its value would read
    // cleanly.
    std::array<bool, N> seen{};
    for (const json::Member& member : value.members()) {
        for (std::size_t i = 0; i < N; ++i) {
            // Keys match only by exact comparison; a member that matches no field is skipped
            // without its value being read.
            if (fields[i].name != member.key) continue;
            if (seen[i]) return failf("duplicate field `{}`", member.key);
            seen[i] = true;
            TRY((read_field<Record>(fields[i], member.value, record)));
            break;
        }
    }
    return record;
}

}  // namespace

Result<HubHealth> read_hub_health(std::string_view body) {
    // The record name is what the length and type errors say was expected.
    return read_hub_record(body, kHealthFields, "struct HubHealth");
}

Result<HubBuild> read_hub_build(std::string_view body) {
    return read_hub_record(body, kBuildFields, "struct HubBuild");
}

}  // namespace ostrel
