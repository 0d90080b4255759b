/*
 * Assembles the framework context from compiled-in data: configuration, package identity, icon,
 * permissions and embedded assets. Only the permission step can fail, and its error gains context.
 */
#include "shell/app_context.h"

#include "app_assets/embedded_assets.h"
#include "app_config/app_config.h"
#include "app_permissions.h"

namespace ostrel {

Result<framework::Context> generated_context() {
    framework::Context context;
    context.configuration = app_configuration();
    context.package = package_identity();
    context.default_window_icon = default_window_icon();
    context.permissions = TRY_CONTEXT(app_permission_data(), "reading the compiled-in permission data");
    context.assets = &app::embedded_assets();
    return context;
}

}  // namespace ostrel
