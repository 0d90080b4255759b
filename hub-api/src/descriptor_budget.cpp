/*
 * Sizes the connection caps from the soft open-file limit, which raise_open_file_limit lifts as
 * far as the hard limit.
 */
#include "descriptor_budget.h"

#include <algorithm>

#include <sys/resource.h>

namespace ostrel::hub {

ConnectionCaps connection_caps(std::uint64_t open_files_allowed, ConnectionCaps wanted) {
    std::uint64_t spare = open_files_allowed > kReservedDescriptors ? open_files_allowed - kReservedDescriptors : 0;
    // Example: a limit of 1024 leaves 896 after the reserve, so at most 448 connections.
    auto total = static_cast<std::size_t>(std::min<std::uint64_t>(wanted.total, spare / 2));
    total = std::max<std::size_t>(total, 1);
    return ConnectionCaps{total, std::clamp<std::size_t>(wanted.per_address, 1, total)};
}

std::uint64_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;  // the usual default, to be safe
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // If raising fails, the unraised limit is kept and returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // An unlimited soft limit reads as UINT64_MAX, so connection_caps keeps the wanted caps.
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace ostrel::hub
