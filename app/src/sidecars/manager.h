#pragma once
// The manager of one bring-up's sidecars, and the process-wide slot that holds it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lock.h"
#include "records/role_store.h"
#include "sidecars/sidecar.h"
#include "sidecars/timings.h"

namespace ostrel::sidecars {

// Sends an application event ("sidecar://health") with a JSON payload to every page. The boot wires it to the
// application handle's emit; the payload is JSON text so that the key order of the health entries is kept.
using EventEmitter = std::function<void(std::string_view event, std::string_view payload_json)>;

struct SidecarManager {
    EventEmitter emit;
    std::filesystem::path bin_dir;
    std::filesystem::path data_dir;
    std::string db_url;
    std::string pairing_code;
    std::string hub_api_url;
    std::uint16_t api_port = 8000;
    Role role = Role::Server;
    bool external_db = false;
    SidecarList sidecars;  // start order; records are appended, never removed
    std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
    StopTimings stop_timings;
};

// The slot's lock is held for whole bring-up phases, and a phase may run a helper tool (syncthing generate, initdb,
// the node agent's registration). A stop must not wait behind one: it raises the installed manager's `shutdown`
// through `installed_shutdown`, which needs no slot lock, and every helper run under the lock watches that flag
// and ends at once.
class SidecarManagerSlot : public PoisonMutex<std::optional<SidecarManager>> {
public:
    using PoisonMutex::PoisonMutex;

    // Called by install_sidecar_manager with the new manager's flag.
    void remember_shutdown_flag(std::shared_ptr<std::atomic<bool>> flag);
    // Sets the installed manager's `shutdown` without the slot lock; nothing when none was installed.
    void raise_shutdown_flag();

private:
    std::mutex flag_mutex_;
    std::shared_ptr<std::atomic<bool>> installed_shutdown_;
};

// "sidecar state lock is poisoned": how every locker of the slot reports a poisoned lock.
ChainedError sidecar_lock_poisoned();

// Puts the manager into the slot; a manager already there has its children stopped first, under the lock.
// `slot` is null when the setup hook never registered it.
Result<void> install_sidecar_manager(SidecarManagerSlot* slot, SidecarManager manager);

// Runs `phase` on the installed manager with the slot locked for the whole phase.
Result<void> with_installed_manager(SidecarManagerSlot* slot,
                                    const std::function<Result<void>(SidecarManager&)>& phase);

// Builds a record with the manager's values, starts it, and appends it whether or not it started; a failed start
// is recorded as Failed with the error's full text. Called with the slot locked.
void add_and_spawn_sidecar(SidecarManager& manager, SidecarKind kind);

// A record of `kind` with the initial values that the manager gives.
Sidecar new_sidecar_record(const SidecarManager& manager, SidecarKind kind);

// A copy of the installed manager's list, taken under the slot lock.
Result<SidecarList> sidecar_health_snapshot(SidecarManagerSlot* slot);

// The shell's single way to stop the services: stops the installed manager's children under the slot lock.
// The manager's `shutdown` is raised before the lock is taken, so a helper tool that a phase runs under the lock
// ends at once instead of holding the stop. True when a manager was installed.
bool stop_sidecars(SidecarManagerSlot* slot);

}  // namespace ostrel::sidecars
