/*
 * Holds the manager of the process-wide slot and runs every locked bring-up phase on it.
 * install_sidecar_manager moves a manager into the slot, stopping any previous manager's children
 * first, and hands the new shutdown flag to the slot so that stop_sidecars can raise it before it
 * waits for the lock. Phases reach the manager through with_installed_manager, and
 * add_and_spawn_sidecar and sidecar_health_snapshot work inside such phases. A null slot, a
 * poisoned lock or an empty slot makes each entry point return an error, or false from
 * stop_sidecars, without touching any state.
 */
#include "sidecars/manager.h"

#include "base/log.h"
#include "sidecars/launch.h"
#include "sidecars/stop.h"

namespace ostrel::sidecars {

namespace {
auto logger() {
    return log::get("keel_bay_v2::sidecars");
}
}  // namespace

ChainedError sidecar_lock_poisoned() {
    return ChainedError("sidecar state lock is poisoned");
}

void SidecarManagerSlot::remember_shutdown_flag(std::shared_ptr<std::atomic<bool>> flag) {
    std::lock_guard lock(flag_mutex_);
    installed_shutdown_ = std::move(flag);
}

void SidecarManagerSlot::raise_shutdown_flag() {
    std::lock_guard lock(flag_mutex_);
    // flag_mutex_ guards only the pointer. The release store pairs with the acquire load in
    // add_and_spawn_sidecar, so a phase that is already running sees the raised flag.
    if (installed_shutdown_) installed_shutdown_->store(true, std::memory_order_release);
}

Result<void> install_sidecar_manager(SidecarManagerSlot* slot, SidecarManager manager) {
    if (slot == nullptr) {
        return fail("sidecar state was not initialised during setup");
    }
    auto guard = slot->lock();
    if (guard.poisoned()) {
        return fail(sidecar_lock_poisoned());
    }
    if (guard->has_value()) {
        // The previous manager is taken out before its children are stopped, so the slot is never
        // left holding a half-stopped manager. The guard stays held throughout.
        std::optional<SidecarManager> previous = std::exchange(*guard, std::nullopt);
        log::get("keel_bay_v2")->warn("replacing an existing sidecar manager — stopping its children first");
        stop_all_sidecars(*previous);
    }
    // The flag is taken before the move, because a moved-from shared_ptr is empty. From this point
    // on, a stop raises this manager's flag.
    slot->remember_shutdown_flag(manager.shutdown);
    *guard = std::move(manager);
    return {};
}

Result<void> with_installed_manager(SidecarManagerSlot* slot,
                                    const std::function<Result<void>(SidecarManager&)>& phase) {
    if (slot == nullptr) {
        return fail("sidecar state was not initialised during setup");
    }
    auto guard = slot->lock();
    if (guard.poisoned()) {
        return fail(sidecar_lock_poisoned());
    }
    if (!guard->has_value()) {
        return fail("no sidecar manager has been installed yet");
    }
    // The guard lives until the phase returns. No other locker sees the manager partway through a
    // phase, and the phase's result is passed back unchanged.
    return phase(**guard);
}

Sidecar new_sidecar_record(const SidecarManager& manager, SidecarKind kind) {
    return Sidecar{.kind = kind,
                   .db_url = manager.db_url,
                   .pairing_code = manager.pairing_code,
                   .api_url = agent_api_url(manager)};
}

void add_and_spawn_sidecar(SidecarManager& manager, SidecarKind kind) {
    // A stopped manager starts nothing more: the application is exiting and nothing would stop it again.
    if (manager.shutdown->load(std::memory_order_acquire)) {
        logger()->info("sidecar {} not started: the services are being stopped", kind_name(kind));
        return;
    }
    Sidecar record = new_sidecar_record(manager, kind);
    if (auto started =
            spawn_sidecar(record, manager.bin_dir, manager.data_dir, manager.api_port, manager.shutdown.get());
        !started) {
        record.state = SidecarState::Failed;
        record.detail = started.error().full_text();
        logger()->error("sidecar {} failed to spawn: {}", kind_name(kind), record.detail);
    }
    // Failed starts are appended too, so the health list keeps one entry per attempted kind, in
    // start order.
    manager.sidecars.push_back(share_sidecar(std::move(record)));
}

Result<SidecarList> sidecar_health_snapshot(SidecarManagerSlot* slot) {
    SidecarList copy;
    TRY(with_installed_manager(slot, [&](SidecarManager& manager) -> Result<void> {
        // Callers get their own copy of the list and can read it after the lock is released.
        copy = clone_sidecar_list(manager.sidecars);
        return {};
    }));
    return copy;
}

bool stop_sidecars(SidecarManagerSlot* slot) {
    if (slot == nullptr) {
        return false;
    }
    // Raising first also means that an add_and_spawn_sidecar running before this call gets the
    // lock starts nothing more.
    slot->raise_shutdown_flag();
    auto guard = slot->lock();
    if (guard.poisoned()) {
        log::get("keel_bay_v2")->error("sidecar state lock is poisoned — cannot stop sidecars");
        return false;
    }
    if (!guard->has_value()) {
        // No manager was ever installed, so there is nothing to stop and the caller is told false.
        return false;
    }
    log::get("keel_bay_v2")->info("stopping sidecars");
    stop_all_sidecars(**guard);
    return true;
}

}  // namespace ostrel::sidecars
