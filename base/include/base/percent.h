#pragma once
// Percent-encoding of a value placed in a URL query.

#include <string>
#include <string_view>

namespace ostrel {

// Byte by byte over the UTF-8 text: ASCII letters, digits and "-", ".", "_", "~" stay; every other byte (a space
// and each byte of a multi-byte character included) becomes "%" and two upper-case hex digits.
std::string percent_encode_query_value(std::string_view text);

}  // namespace ostrel
