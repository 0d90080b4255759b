#pragma once
// The compiled-in application context: configuration, package identity, window icon, permission data and the
// embedded asset table. Built once at start, before the application, and owned by the framework afterwards.

#include "base/error.h"
#include "framework/app.h"

namespace ostrel {

// Constant data only; nothing depends on the machine or the environment. Fails only when the compiled-in
// permission data does not read, which a build would already have caught.
Result<framework::Context> generated_context();

}  // namespace ostrel
