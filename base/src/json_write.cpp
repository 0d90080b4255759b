/*
 * Writes a Value back to JSON text, either compact or pretty with two-space indents, recursing
 * through arrays and objects in stored order. append_value dispatches on the kind. The container
 * writers add commas and, when indenting, a newline and a depth-based indent before each element
 * and before the closing bracket. append_string escapes quotes, backslashes and control bytes and
 * passes other bytes through. format_double writes the shortest round-tripping digits as a plain
 * decimal or in exponent form, and non-finite values as null.
 */
#include "base/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ostrel::json {
namespace {

// Declared ahead because it and the container writers call each other.
void append_value(std::string& out, const Value& value, int indent_width, int depth);

void append_newline_and_indent(std::string& out, int indent_width, int depth) {
    // Width 0 means compact output: no newlines and no indent.
    if (indent_width == 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent_width) * static_cast<std::size_t>(depth), ' ');
}

void append_array(std::string& out, const Value& value, int indent_width, int depth) {
    // Empty containers stay "[]" with no inner line break, even when pretty.
    if (value.items().empty()) {
        out += "[]";
        return;
    }
    out += '[';
    bool first = true;
    for (const Value& item : value.items()) {
        if (!first) out += ',';
        first = false;
        append_newline_and_indent(out, indent_width, depth + 1);
        append_value(out, item, indent_width, depth + 1);
    }
    // The closing bracket returns to the parent's depth: width 2, depth 0 gives "[\n  1,\n  2\n]".
    append_newline_and_indent(out, indent_width, depth);
    out += ']';
}

void append_object(std::string& out, const Value& value, int indent_width, int depth) {
    if (value.members().empty()) {
        out += "{}";
        return;
    }
    out += '{';
    bool first = true;
    for (const Member& member : value.members()) {
        if (!first) out += ',';
        first = false;
        append_newline_and_indent(out, indent_width, depth + 1);
        // Keys go through the same escaping as string values, and duplicate keys are written as
        // stored.
        append_string(out, member.key);
        out += indent_width == 0 ? ":" : ": ";
        append_value(out, member.value, indent_width, depth + 1);
    }
    append_newline_and_indent(out, indent_width, depth);
    out += '}';
}

void append_value(std::string& out, const Value& value, int indent_width, int depth) {
    switch (value.kind()) {
        case Kind::Null:
            out += "null";
            break;
        case Kind::Boolean:
            out += value.as_bool() ? "true" : "false";
            break;
        case Kind::Integer:
            out += fmt::format("{}", value.as_integer());
            break;
        case Kind::Unsigned:
            out += fmt::format("{}", value.as_unsigned());
            break;
        case Kind::Float:
            out += format_double(value.as_float());
            break;
        case Kind::String:
            append_string(out, value.as_string());
            break;
        case Kind::Array:
            append_array(out, value, indent_width, depth);
            break;
        case Kind::Object:
            append_object(out, value, indent_width, depth);
            break;
    }
}

}  // namespace

std::string write_compact(const Value& value) {
    std::string out;
    append_value(out, value, 0, 0);
    return out;
}

std::string write_pretty(const Value& value) {
    std::string out;
    append_value(out, value, 2, 0);
    return out;
}

// Bytes at or above 0x80 pass through untouched, so UTF-8 text is written as it is.
void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string format_double(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    // to_chars in scientific form gives the shortest digits that read back exactly; lay them out as a plain
    // decimal when the exponent is moderate and in exponent form otherwise.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, error == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0);
    std::string out;
    // The sign is kept apart so that the digit layout below works on a positive mantissa: -0.0
    // comes out as "-0.0".
    if (scientific.starts_with('-')) {
        out += '-';
        scientific.remove_prefix(1);
    }
    std::size_t e_at = scientific.find('e');
    std::string digits;
    // Dropping the dot from the mantissa leaves the significant digits: "1.2345e+02" gives "12345"
    // and exponent 2.
    for (char c : scientific.substr(0, e_at)) {
        if (c != '.') digits += c;
    }
    int exponent = std::atoi(std::string(scientific.substr(e_at + 1)).c_str());
    if (digits == "0") {
        return out + "0.0";
    }
    // The value is 0.DIGITS x 10^point: `point` digits stand before the decimal point.
    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;
    // A whole number up to 16 digits is padded with zeros: "1e+03" gives digits "1", point 4, so
    // "1000.0".
    if (length <= point && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (0 < point && point <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (-5 < point && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", exponent);
    }
    return out;
}

}  // namespace ostrel::json
