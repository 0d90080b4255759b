#pragma once
// The application's compiled-in configuration, generated at build time from app/config/app-config.json.
// Every call builds its record from constant data: nothing is read from disk, the environment or the machine.

#include "framework/config.h"

namespace ostrel {

// Identity, content-security policy, local-file scope, front-end and update-client settings.
framework::Configuration app_configuration();

// Name, version (the configuration's version text, parsed), authors, description and package name.
framework::PackageIdentity package_identity();

// The application icon at the size of the first PNG of the icon list (32 x 32), as raw RGBA rows from the top.
// The pixels live in static storage for the whole run.
framework::WindowIcon default_window_icon();

}  // namespace ostrel
