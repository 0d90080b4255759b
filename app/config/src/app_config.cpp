#include <cstdio>
#include <cstdlib>
#include <utility>

#include "builtin_version.h"

namespace ostrel {

SemVer parse_builtin_version(std::string_view text) {
    auto version = parse_semver(text);
    if (!version) {
        // The process aborts either way; a standard error that cannot be written leaves nothing else to try.
        (void)std::fprintf(stderr, "the compiled-in version \"%.*s\" is not a semantic version: %s\n",
                           static_cast<int>(text.size()), text.data(), version.error().full_text().c_str());
        std::abort();
    }
    return *std::move(version);
}

}  // namespace ostrel
