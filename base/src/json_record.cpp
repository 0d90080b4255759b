/*
 * Holds JSON as a tagged Value and parses text through nlohmann's event interface, keeping object
 * members in order and duplicate keys as separate members. parse rejects a byte-order mark and NUL
 * bytes, then feeds the text to ValueBuilder. ValueBuilder stacks open containers and attaches
 * each finished value to its parent. The factories set the kind tag and its matching field.
 * Equality treats signed and unsigned integers of the same value as equal. The read_ helpers check
 * the kind and turn a mismatch into an error naming both types.
 */
#include "base/json_record.h"

#include <nlohmann/json.hpp>

namespace ostrel::json {

// Each factory starts from a default Value and sets only the tag and the one field that tag reads.
Value Value::boolean(bool value) {
    Value result;
    result.kind_ = Kind::Boolean;
    result.boolean_ = value;
    return result;
}

Value Value::integer(std::int64_t value) {
    Value result;
    result.kind_ = Kind::Integer;
    result.integer_ = value;
    return result;
}

Value Value::unsigned_integer(std::uint64_t value) {
    Value result;
    result.kind_ = Kind::Unsigned;
    result.unsigned_ = value;
    return result;
}

Value Value::number(double value) {
    Value result;
    result.kind_ = Kind::Float;
    result.float_ = value;
    return result;
}

Value Value::string(std::string value) {
    Value result;
    result.kind_ = Kind::String;
    result.string_ = std::move(value);
    return result;
}

Value Value::array(std::vector<Value> items) {
    Value result;
    result.kind_ = Kind::Array;
    result.items_ = std::move(items);
    return result;
}

Value Value::object(std::vector<Member> members) {
    Value result;
    result.kind_ = Kind::Object;
    result.members_ = std::move(members);
    return result;
}

bool operator==(const Value& left, const Value& right) {
    // Integers compare by value, whichever of the two integer kinds holds them.
    auto is_integer = [](Kind kind) { return kind == Kind::Integer || kind == Kind::Unsigned; };
    if (is_integer(left.kind_) && is_integer(right.kind_) && left.kind_ != right.kind_) {
        const Value& signed_one = left.kind_ == Kind::Integer ? left : right;
        const Value& unsigned_one = left.kind_ == Kind::Integer ? right : left;
        // Integer 5 equals Unsigned 5, but a negative Integer never equals any Unsigned: the sign
        // check stops -1 from wrapping to 2^64-1.
        return signed_one.integer_ >= 0 && static_cast<std::uint64_t>(signed_one.integer_) == unsigned_one.unsigned_;
    }
    if (left.kind_ != right.kind_) return false;
    switch (left.kind_) {
        case Kind::Null:
            return true;
        case Kind::Boolean:
            return left.boolean_ == right.boolean_;
        case Kind::Integer:
            return left.integer_ == right.integer_;
        case Kind::Unsigned:
            return left.unsigned_ == right.unsigned_;
        case Kind::Float:
            // Plain double comparison: a NaN never equals itself, and Float 1.0 differs from
            // Integer 1 because their kinds differ.
            return left.float_ == right.float_;
        case Kind::String:
            return left.string_ == right.string_;
        case Kind::Array:
            // Arrays compare element by element in order, recursing through this operator.
            return left.items_ == right.items_;
        case Kind::Object:
            return left.members_ == right.members_;
    }
    // Reached only for a kind outside the enumerators.
    return false;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return "boolean";
        case Kind::Integer:
        case Kind::Unsigned:
            // Both integer kinds share one name, so error messages never show the signed/unsigned
            // split.
            return "integer";
        case Kind::Float:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "value";
}

namespace {

// Builds a Value from nlohmann's event stream. Its own DOM would merge duplicate keys; the events keep them.
class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Each event returns true to go on; a false return stops nlohmann's parse.
    bool null() override { return add(Value::null()); }
    bool boolean(bool value) override { return add(Value::boolean(value)); }
    // nlohmann reports "-0" as a signed integer; it is the same number as "0".
    bool number_integer(number_integer_t value) override {
        // Only negatives stay Integer. "5" and "-0" both become Unsigned (5 and 0), so each
        // non-negative integer has one form.
        return add(value < 0 ? Value::integer(value) : Value::unsigned_integer(static_cast<std::uint64_t>(value)));
    }
    bool number_unsigned(number_unsigned_t value) override { return add(Value::unsigned_integer(value)); }
    // The number's source text is dropped; only the double is kept.
    bool number_float(number_float_t value, const string_t&) override { return add(Value::number(value)); }
    bool string(string_t& value) override { return add(Value::string(std::move(value))); }
    bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }
    bool start_object(std::size_t) override { return open(Value::object()); }
    // The key waits in the innermost container's slot until the next add consumes it. nlohmann
    // sends keys only inside objects, so the slot exists.
    bool key(string_t& key) override {
        pending_keys_.back() = std::move(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }
    // fail_with keeps the first message if one was already stored.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        return fail_with(error.what());
    }

    // A false parse, a stored error or a missing root each becomes a failure; a stored message
    // wins over the generic "invalid JSON".
    Result<Value> finish(bool parsed) {
        if (!parsed || !error_.empty() || !root_) {
            return fail(error_.empty() ? std::string("invalid JSON") : error_);
        }
        return std::move(*root_);
    }

private:
    bool fail_with(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    bool open(Value container) {
        // kMaxDepth caps how many containers can be open at once, so very deep nesting fails with
        // a message.
        if (open_.size() >= kMaxDepth) {
            return fail_with(fmt::format("nesting deeper than {} levels", kMaxDepth));
        }
        open_.push_back(std::move(container));
        // pending_keys_ grows in step with open_, so each container has its own key slot and an
        // inner object's key cannot overwrite its parent's.
        pending_keys_.emplace_back();
        return true;
    }

    bool close() {
        // The container and its key slot are popped before add, so add attaches it to the parent
        // using the parent's pending key, or makes it the root.
        Value done = std::move(open_.back());
        open_.pop_back();
        pending_keys_.pop_back();
        return add(std::move(done));
    }

    // Strict parsing allows one top-level value, so the root is set once. In an object the pending
    // key is moved out, so a duplicate key becomes a separate member, not an overwrite.
    bool add(Value value) {
        if (open_.empty()) {
            root_ = std::move(value);
        } else if (open_.back().kind() == Kind::Array) {
            open_.back().items().push_back(std::move(value));
        } else {
            open_.back().members().push_back(Member{std::move(pending_keys_.back()), std::move(value)});
        }
        return true;
    }

    // Containers still being filled, innermost last.
    std::vector<Value> open_;
    std::vector<std::string> pending_keys_;
    // Empty until the top-level value has completed.
    std::optional<Value> root_;
    // First error reported; empty means none.
    std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    // nlohmann skips a leading byte-order mark; a record file that starts with one is malformed here.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("invalid JSON: the text starts with a byte-order mark");
    }
    // nlohmann's lexer takes a NUL byte for the end of input, which would accept "[1]\0anything". JSON text never
    // holds a raw NUL (not even inside a string), so any NUL is an error.
    if (text.find('\0') != std::string_view::npos) {
        return fail("invalid JSON: the text holds a NUL byte");
    }
    // The lexer checks UTF-8 inside strings, and any byte >= 0x80 outside a string is a syntax error, so a
    // successful parse implies valid UTF-8. Strict mode rejects anything but whitespace after the value.
    ValueBuilder builder;
    bool parsed = false;
    try {
        // Exceptions from nlohmann become failures here; its boolean result goes on to finish.
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                           /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& error) {
        return failf("invalid JSON: {}", error.what());
    }
    return builder.finish(parsed);
}

Result<std::string> read_string(const Value& value) {
    if (value.kind() != Kind::String) {
        // For example: "invalid type: integer, expected a string".
        return failf("invalid type: {}, expected a string", kind_name(value.kind()));
    }
    return value.as_string();
}

Result<bool> read_bool(const Value& value) {
    if (value.kind() != Kind::Boolean) {
        return failf("invalid type: {}, expected a boolean", kind_name(value.kind()));
    }
    return value.as_bool();
}

// Any of the three numeric kinds becomes a double; integers above 2^53 can lose precision in the
// cast.
Result<double> read_number(const Value& value) {
    switch (value.kind()) {
        case Kind::Integer:
            return static_cast<double>(value.as_integer());
        case Kind::Unsigned:
            return static_cast<double>(value.as_unsigned());
        case Kind::Float:
            return value.as_float();
        default:
            return failf("invalid type: {}, expected a number", kind_name(value.kind()));
    }
}

}  // namespace ostrel::json
