#include "web_tuning.h"

#include <cstdlib>

namespace ostrel::framework::gtk {

// Measured and left at their defaults: the document-viewer cache model changes nothing at start and would drop
// the memory cache that the hub's web client reuses; ephemeral website data saves about 2 MiB in the network
// process but would sign the user out of the hub at every start.

void tune_web_environment() {
    // The DMA-BUF renderer maps GPU buffers into this process even when everything is drawn in software: about
    // 5 MiB for nothing on machines without a GPU, and no gain for the shell's pages elsewhere.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);  // NOLINT(concurrency-mt-unsafe): no other thread yet
}

void tune_web_settings(WebKitSettings* settings) {
    // Composited mode renders through a software GL stack where there is no GPU: slower to start and larger.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace ostrel::framework::gtk
