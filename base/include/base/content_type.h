#pragma once
// The content type a web client expects for a file, from its name's extension. Shared by everything that serves
// the front-end's files (the embedded table and the hub's static folder), so they answer alike.

#include <string_view>

namespace ostrel {

// `path` may be a file name or a path with "/" separators; only the last name's extension counts, in any case.
// Unknown or missing extensions give "application/octet-stream".
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace ostrel
