/*
 * Decides which launch owns a data folder. `claim_instance` loops: it tries the folder's exclusive
 * lock, and while another process holds it, asks that process over the instance channel to show
 * its windows, pausing between rounds until a deadline. `instance_application_id` names the
 * channel per folder.
 */
#include "shell/single_instance.h"

#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/stable_hash.h"

namespace ostrel {
namespace {

auto logger() {
    return log::get("keel_bay_v2");
}

}  // namespace

std::string instance_application_id(std::string_view identifier, const std::filesystem::path& data_dir) {
    std::error_code error;
    // `canonical` makes two spellings of one folder give the same id; when it fails, the path as
    // given is hashed instead.
    auto real = std::filesystem::canonical(data_dir, error);
    // A digest element must not begin with a digit, hence the letter in front.
    return fmt::format("{}.d{:016x}", identifier, stable_hash((error ? data_dir : real).native()));
}

Result<InstanceDecision> claim_instance(const std::filesystem::path& data_dir, framework::InstanceChannel& channel,
                                        const InstanceTimings& timings) {
    const auto lock_path = data_dir / kInstanceLockFileName;
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        // There are three outcomes: an error (the lock file is unusable) ends the claim at once, a
        // held lock makes this launch the instance, and an empty value means another process holds
        // the lock.
        auto lock = InstanceLock::try_acquire(lock_path);
        if (!lock) {
            return failf("Ostrel cannot use its data folder {}: {}", data_dir.native(), lock.error().full_text());
        }
        if (*lock) return RunningInstance{std::move(**lock)};

        auto answer = channel.activate_running(timings.attempt);
        if (answer && *answer == framework::ActivationAnswer::activated) {
            logger()->info("Ostrel is already running for {}: it was asked to show its windows", data_dir.native());
            return HandedToRunningInstance{};
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        // The elapsed time counts from the first try, including time spent waiting on the channel.
        // With the defaults, a launch with no channel gives up after about 2 s of 100 ms pauses; a
        // channel that answers without activating gets 20 s.
        if (waited >= (answer ? timings.deadline : timings.no_channel_deadline)) {
            // An answer that is present but not `activated` is reported as "it does not answer"; a
            // channel failure reports its own error text.
            const std::string reason = answer ? "it does not answer" : answer.error().full_text();
            return failf(
                "Ostrel is already running for the data folder {}, and this launch cannot reach it to show "
                "its windows: {}",
                data_dir.native(), reason);
        }
        std::this_thread::sleep_for(timings.pause);
    }
}

}  // namespace ostrel
