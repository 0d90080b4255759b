/*
 * Builds libarchive disk writers and runs unpacking work inside a given folder.
 * make_staging_writer sets options that keep permissions and times and refuse symlink traversal,
 * ".." and absolute names. in_folder runs `work` on a new thread that unshares its filesystem
 * context, enters `folder` and switches to a UTF-8 locale for that thread only, then joins it and
 * returns its result.
 */
#include "framework/linux/staging_writer.h"

#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace ostrel::framework::linux_update {

ArchiveWriter make_staging_writer() {
    ArchiveWriter writer(archive_write_disk_new());
    if (writer) {
        archive_write_disk_set_options(writer.get(),
                                       ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                           ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    }
    return writer;
}

Result<void> in_folder(const std::filesystem::path& folder, const std::function<Result<void>()>& work) {
    // This preset failure is returned only when the body never assigns `result`.
    Result<void> result = fail("the unpacking thread did not run");
    auto body = [&] {
        // A current folder of this thread's own: the other threads of the process keep theirs.
        if (::unshare(CLONE_FS) != 0) {
            result = fail(ChainedError::from_errno(errno).context("giving the unpacking thread a folder of its own"));
            return;
        }
        if (::chdir(folder.c_str()) != 0) {
            result = fail(ChainedError::from_errno(errno).context(fmt::format("entering {}", folder.string())));
            return;
        }
        // Names in a package are UTF-8; under the C locale libarchive would refuse every name it cannot convert.
        locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        if (utf8 == nullptr) {
            result = fail(ChainedError::from_errno(errno).context("loading the C.UTF-8 locale"));
            return;
        }
        // uselocale changes only this thread's locale, and the previous one is restored after
        // `work`.
        const locale_t previous = ::uselocale(utf8);
        result = work();
        ::uselocale(previous);
        ::freelocale(utf8);
    };
    try {
        // Joined before returning because the body holds `result` and `folder` by reference.
        std::thread thread(body);
        thread.join();
    } catch (const std::system_error& error) {
        return failf("starting the unpacking thread: {}", error.what());
    }
    return result;
}

}  // namespace ostrel::framework::linux_update
