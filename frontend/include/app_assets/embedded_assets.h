#pragma once
// The application's embedded web pages, packed from the built front-end folder when the program is built.

#include "framework/assets.h"

namespace ostrel::app {

// The table of every file of the front-end folder, with its script hashes. Constant data: no start-up cost.
const framework::AssetTable& embedded_assets();

}  // namespace ostrel::app
