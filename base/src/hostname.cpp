/*
 * Reads the machine's host name, fails on a system error or an empty name, and converts the bytes
 * through process::lossy_utf8.
 */
#include "base/hostname.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/process.h"

namespace ostrel {

Result<std::string> host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The buffer is zeroed and gethostname gets one byte less than its size, so the text stays
    // NUL-terminated even when the name is cut short.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return fail(ChainedError::from_errno(errno).context("cannot read the host name"));
    }
    if (buffer[0] == '\0') {
        return fail("cannot read the host name: it is empty");
    }
    return process::lossy_utf8(buffer);
}

}  // namespace ostrel
