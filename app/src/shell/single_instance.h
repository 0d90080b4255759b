#pragma once
// One running instance per data folder. The instance is whoever holds the exclusive lock on `instance.lock` in the
// data folder, taken before anything else of the folder is touched and held for the process's life. A later
// launch finds the lock taken and touches nothing of the folder: it asks the running instance, through the
// platform's instance channel, to show its windows, and ends.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/instance_lock.h"
#include "framework/instance.h"

namespace ostrel {

inline constexpr std::string_view kInstanceLockFileName = "instance.lock";

struct InstanceTimings {
    // One request to the running instance: its main thread may be busy for a while (a stop of the services).
    std::chrono::milliseconds attempt{10'000};
    // How long a launch keeps trying while the lock is taken but nobody answers on the channel: the instance may
    // be starting (the lock is taken before the channel) or ending (a restart), and either settles in that time.
    std::chrono::milliseconds deadline{20'000};
    // The same without any channel: only an instance that is ending, and so releases the lock, can be waited for.
    std::chrono::milliseconds no_channel_deadline{2'000};
    std::chrono::milliseconds pause{100};
};

// This launch is the instance of its data folder: it holds the lock for as long as this lives.
struct RunningInstance {
    InstanceLock lock;
};
// The running instance came forward: this launch has nothing more to do.
struct HandedToRunningInstance {};
using InstanceDecision = std::variant<RunningInstance, HandedToRunningInstance>;

// The channel's application id for the instance of `data_dir`: `identifier` and a digest of the folder's real path,
// so that the instances of two data folders (two accounts, or one account with another HOME) never answer for each
// other on one bus.
std::string instance_application_id(std::string_view identifier, const std::filesystem::path& data_dir);

// Takes the data folder's lock, or hands this launch to the instance that holds it. The error is one line that
// names the data folder: the lock file is unusable, or the running instance cannot be reached.
Result<InstanceDecision> claim_instance(const std::filesystem::path& data_dir, framework::InstanceChannel& channel,
                                        const InstanceTimings& timings = {});

}  // namespace ostrel
