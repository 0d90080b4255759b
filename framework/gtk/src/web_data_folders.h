#pragma once
// Where the web engine keeps what pages store (local storage, cookies, caches): under the user's data and cache
// folders, which it takes as text. A folder whose name is not UTF-8 does not survive that: the engine would write
// to a relative folder, in whatever folder the application was started from. Such a folder is not used.

#include <string_view>

namespace ostrel::framework::gtk {

// Whether the engine can keep its data under `folder`: an absolute path that is UTF-8 throughout.
bool usable_web_data_folder(std::string_view folder);

}  // namespace ostrel::framework::gtk
