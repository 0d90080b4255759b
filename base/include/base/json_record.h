#pragma once
// Strict JSON reading for records kept in files and received from peers.
//
// Generic JSON libraries forgive too much for these files: they merge duplicate keys, read 8000.0 as an integer and
// skip a byte-order mark. Here the text is parsed into a Value that keeps every key (duplicates included, in file
// order) and tells integers from fractions, and each record type describes its fields once; read_record then
// applies the same rules to every record:
//   - as an object: keys in any order, unknown keys skipped, a known key twice is an error;
//   - or as an array of exactly one value per field, in field order;
//   - exact types: integers are range-checked and never taken from a fraction, strings must be strings;
//   - optional fields accept null or a missing key.
//
//   const std::vector<json::Field<Point>> kPointFields = {
//       json::required("x", &Point::x, json::read_number),
//       json::optional("label", &Point::label, json::read_string),
//   };
//   Result<Point> point = json::parse_record(text, kPointFields);

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::json {

enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

struct Member;

// One JSON value. Integers that fit 64 bits stay integers (Integer for negative ones as parsed, Unsigned for the
// others); everything with a fraction or exponent, and integers too large for 64 bits, are Float.
class Value {
public:
    // Defined below, once Member is complete.
    Value();
    ~Value();
    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;

    static Value null() { return Value(); }
    static Value boolean(bool value);
    static Value integer(std::int64_t value);
    static Value unsigned_integer(std::uint64_t value);
    static Value number(double value);
    static Value string(std::string value);
    static Value array();
    static Value array(std::vector<Value> items);
    static Value object();
    static Value object(std::vector<Member> members);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }
    [[nodiscard]] bool is_number() const {
        return kind_ == Kind::Integer || kind_ == Kind::Unsigned || kind_ == Kind::Float;
    }

    // Each accessor requires the matching kind.
    [[nodiscard]] bool as_bool() const { return boolean_; }
    [[nodiscard]] std::int64_t as_integer() const { return integer_; }
    [[nodiscard]] std::uint64_t as_unsigned() const { return unsigned_; }
    [[nodiscard]] double as_float() const { return float_; }
    [[nodiscard]] const std::string& as_string() const { return string_; }
    [[nodiscard]] const std::vector<Value>& items() const { return items_; }
    [[nodiscard]] std::vector<Value>& items() { return items_; }
    [[nodiscard]] const std::vector<Member>& members() const { return members_; }
    [[nodiscard]] std::vector<Member>& members() { return members_; }

    friend bool operator==(const Value&, const Value&);

private:
    Kind kind_ = Kind::Null;
    bool boolean_ = false;
    std::int64_t integer_ = 0;
    std::uint64_t unsigned_ = 0;
    double float_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<Member> members_;
};

struct Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value Value::array() {
    return array(std::vector<Value>{});
}
inline Value Value::object() {
    return object(std::vector<Member>{});
}

// "null", "boolean", "integer", "number", "string", "array" or "object", for error texts.
std::string_view kind_name(Kind kind);

// Containers nested deeper than this are refused, which keeps every walk over a parsed value shallow.
inline constexpr std::size_t kMaxDepth = 128;

// Parses a whole text: valid UTF-8 without a byte-order mark, one value, and only space, tab, CR and LF around it.
Result<Value> parse(std::string_view text);

// ---- Type readers: Result<T>(const Value&) ----

Result<std::string> read_string(const Value& value);
Result<bool> read_bool(const Value& value);
// Any JSON number, integer or fraction.
Result<double> read_number(const Value& value);

// An integer (never a fraction, even 8000.0) within T's range.
template <std::integral T>
Result<T> read_integer(const Value& value) {
    if (value.kind() == Kind::Unsigned) {
        if (std::in_range<T>(value.as_unsigned())) return static_cast<T>(value.as_unsigned());
        return failf("invalid value: integer {} out of range", value.as_unsigned());
    }
    if (value.kind() == Kind::Integer) {
        if (std::in_range<T>(value.as_integer())) return static_cast<T>(value.as_integer());
        return failf("invalid value: integer {} out of range", value.as_integer());
    }
    return failf("invalid type: {}, expected an integer", kind_name(value.kind()));
}

// ---- Record descriptions ----

enum class Presence {
    Required,   // must be present (null only if the field's reader accepts it)
    Optional,   // std::optional member: a missing key or null leaves it empty
    Defaulted,  // a missing key keeps the member's default; a present value must read
};

template <typename Record>
struct Field {
    std::string_view name;
    Presence presence;
    // Reads a present value into its member; not called for null on an Optional field.
    std::function<Result<void>(const Value&, Record&)> read;
};

template <typename Record, typename T, typename Reader>
Field<Record> required(std::string_view name, T Record::*member, Reader reader) {
    return {name, Presence::Required, [member, reader](const Value& value, Record& record) -> Result<void> {
                record.*member = TRY(reader(value));
                return {};
            }};
}

template <typename Record, typename T, typename Reader>
Field<Record> optional(std::string_view name, std::optional<T> Record::*member, Reader reader) {
    return {name, Presence::Optional, [member, reader](const Value& value, Record& record) -> Result<void> {
                record.*member = TRY(reader(value));
                return {};
            }};
}

template <typename Record, typename T, typename Reader>
Field<Record> defaulted(std::string_view name, T Record::*member, Reader reader) {
    return {name, Presence::Defaulted, [member, reader](const Value& value, Record& record) -> Result<void> {
                record.*member = TRY(reader(value));
                return {};
            }};
}

namespace detail {

template <typename Record>
Result<void> read_field(const Field<Record>& field, const Value& value, Record& record) {
    if (field.presence == Presence::Optional && value.is_null()) {
        return {};
    }
    auto read = field.read(value, record);
    if (!read) {
        return fail(std::move(read.error()).context(fmt::format("field `{}`", field.name)));
    }
    return {};
}

}  // namespace detail

// Reads a record from an object or from an array of one value per field (see the top of this file).
template <typename Record>
Result<Record> read_record(const Value& value, std::span<const Field<Record>> fields) {
    Record record{};
    if (value.kind() == Kind::Array) {
        if (value.items().size() != fields.size()) {
            return failf("invalid length {}, expected an array of {} values", value.items().size(), fields.size());
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            TRY(detail::read_field(fields[i], value.items()[i], record));
        }
        return record;
    }
    if (value.kind() != Kind::Object) {
        return failf("invalid type: {}, expected an object", kind_name(value.kind()));
    }
    std::vector<bool> seen(fields.size(), false);
    for (const Member& member : value.members()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != member.key) continue;
            if (seen[i]) {
                return failf("duplicate field `{}`", member.key);
            }
            seen[i] = true;
            TRY(detail::read_field(fields[i], member.value, record));
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].presence == Presence::Required) {
            return failf("missing field `{}`", fields[i].name);
        }
    }
    return record;
}

template <typename Record>
Result<Record> read_record(const Value& value, const std::vector<Field<Record>>& fields) {
    return read_record(value, std::span<const Field<Record>>(fields));
}

// A reader for a nested record, for use in another record's fields or in read_map.
template <typename Record>
auto record_reader(const std::vector<Field<Record>>& fields) {
    return [&fields](const Value& value) { return read_record<Record>(value, fields); };
}

// Parses a text that holds exactly one record.
template <typename Record>
Result<Record> parse_record(std::string_view text, const std::vector<Field<Record>>& fields) {
    Value value = TRY(parse(text));
    return read_record<Record>(value, fields);
}

// Reads an object whose values all have one type. Every value must read; when a key occurs twice the later
// value wins.
template <typename Reader>
auto read_map(const Value& value, Reader reader)
    -> Result<std::unordered_map<std::string, typename decltype(reader(value))::value_type>> {
    using T = typename decltype(reader(value))::value_type;
    if (value.kind() != Kind::Object) {
        return failf("invalid type: {}, expected an object", kind_name(value.kind()));
    }
    std::unordered_map<std::string, T> map;
    for (const Member& member : value.members()) {
        auto entry = reader(member.value);
        if (!entry) {
            return fail(std::move(entry.error()).context(fmt::format("entry `{}`", member.key)));
        }
        map.insert_or_assign(member.key, std::move(*entry));
    }
    return map;
}

}  // namespace ostrel::json
