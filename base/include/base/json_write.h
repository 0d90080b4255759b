#pragma once
// JSON text from a json::Value, keys in the order the value holds them.
//
// Strings escape only what JSON requires: '"' and '\\', \b \t \n \f \r, and other characters below 0x20 as \u00xx
// with lower-case hex digits; everything else (DEL and non-ASCII included) is written as its UTF-8 bytes.
// Numbers with a fraction or exponent are written in the shortest form that reads back to the same double, and a
// whole number keeps one decimal place (24.0). Neither form ends with a line break.

#include <string>
#include <string_view>

#include "base/json_record.h"

namespace ostrel::json {

// No whitespace at all: {"a":1,"b":[true,null]}
std::string write_compact(const Value& value);

// Two spaces per level, one key or item per line, ": " after keys; empty containers as {} and [].
std::string write_pretty(const Value& value);

// Appends a quoted, escaped string.
void append_string(std::string& out, std::string_view text);

// The number form described above. JSON has no NaN or infinity: those are written as null.
std::string format_double(double value);

}  // namespace ostrel::json
