/*
 * Accepts a web data folder only if it is absolute and UTF-8 throughout.
 */
#include "web_data_folders.h"

#include "base/process.h"

namespace ostrel::framework::gtk {

bool usable_web_data_folder(std::string_view folder) {
    return folder.starts_with('/') && process::is_valid_utf8(folder);
}

}  // namespace ostrel::framework::gtk
